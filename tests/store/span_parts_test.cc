// The OTLP span parts of the store: the first write's row and later writes'
// merges over the stored parts in seq order, repeated span ids, receipts,
// delete_trace, and the group commit of save_span_traces requests queued back
// to back (one transaction, one merged row per trace written at its end, a
// unit that fails alone or takes the transaction with it, the bounds of a
// group, many threads on one trace).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/connection.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

Trace trace_of_steps(std::string id, std::size_t steps) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < steps; ++i) texts.push_back("span " + std::to_string(i + 1));
  Trace t = test::trace_of_texts(texts, 1, StepType::Reasoning);
  t.trace_id = std::move(id);
  t.agent_name = "otlp-agent";
  return t;
}

// The compact row text a caller hands over as row_if_first.
std::string first_row_text(const Trace& t) {
  std::string out;
  StoredTrace{"2025-01-02T03:04:05+00:00", t, std::nullopt}.write_json(out);
  return out;
}

SpanTraceWrite span_write(std::string trace_id, std::vector<SpanPartText> parts,
                          SpanTraceMerge merge = {},
                          std::function<void(const Trace&)> told = {}) {
  SpanTraceWrite w;
  w.told = std::move(told);
  w.row_if_first = first_row_text(trace_of_steps(trace_id, parts.size()));
  w.trace_id = std::move(trace_id);
  w.parts = std::move(parts);
  w.merge = std::move(merge);
  return w;
}

std::vector<std::string> span_ids_of(const std::vector<SpanPartText>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.span_id);
  return out;
}

TraceStore open_span_store(const std::string& path) {
  auto store = TraceStore::open(path).wait();
  if (!store) ADD_FAILURE() << store.error().chained();
  return std::move(*store);
}

// What another connection sees committed: the parts of `trace_id` as
// "span_id|seq|data", in seq order.
std::vector<std::string> committed_part_rows(const std::string& path, const std::string& trace_id) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  auto stmt = db->prepare(
      "SELECT span_id, seq, data FROM otlp_span_parts WHERE trace_id = ?1 ORDER BY seq");
  EXPECT_TRUE(stmt) << stmt.error().chained();
  EXPECT_TRUE(stmt->bind_text(1, trace_id));
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) {
    out.push_back(*stmt->column_text(0) + "|" + std::to_string(stmt->column_int64(1)) + "|" +
                  *stmt->column_text(2));
  }
  return out;
}

std::size_t committed_part_count(const std::string& path) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  auto stmt = db->prepare("SELECT count(*) FROM otlp_span_parts");
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return static_cast<std::size_t>(stmt->column_int64(0));
}

void exec_on_file(const std::string& path, const std::string& sql) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().chained();
  auto s = db->execute_batch(sql);
  ASSERT_TRUE(s) << s.error().chained();
}

// A call whose request the test's thread queued at once (as wait() would,
// without blocking), so the order of requests in the queue is the test's.
template <class T>
class QueuedCall {
 public:
  explicit QueuedCall(StoreCall<T> call) {
    auto pending = std::move(call).take_pending();
    answer_ = promise_.get_future();
    pending.sender->push(store_detail::Request(
        [step = std::move(pending.step), promise = std::move(promise_)](
            store_detail::Connection* db) mutable { promise.set_value(step(db)); }));
  }
  // Whether the connection thread has answered the caller yet.
  bool answered() const {
    return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  Result<T> get() { return answer_.get()().wait(); }

 private:
  std::promise<typename StoreCall<T>::Next> promise_;
  std::future<typename StoreCall<T>::Next> answer_;
};

// Keeps the store's connection thread on a plain request until released
// (at the latest when it goes out of scope), so that the requests queued
// meanwhile wait back to back behind it.
class ConnectionHold {
 public:
  explicit ConnectionHold(const TraceStore& store) {
    auto pending = store.health_check().take_pending();
    pending.sender->push(store_detail::Request(
        [step = std::move(pending.step), released = released_.get_future()](
            store_detail::Connection* db) mutable {
          released.wait();
          static_cast<void>(step(db));
        }));
  }
  ~ConnectionHold() { release(); }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

TEST(SpanParts, FirstWriteStoresItsRowLaterWritesMergeTheStoredParts) {
  test::TempDir dir;
  const std::string path = dir.file("spans.db");
  TraceStore store = open_span_store(path);

  auto never = [](std::vector<SpanPartText>, const std::vector<SpanPartText>&) -> Result<Trace> {
    ADD_FAILURE() << "no part is stored yet: the row is row_if_first";
    return fail("unexpected merge");
  };
  SpanTraceWrite first = span_write("t", {{"a", "A1"}, {"b", "B1"}}, never);
  const std::string first_row = first.row_if_first;
  ASSERT_TRUE(store.save_span_traces("", {std::move(first)}).wait());
  auto row = store.get_trace("t").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, *StoredTrace::from_json_text(first_row));
  EXPECT_EQ(committed_part_rows(path, "t"), (std::vector<std::string>{"a|1|A1", "b|2|B1"}));

  // A new span id and a repeated one: the merge sees every part stored, in
  // seq order, this write's among them.
  std::vector<SpanPartText> seen;
  std::vector<SpanPartText> seen_incoming;
  const Trace merged = trace_of_steps("t", 3);
  auto merge = [&](std::vector<SpanPartText> stored,
                   const std::vector<SpanPartText>& incoming) -> Result<Trace> {
    seen = std::move(stored);
    seen_incoming = incoming;
    return merged;
  };
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"c", "C1"}, {"a", "A2"}}, merge)})
                  .wait());
  EXPECT_EQ(seen, (std::vector<SpanPartText>{{"a", "A2"}, {"b", "B1"}, {"c", "C1"}}));
  EXPECT_TRUE(seen_incoming.empty());
  row = store.get_trace("t").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trace, merged);
  EXPECT_FALSE((*row)->report);
  EXPECT_NE((*row)->stored_at, "2025-01-02T03:04:05+00:00") << "stored now, as save_trace does";
  EXPECT_EQ(committed_part_rows(path, "t"),
            (std::vector<std::string>{"a|1|A2", "b|2|B1", "c|3|C1"}))
      << "the repeated span id keeps its seq and takes the new data";

  // Two writes of one trace in one request: one merge, the second's, over
  // both their parts, and both are told of the trace it gave.
  std::vector<std::vector<std::string>> seen_ids;
  auto record = [&](std::vector<SpanPartText> stored,
                    const std::vector<SpanPartText>&) -> Result<Trace> {
    seen_ids.push_back(span_ids_of(stored));
    return merged;
  };
  int told = 0;
  auto tell = [&](const Trace& t) { told += t == merged ? 1 : 100; };
  auto never_merged = [](std::vector<SpanPartText>, const std::vector<SpanPartText>&) -> Result<Trace> {
    return fail("the later write's merge makes the row");
  };
  ASSERT_TRUE(store
                  .save_span_traces("", {span_write("t", {{"d", "D1"}}, never_merged, tell),
                                         span_write("t", {{"e", "E1"}}, record, tell)})
                  .wait());
  EXPECT_EQ(seen_ids, (std::vector<std::vector<std::string>>{{"a", "b", "c", "d", "e"}}));
  EXPECT_EQ(told, 2);
  EXPECT_EQ(committed_part_rows(path, "t").back(), "e|5|E1");

  // Without a merge the row is row_if_first even when parts are stored.
  SpanTraceWrite plain = span_write("t", {{"f", "F1"}});
  const std::string plain_row = plain.row_if_first;
  ASSERT_TRUE(store.save_span_traces("", {std::move(plain)}).wait());
  EXPECT_EQ(**store.get_trace("t").wait(), *StoredTrace::from_json_text(plain_row));
  EXPECT_EQ(committed_part_rows(path, "t").size(), 6u);
}

TEST(SpanParts, ReceiptsAreStoredWithTheirSpansAndListedInByteOrder) {
  test::TempDir dir;
  const std::string path = dir.file("receipts.db");
  {
    TraceStore store = open_span_store(path);
    auto none = store.stored_receipts().wait();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(store.save_span_traces("r-b", {span_write("t", {{"a", "A"}})}).wait());
    ASSERT_TRUE(store.save_span_traces("r-\xc3\xa9", {}).wait());
    ASSERT_TRUE(store.save_span_traces("Z", {}).wait());
    ASSERT_TRUE(store.save_span_traces("", {span_write("u", {{"a", "A"}})}).wait());
    ASSERT_TRUE(store.save_span_traces("r-b", {}).wait()) << "a receipt stored again is kept once";
  }
  TraceStore again = open_span_store(path);
  auto names = again.stored_receipts().wait();
  ASSERT_TRUE(names) << names.error().chained();
  EXPECT_EQ(*names, (std::vector<std::string>{"Z", "r-b", "r-\xc3\xa9"}));
  EXPECT_TRUE(std::ranges::binary_search(*names, std::string("r-b")));
  EXPECT_EQ(committed_part_rows(path, "u").size(), 1u) << "no receipt name, spans still stored";
}

TEST(SpanParts, DeleteTraceRemovesItsParts) {
  test::TempDir dir;
  const std::string path = dir.file("delete.db");
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"a", "A"}, {"b", "B"}}),
                                          span_write("u", {{"a", "A"}})})
                  .wait());
  ASSERT_TRUE(store.delete_trace("t").wait());
  EXPECT_FALSE(*store.get_trace("t").wait());
  EXPECT_TRUE(committed_part_rows(path, "t").empty());
  EXPECT_EQ(committed_part_rows(path, "u"), std::vector<std::string>{"a|1|A"});

  // The trace arrives again: a first write once more.
  bool merged = false;
  ASSERT_TRUE(store
                  .save_span_traces("", {span_write("t", {{"c", "C"}},
                                                    [&](std::vector<SpanPartText>,
                                                        const std::vector<SpanPartText>&) -> Result<Trace> {
                                                      merged = true;
                                                      return trace_of_steps("t", 1);
                                                    })})
                  .wait());
  EXPECT_FALSE(merged);
  EXPECT_EQ(committed_part_rows(path, "t"), std::vector<std::string>{"c|1|C"});
}

// What one queued request's merge saw on the connection thread.
struct MergeView {
  std::vector<std::string> stored;  // span ids, as the merge got them
  std::size_t committed = 0;        // parts another connection sees
  bool first_answered = false;      // whether the first caller had its answer
};

TEST(SpanGroupCommit, RequestsQueuedBackToBackShareOneTransaction) {
  test::TempDir dir;
  const std::string path = dir.file("group.db");
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"s0", "0"}})}).wait());

  std::vector<MergeView> views(4);
  std::optional<QueuedCall<void>> first;
  auto watcher = [&](std::size_t i) {
    return [&, i](std::vector<SpanPartText> stored,
                  const std::vector<SpanPartText>&) -> Result<Trace> {
      // The test's thread takes the first answer only after the read.
      views[i] = {span_ids_of(stored), committed_part_count(path), i < 3 && first->answered()};
      return trace_of_steps("t", stored.size() + 1);
    };
  };
  std::vector<QueuedCall<void>> rest;
  {
    ConnectionHold hold(store);
    first.emplace(store.save_span_traces("r1", {span_write("t", {{"s1", "1"}}, watcher(0))}));
    rest.emplace_back(store.save_span_traces("r2", {span_write("t", {{"s2", "2"}}, watcher(1))}));
    rest.emplace_back(store.save_span_traces("r3", {span_write("t", {{"s3", "3"}}, watcher(2))}));
    // A request of another kind ends the group.
    QueuedCall<std::optional<StoredTrace>> read(store.get_trace("t"));
    rest.emplace_back(store.save_span_traces("r4", {span_write("t", {{"s4", "4"}}, watcher(3))}));
    hold.release();
    auto row = read.get();
    ASSERT_TRUE(row && *row) << "the read runs between the groups";
      EXPECT_EQ((*row)->trace.steps.size(), 5u) << "and sees the first group's row";
  }
  ASSERT_TRUE(first->get());
  for (auto& call : rest) ASSERT_TRUE(call.get());

  // One merged row per group, by its last request's merge, over every part
  // of the group.
  EXPECT_TRUE(views[0].stored.empty());
  EXPECT_TRUE(views[1].stored.empty());
  EXPECT_EQ(views[2].stored, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
  EXPECT_EQ(views[3].stored, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  EXPECT_EQ(views[2].committed, 1u) << "the group's merge runs in its open transaction";
  EXPECT_FALSE(views[2].first_answered) << "no caller is answered before the group commits";
  EXPECT_EQ(views[3].committed, 4u) << "the group committed before the read; a new one follows";
  auto receipts = store.stored_receipts().wait();
  EXPECT_EQ(*receipts, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

// The middle request of a group fails: in a statement, or in a way after
// which SQLite rolls the whole transaction back (a trigger's
// RAISE(ROLLBACK), standing in for the errors that do so), or its merge
// fails, which runs at the group's end and so fails the whole group.
TEST(SpanGroupCommit, AFailingRequestFailsAloneUnlessItTakesTheTransactionWithIt) {
  struct Case {
    const char* name;
    const char* receipt;
    bool merge_fails;
    std::vector<std::string> failure;        // the failing request's
    std::vector<std::string> first_failure;  // the request before it, empty for success
    bool last_fails = false;                 // the request after it fails too
  };
  const std::vector<Case> cases = {
      {"merge",
       "r2",
       true,
       {"save_span_traces", "no merge"},
       {"save_span_traces", "no merge"},
       true},
      {"statement", "abort", false, {"save_span_traces", "refused"}, {}},
      {"transaction",
       "rollback",
       false,
       {"save_span_traces", "refused all"},
       {"save_span_traces", "rolled back with a failed write of the same commit", "refused all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("fail.db");
    exec_on_file(path,
                 "CREATE TABLE otlp_receipts (name TEXT PRIMARY KEY);"
                 "CREATE TRIGGER refuse BEFORE INSERT ON otlp_receipts BEGIN SELECT CASE"
                 " WHEN NEW.name = 'abort' THEN RAISE(ABORT, 'refused')"
                 " WHEN NEW.name = 'rollback' THEN RAISE(ROLLBACK, 'refused all') END; END;");
    TraceStore store = open_span_store(path);
    SpanTraceWrite seed_u = span_write("u", {{"u0", "0"}});
    const std::string u_row = seed_u.row_if_first;
    ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"s0", "0"}}), std::move(seed_u)})
                    .wait());

    auto keep = [](std::vector<SpanPartText> stored,
                   const std::vector<SpanPartText>&) -> Result<Trace> {
      return trace_of_steps("t", stored.size() + 1);
    };
    std::vector<std::string> last_saw;
    auto last_merge = [&](std::vector<SpanPartText> stored,
                          const std::vector<SpanPartText>&) -> Result<Trace> {
      last_saw = span_ids_of(stored);
      return trace_of_steps("t", stored.size() + 1);
    };
    auto failing = [&](std::vector<SpanPartText> stored,
                       const std::vector<SpanPartText>&) -> Result<Trace> {
      if (c.merge_fails) return fail("no merge");
      return trace_of_steps("u", stored.size() + 1);
    };
    std::optional<QueuedCall<void>> u1, u2, u3;
    {
      ConnectionHold hold(store);
      u1.emplace(store.save_span_traces("r1", {span_write("t", {{"s1", "1"}}, keep)}));
      // A new trace first, so that the failure has earlier statements to undo.
      u2.emplace(store.save_span_traces(
          c.receipt, {span_write("v", {{"v1", "1"}}), span_write("u", {{"u1", "1"}}, failing)}));
      u3.emplace(store.save_span_traces("r3", {span_write("t", {{"s3", "3"}}, last_merge)}));
    }
    auto r1 = u1->get();
    auto r2 = u2->get();
    auto r3 = u3->get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().chain(), c.failure);
    if (c.last_fails) {
      ASSERT_FALSE(r1);
      ASSERT_FALSE(r3);
      EXPECT_EQ(r1.error().chain(), c.first_failure);
      EXPECT_EQ(r3.error().chain(), c.first_failure);
      EXPECT_TRUE(store.stored_receipts().wait()->empty());
      EXPECT_EQ(committed_part_rows(path, "t"), std::vector<std::string>{"s0|1|0"});
    } else if (c.first_failure.empty()) {
      EXPECT_TRUE(r3) << "the request after it commits";
      EXPECT_TRUE(r1);
      EXPECT_EQ(last_saw, (std::vector<std::string>{"s0", "s1", "s3"})) << "one group";
      EXPECT_EQ(*store.stored_receipts().wait(), (std::vector<std::string>{"r1", "r3"}));
    } else {
      EXPECT_TRUE(r3) << "the request after it commits";
      ASSERT_FALSE(r1);
      EXPECT_EQ(r1.error().chain(), c.first_failure);
      EXPECT_EQ(last_saw, (std::vector<std::string>{"s0", "s3"})) << "a later group, on its own";
      EXPECT_EQ(*store.stored_receipts().wait(), (std::vector<std::string>{"r3"}));
    }
    // Nothing of the failed request is left.
    EXPECT_FALSE(*store.get_trace("v").wait());
    EXPECT_TRUE(committed_part_rows(path, "v").empty());
    EXPECT_EQ(**store.get_trace("u").wait(), *StoredTrace::from_json_text(u_row));
    EXPECT_EQ(committed_part_rows(path, "u"), std::vector<std::string>{"u0|1|0"});
  }
}

TEST(SpanGroupCommit, AGroupStopsAtItsBoundOfRequestsOrBytes) {
  test::TempDir dir;
  const std::string path = dir.file("bounds.db");
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"s0", "0"}})}).wait());

  // Each request notes how many parts were committed when its group wrote
  // the merged row.
  auto run_queued = [&](const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> committed(sizes.size());
    std::vector<QueuedCall<void>> calls;
    const std::size_t first_id = committed_part_count(path);
    {
      ConnectionHold hold(store);
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto merge = [](std::vector<SpanPartText> stored,
                        const std::vector<SpanPartText>&) -> Result<Trace> {
          return trace_of_steps("t", stored.size());
        };
        auto told = [&, i](const Trace&) { committed[i] = committed_part_count(path); };
        const std::string id = "s" + std::to_string(first_id + i);
        calls.emplace_back(store.save_span_traces(
            "", {span_write("t", {{id, std::string(sizes[i], 'x')}}, merge, told)}));
      }
    }
    for (auto& call : calls) EXPECT_TRUE(call.get());
    return committed;
  };

  const std::size_t n = store_detail::kGroupMaxRequests;
  auto by_count = run_queued(std::vector<std::size_t>(n + 2, 1));
  EXPECT_EQ(std::count(by_count.begin(), by_count.begin() + n, 1u), static_cast<long>(n))
      << "the first " << n << " share one transaction";
  EXPECT_EQ(by_count[n], n + 1) << "the next starts a new group";
  EXPECT_EQ(by_count[n + 1], n + 1);

  const std::size_t before = committed_part_count(path);
  auto by_bytes = run_queued({1, store_detail::kGroupMaxBytes, 1});
  EXPECT_EQ(by_bytes, (std::vector<std::size_t>{before, before, before + 2}))
      << "the large request still joins; the group takes none after it";
}

TEST(SpanGroupCommit, ManyThreadsWritingOneTraceLoseNoPart) {
  test::TempDir dir;
  const std::string path = dir.file("threads.db");
  TraceStore store = open_span_store(path);
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  constexpr int kPartsEach = 2;
  auto count_merge = [](std::vector<SpanPartText> stored,
                        const std::vector<SpanPartText>&) -> Result<Trace> {
    return trace_of_steps("t", stored.size());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::vector<SpanPartText> parts;
        for (int p = 0; p < kPartsEach; ++p) {
          parts.push_back({std::to_string(t) + "-" + std::to_string(i * kPartsEach + p), "d"});
        }
        auto receipt = "r" + std::to_string(t) + "-" + std::to_string(i);
        auto s = store.save_span_traces(receipt, {span_write("t", std::move(parts), count_merge)})
                     .wait();
        EXPECT_TRUE(s) << s.error().chained();
      }
    });
  }
  for (auto& th : threads) th.join();

  constexpr std::size_t kTotal = kThreads * kRequests * kPartsEach;
  auto rows = committed_part_rows(path, "t");
  ASSERT_EQ(rows.size(), kTotal);
  // Seqs run 1..kTotal without a gap, and each thread's parts keep its order.
  std::vector<int> next_of_thread(kThreads, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& r = rows[i];
    const auto dash = r.find('-');
    const auto bar = r.find('|');
    const int thread = std::stoi(r.substr(0, dash));
    EXPECT_EQ(std::stoi(r.substr(dash + 1, bar - dash - 1)), next_of_thread[thread]++) << r;
    EXPECT_EQ(r.substr(bar + 1, r.rfind('|') - bar - 1), std::to_string(i + 1)) << r;
  }
  auto row = store.get_trace("t").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trace.steps.size(), kTotal) << "the last merge saw every part";
  EXPECT_EQ(store.stored_receipts().wait()->size(),
            static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace kf
