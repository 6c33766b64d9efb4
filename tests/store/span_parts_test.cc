// The OTLP span parts of the store: the first write's row, later writes'
// rows left lagging their parts until a read or the idle writer assembles
// them, a first row that waits in the place reserved for it, the telling of
// a trace without its assembly, repeated span ids, receipts, delete_trace,
// the forms an earlier version stored, and the group commit of save_span_traces requests
// queued back to back (one transaction, one telling per trace at its end, a
// unit that fails alone or takes the transaction with it, the bounds of a
// group, many threads on one trace).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/connection.h"
#include "store/part_codec.h"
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

// A write of `parts` (not plain, so that the telling assembles the trace)
// whose assembly source is `source`.
SpanTraceWrite span_write(std::string trace_id, std::vector<SpanPartText> parts,
                          std::function<void(const Trace*)> told = {}, std::string source = "src") {
  SpanTraceWrite w;
  w.told = std::move(told);
  w.row_if_first = first_row_text(trace_of_steps(trace_id, parts.size()));
  w.trace_id = std::move(trace_id);
  w.parts = std::move(parts);
  w.source = std::move(source);
  return w;
}

// Parts marked plain, one keeping its step.
std::vector<SpanPartText> plain_parts(std::vector<SpanPartText> parts) {
  for (auto& p : parts) p.plain = true;
  if (!parts.empty()) parts.front().keeps_step = true;
  return parts;
}

// What the store asked of the process's assembly, and what it answers: a
// trace of one step per part (failing for the ids in `refused`).
struct AssemblyLog {
  struct Call {
    std::string trace_id;
    std::vector<std::string> span_ids;
    std::string source;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::set<std::string> refused;
  // Run at each call, on the connection thread, before it answers.
  std::function<void(const std::string&, const std::vector<SpanPartText>&)> watch;

  void refuse(std::set<std::string> ids) {
    std::lock_guard lock(mu);
    refused = std::move(ids);
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Sets the assembly to one that writes into a log, for one test.
class LoggedAssembly {
 public:
  LoggedAssembly() {
    set_span_trace_assembly([log = log_](const std::string& id, std::vector<SpanPartText> parts,
                                         const std::string& source) -> Result<Trace> {
      if (log->watch) log->watch(id, parts);
      std::lock_guard lock(log->mu);
      std::vector<std::string> ids;
      for (const auto& p : parts) ids.push_back(p.span_id);
      log->calls.push_back({id, ids, source});
      if (log->refused.contains(id)) return fail("no assembly");
      return trace_of_steps(id, parts.size());
    });
  }
  ~LoggedAssembly() { set_span_trace_assembly({}); }
  AssemblyLog& log() { return *log_; }

 private:
  std::shared_ptr<AssemblyLog> log_ = std::make_shared<AssemblyLog>();
};

// The row of `trace_id` as another connection sees it committed, or none.
std::optional<StoredTrace> committed_row(const std::string& path, const std::string& trace_id) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  auto text = sqlite::first_text(*db, "SELECT data FROM traces WHERE id = ?1", trace_id);
  EXPECT_TRUE(text);
  if (!text || !*text) return std::nullopt;
  auto row = StoredTrace::from_json_text(**text);
  EXPECT_TRUE(row);
  return row ? std::optional<StoredTrace>(std::move(*row)) : std::nullopt;
}

// Whether the row of `trace_id` lags its parts, as another connection sees.
bool committed_lag(const std::string& path, const std::string& trace_id) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  auto text = sqlite::first_text(
      *db, "SELECT trace_id FROM otlp_traces WHERE trace_id = ?1 AND stale_source IS NOT NULL",
      trace_id);
  return text && *text;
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
    // Parts are kept packed; those an earlier version wrote, as text.
    auto packed = stmt->column_blob_view(2);
    auto data = packed ? store_detail::unpack_part_text(*packed) : stmt->column_text(2);
    EXPECT_TRUE(data) << data.error().chained();
    out.push_back(*stmt->column_text(0) + "|" + std::to_string(stmt->column_int64(1)) + "|" +
                  data.value_or("?"));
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
    pending.sender->push(
        store_detail::Request([step = std::move(pending.step), released = released_.get_future()](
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

TEST(SpanParts, FirstWriteStoresItsRowLaterWritesLeaveItToTheFirstRead) {
  test::TempDir dir;
  const std::string path = dir.file("spans.db");
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);

  SpanTraceWrite first = span_write("t", {{"a", "A1"}, {"b", "B1"}}, [](const Trace*) {
    ADD_FAILURE() << "a first row is not told of";
  });
  const std::string first_row = first.row_if_first;
  ASSERT_TRUE(store.save_span_traces("", {std::move(first)}).wait());
  EXPECT_EQ(*committed_row(path, "t"), *StoredTrace::from_json_text(first_row));
  EXPECT_FALSE(committed_lag(path, "t"));
  EXPECT_EQ(committed_part_rows(path, "t"), (std::vector<std::string>{"a|1|A1", "b|2|B1"}));

  // A new span id and a repeated one, plain: stored, the row left as it was
  // and marked lagging; nothing assembled.
  int told_plain = 0;
  ASSERT_TRUE(
      store
          .save_span_traces("", {span_write(
                                    "t", plain_parts({{"c", "C1"}, {"a", "A2"}}),
                                    [&](const Trace* t) { told_plain += t ? 100 : 1; }, "second")})
          .wait());
  EXPECT_EQ(told_plain, 100) << "a replaced part's marks are not kept: the trace is assembled";
  assembly.log().taken();
  EXPECT_EQ(*committed_row(path, "t"), *StoredTrace::from_json_text(first_row));
  EXPECT_TRUE(committed_lag(path, "t"));
  EXPECT_EQ(committed_part_rows(path, "t"),
            (std::vector<std::string>{"a|1|A2", "b|2|B1", "c|3|C1"}))
      << "the repeated span id keeps its seq and takes the new data";

  // The read writes the row from every part, in seq order, with the latest
  // write's source, once.
  auto row = store.get_trace("t").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trace, trace_of_steps("t", 3));
  EXPECT_FALSE((*row)->report);
  EXPECT_NE((*row)->stored_at, "2025-01-02T03:04:05+00:00") << "stored at the write's time";
  auto calls = assembly.log().taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(calls[0].source, "second");
  EXPECT_FALSE(committed_lag(path, "t"));
  EXPECT_EQ(committed_row(path, "t")->trace, trace_of_steps("t", 3));
  ASSERT_TRUE(store.get_trace("t").wait());
  EXPECT_TRUE(assembly.log().taken().empty()) << "a row caught up is not written again";

  // Two writes of one trace in one request: both told, of one assembly
  // over both their parts; plain parts, one keeping its step, tell of no
  // trace and assemble none.
  std::vector<int> told;
  auto tell = [&](const Trace* t) {
    told.push_back(t == nullptr ? 0 : static_cast<int>(t->steps.size()));
  };
  ASSERT_TRUE(store
                  .save_span_traces("", {span_write("t", {{"d", "D1"}}, tell, "d"),
                                         span_write("t", {{"e", "E1"}}, tell, "e")})
                  .wait());
  EXPECT_EQ(told, (std::vector<int>{5, 5}));
  calls = assembly.log().taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(committed_part_rows(path, "t").back(), "e|6|E1")
      << "seq 4 went to the repeated span id, which kept its own";

  SpanTraceWrite u = span_write("u", plain_parts({{"a", "A"}}));
  ASSERT_TRUE(store.save_span_traces("", {std::move(u)}).wait());
  told.clear();
  ASSERT_TRUE(
      store.save_span_traces("", {span_write("u", plain_parts({{"b", "B"}, {"c", "C"}}), tell)})
          .wait());
  EXPECT_EQ(told, std::vector<int>{0});
  ASSERT_TRUE(store.save_span_traces("", {span_write("u", {{"d", "D"}}, tell)}).wait());
  EXPECT_EQ(told, (std::vector<int>{0, 4})) << "a part that is not plain: assembled from then on";
  assembly.log().taken();

  // save_trace gives the row; the parts' lag ends with it.
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"f", "F1"}})}).wait());
  ASSERT_TRUE(store.save_trace(trace_of_steps("t", 9), std::nullopt).wait());
  EXPECT_EQ((*store.get_trace("t").wait())->trace, trace_of_steps("t", 9));
  EXPECT_EQ(committed_part_rows(path, "t").size(), 6u);
}

// A row is assembled from its parts in the order they came, whatever the
// order of their span ids; the read of one trace's text answers the row the
// catch-up writes, which the store's next read finds committed.
TEST(SpanParts, ARowIsAssembledFromItsPartsInTheOrderTheyCame) {
  test::TempDir dir;
  const std::string path = dir.file("spans.db");
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"m", "M"}, {"c", "C"}})}).wait());
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"x", "X"}, {"a", "A"}})}).wait());
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"b", "B"}})}).wait());
  assembly.log().taken();

  auto text = store.get_trace_json("t").wait();
  ASSERT_TRUE(text && *text) << (text ? "no row" : text.error().chained());
  auto calls = assembly.log().taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_ids, (std::vector<std::string>{"m", "c", "x", "a", "b"}));
  auto row = store.get_trace("t").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trace, trace_of_steps("t", 5));
  std::string expected;
  (*row)->write_json(expected);
  EXPECT_EQ(**text, expected);
  EXPECT_FALSE(committed_lag(path, "t"));
  EXPECT_TRUE(assembly.log().taken().empty());
}

// A first write whose row waits (its trace's root has not come) stores its
// parts and no row: the row lags them from the start, the write is not told
// of a trace, and the row is written once, from every part, when read.
TEST(SpanParts, AFirstRowThatWaitsIsWrittenOnceFromAllItsParts) {
  test::TempDir dir;
  const std::string path = dir.file("waits.db");
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);

  SpanTraceWrite first = span_write(
      "w", plain_parts({{"a", "A1"}}),
      [](const Trace*) { ADD_FAILURE() << "a first write is not told of"; }, "first");
  first.row_if_first.clear();
  first.row_waits = true;
  ASSERT_TRUE(store.save_span_traces("", {std::move(first)}).wait());
  EXPECT_FALSE(committed_row(path, "w"));
  EXPECT_TRUE(committed_lag(path, "w"));
  EXPECT_EQ(committed_part_rows(path, "w"), (std::vector<std::string>{"a|1|A1"}));
  EXPECT_TRUE(assembly.log().taken().empty()) << "nothing assembled at the write";

  int told = 0;
  ASSERT_TRUE(
      store
          .save_span_traces(
              "", {span_write(
                      "w", {{"b", "B1"}}, [&](const Trace* t) { told += t ? 100 : 1; }, "second")})
          .wait());
  EXPECT_EQ(told, 100) << "a later write is told of the parts stored before it";
  assembly.log().taken();
  EXPECT_FALSE(committed_row(path, "w"));

  auto row = store.get_trace("w").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trace, trace_of_steps("w", 2));
  auto calls = assembly.log().taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[0].source, "second");
  EXPECT_FALSE(committed_lag(path, "w"));

  // Alone, it is written by the first read all the same.
  SpanTraceWrite alone = span_write("x", plain_parts({{"a", "A"}}), {}, "alone");
  alone.row_if_first.clear();
  alone.row_waits = true;
  ASSERT_TRUE(store.save_span_traces("", {std::move(alone)}).wait());
  const auto listed = store.list_traces().wait();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(committed_row(path, "x")->trace, trace_of_steps("x", 1));
}

// A write of `parts` (plain) whose row waits: none is given with it.
SpanTraceWrite waiting_write(std::string trace_id, std::vector<SpanPartText> parts) {
  SpanTraceWrite w = span_write(std::move(trace_id), plain_parts(std::move(parts)));
  w.row_if_first.clear();
  w.row_waits = true;
  return w;
}

// The rows as another connection sees them committed, "rowid|id" in rowid
// order.
std::vector<std::string> committed_rowids(const std::string& path) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  auto stmt = db->prepare("SELECT rowid, id FROM traces ORDER BY rowid");
  EXPECT_TRUE(stmt) << stmt.error().chained();
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) {
    out.push_back(std::to_string(stmt->column_int64(0)) + "|" + *stmt->column_text(1));
  }
  return out;
}

std::vector<std::string> listed_ids(const TraceStore& store) {
  auto listed = store.list_traces().wait();
  EXPECT_TRUE(listed) << listed.error().chained();
  std::vector<std::string> out;
  if (listed) {
    for (const auto& row : *listed) out.push_back(row.trace_id);
  }
  return out;
}

// A row that waits takes the rowid its first write reserved, so rows keep
// the order their traces came in, as when each first write wrote its row:
// rows written in the meantime (a first write's, save_trace's) come after
// it, save_trace of a waiting trace writes the row in its place, a deleted
// trace gives its place back as a deleted row does, and a row another
// program put at the reserved rowid leaves the waiting row the next one.
TEST(SpanParts, ARowThatWaitsKeepsThePlaceItsTraceCameIn) {
  test::TempDir dir;
  const std::string path = dir.file("order.db");
  LoggedAssembly assembly;
  std::optional<TraceStore> store(open_span_store(path));
  const auto save = [&](SpanTraceWrite w) {
    std::vector<SpanTraceWrite> writes;
    writes.push_back(std::move(w));
    auto saved = store->save_span_traces("", std::move(writes)).wait();
    EXPECT_TRUE(saved) << saved.error().chained();
  };
  save(waiting_write("a", {{"a1", "A1"}}));
  save(span_write("b", plain_parts({{"b1", "B1"}})));
  ASSERT_TRUE(store->save_trace(trace_of_steps("c", 1), std::nullopt).wait());
  save(waiting_write("d", {{"d1", "D1"}}));
  save(span_write("d", {{"d2", "D2"}}));
  save(waiting_write("e", {{"e1", "E1"}}));
  ASSERT_TRUE(store->save_trace(trace_of_steps("e", 3), std::nullopt).wait());
  EXPECT_FALSE(committed_lag(path, "e")) << "save_trace gave the row";
  save(span_write("a", {{"a2", "A2"}}));
  EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(committed_row(path, "a")->trace, trace_of_steps("a", 2));
  EXPECT_EQ(committed_row(path, "e")->trace, trace_of_steps("e", 3));

  ASSERT_TRUE(store->delete_trace("e").wait());
  save(waiting_write("h", {{"h1", "H1"}}));
  ASSERT_TRUE(store->delete_trace("h").wait());
  save(span_write("i", plain_parts({{"i1", "I1"}})));
  save(waiting_write("j", {{"j1", "J1"}}));
  // Another program, with the store closed, gives rowid 6 to a row of its
  // own while j waits for it (j is made to wait again, should the idle
  // writer have written its row).
  store.reset();
  exec_on_file(path,
               "DELETE FROM traces WHERE id = 'j';"
               "UPDATE otlp_traces SET stale_source = 'src', "
               "stale_at = '2025-01-02T03:04:05+00:00', trace_row = 6 WHERE trace_id = 'j';"
               "INSERT INTO traces (id, data) VALUES ('k', '" +
                   first_row_text(trace_of_steps("k", 1)) + "')");
  store.emplace(open_span_store(path));
  EXPECT_EQ(listed_ids(*store), (std::vector<std::string>{"a", "b", "c", "d", "i", "k", "j"}));
  EXPECT_EQ(committed_rowids(path),
            (std::vector<std::string>{"1|a", "2|b", "3|c", "4|d", "5|i", "6|k", "7|j"}));
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(
      sqlite::first_integer(*db, "SELECT count(*) FROM otlp_traces WHERE trace_row IS NOT NULL"), 0)
      << "a written row holds no reservation";
}

// A store an earlier version wrote keeps its parts by rowid beside an index
// of their key, has no trace_row in otlp_traces and its lagging rows indexed
// on trace_id: opened, its parts move into the keyed table, otlp_traces gains
// the column and the index on it in place of the old one; its lagging row is
// written from all its parts in its place, and a row that waits from now on
// keeps its own.
TEST(SpanParts, AStoreAnEarlierVersionWroteGainsKeyedPartsAndReservedRowids) {
  test::TempDir dir;
  const std::string path = dir.file("unreserved.db");
  LoggedAssembly assembly;
  const auto save = [](const TraceStore& store, SpanTraceWrite w) {
    std::vector<SpanTraceWrite> writes;
    writes.push_back(std::move(w));
    auto saved = store.save_span_traces("", std::move(writes)).wait();
    EXPECT_TRUE(saved) << saved.error().chained();
  };
  {
    TraceStore store = open_span_store(path);
    save(store, span_write("old", plain_parts({{"o1", "O1"}})));
    save(store, span_write("old", {{"o2", "O2"}}));
  }
  exec_on_file(path,
               "CREATE TABLE rowid_parts (trace_id TEXT NOT NULL, span_id TEXT NOT NULL, "
               "seq INTEGER NOT NULL, data TEXT NOT NULL, step_parent TEXT, "
               "PRIMARY KEY (trace_id, span_id));"
               "INSERT INTO rowid_parts SELECT * FROM otlp_span_parts;"
               "DROP TABLE otlp_span_parts;"
               "ALTER TABLE rowid_parts RENAME TO otlp_span_parts;"
               "DROP INDEX otlp_traces_lagging;"
               "ALTER TABLE otlp_traces DROP COLUMN trace_row;"
               "CREATE INDEX otlp_traces_stale ON otlp_traces (trace_id)"
               " WHERE stale_source IS NOT NULL;"
               "UPDATE otlp_traces SET stale_source = 'src', "
               "stale_at = '2025-01-02T03:04:05+00:00' WHERE trace_id = 'old';");

  const std::vector<std::string> old_parts = committed_part_rows(path, "old");
  ASSERT_EQ(old_parts.size(), 2u);

  TraceStore store = open_span_store(path);
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    const auto named = [&](const std::string& table) {
      auto names = sqlite::first_text(*db,
                                      "SELECT group_concat(name, ' ') FROM sqlite_master "
                                      "WHERE tbl_name = ?1",
                                      table);
      EXPECT_TRUE(names);
      return names ? names->value_or("") : std::string();
    };
    EXPECT_EQ(named("otlp_traces"),
              "otlp_traces sqlite_autoindex_otlp_traces_1 otlp_traces_lagging");
    EXPECT_EQ(named("otlp_span_parts"), "otlp_span_parts");
    EXPECT_EQ(
        sqlite::first_text(*db, "SELECT sql FROM sqlite_master WHERE name = ?1", "otlp_span_parts")
            ->value_or("")
            .ends_with("WITHOUT ROWID"),
        true);
  }
  EXPECT_EQ(committed_part_rows(path, "old"), old_parts);
  save(store, waiting_write("new", {{"n1", "N1"}}));
  save(store, span_write("later", plain_parts({{"l1", "L1"}})));
  save(store, span_write("new", {{"n2", "N2"}}));
  EXPECT_EQ(listed_ids(store), (std::vector<std::string>{"old", "new", "later"}));
  EXPECT_EQ(committed_row(path, "old")->trace, trace_of_steps("old", 2));
  EXPECT_EQ(committed_row(path, "new")->trace, trace_of_steps("new", 2));
  EXPECT_FALSE(committed_lag(path, "old"));
}

// An agent wrapper is excused once a span under it gives a step, whichever
// comes first; until then the trace is assembled to be told of.
TEST(SpanParts, AnAgentWrapperIsPlainOnceASpanUnderItGivesAStep) {
  LoggedAssembly assembly;
  auto agent = [] {
    SpanPartText p{"root", "{}"};
    p.agent_wrapper = true;
    p.step_parent = "root";  // its own parent: no span under it
    return p;
  };
  auto child = [](std::string id, std::string parent) {
    SpanPartText p{std::move(id), R"({"parent_span_id":")" + parent + R"(","step":{}})"};
    p.plain = true;
    p.keeps_step = true;
    p.step_parent = std::move(parent);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<SpanPartText>> writes;  // after a first of {"seed"}
    bool assembled;                                 // the last write's telling
  };
  const std::vector<Case> cases = {
      {"agent, then a span under it", {{agent()}, {child("c", "root")}}, false},
      {"a span under it, then the agent", {{child("c", "root")}, {agent()}}, false},
      {"both in one write, the span first", {{child("c", "root"), agent()}}, false},
      {"the agent alone", {{child("c", "seed")}, {agent()}}, true},
      {"a span under another", {{agent()}, {child("c", "other")}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    TraceStore store = open_span_store(dir.file("agents.db"));
    ASSERT_TRUE(
        store.save_span_traces("", {span_write("t", plain_parts({{"seed", "{}"}}))}).wait());
    bool assembled = false;
    for (const auto& parts : c.writes) {
      assembled = false;
      ASSERT_TRUE(
          store
              .save_span_traces(
                  "", {span_write("t", parts, [&](const Trace* t) { assembled = t != nullptr; })})
              .wait());
    }
    EXPECT_EQ(assembled, c.assembled);
  }
}

// Rows that lag their parts: read through a reader, written by the writer
// once it is idle, left as they are when their parts do not assemble.
TEST(SpanParts, LaggingRowsAreWrittenBeforeEveryReadAndWhenTheWriterIsIdle) {
  test::TempDir dir;
  const std::string path = dir.file("lag.db");
  LoggedAssembly assembly;
  auto opened = TraceStore::open(path, StoreOptions{.readers = 2}).wait();
  ASSERT_TRUE(opened) << opened.error().chained();
  TraceStore& store = *opened;
  for (const char* id : {"t", "u", "v"}) {
    ASSERT_TRUE(store.save_span_traces("", {span_write(id, plain_parts({{"a", "A"}}))}).wait());
  }
  assembly.log().refuse({"v"});
  const StoredTrace v_row = *committed_row(path, "v");
  ASSERT_TRUE(store
                  .save_span_traces("", {span_write("t", plain_parts({{"b", "B"}})),
                                         span_write("u", plain_parts({{"b", "B"}, {"c", "C"}}))})
                  .wait());
  auto listed = store.list_traces().wait();
  ASSERT_TRUE(listed) << listed.error().chained();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].total_steps, 2u) << "the reader's listing sees every part";
  EXPECT_EQ((*listed)[1].total_steps, 3u);
  EXPECT_EQ((*store.get_trace("u").wait())->trace, trace_of_steps("u", 3));

  // The failing assembly: the write fails at the group's end (telling),
  // and no part of it is kept.
  auto refused = store.save_span_traces("", {span_write("v", {{"b", "B"}})}).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"save_span_traces", "no assembly"}));
  EXPECT_EQ(committed_part_rows(path, "v").size(), 1u);
  // Plain parts are not assembled to be told of: stored, then the row keeps
  // lagging, and the reads answer what is there.
  ASSERT_TRUE(store.save_span_traces("", {span_write("v", plain_parts({{"b", "B"}}))}).wait());
  auto v = store.get_trace("v").wait();
  ASSERT_TRUE(v && *v) << (v ? "" : v.error().chained());
  EXPECT_EQ(**v, v_row);
  EXPECT_TRUE(committed_lag(path, "v"));
  assembly.log().refuse({});

  // Without a read, the idle writer writes the row.
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", plain_parts({{"c", "C"}}))}).wait());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((committed_lag(path, "t") || committed_lag(path, "v")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(committed_row(path, "t")->trace, trace_of_steps("t", 3));
  EXPECT_EQ(committed_row(path, "v")->trace, trace_of_steps("v", 2));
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
  ASSERT_TRUE(store
                  .save_span_traces("", {span_write("t", {{"a", "A"}, {"b", "B"}}),
                                         span_write("u", {{"a", "A"}})})
                  .wait());
  ASSERT_TRUE(store.delete_trace("t").wait());
  EXPECT_FALSE(*store.get_trace("t").wait());
  EXPECT_TRUE(committed_part_rows(path, "t").empty());
  EXPECT_EQ(committed_part_rows(path, "u"), std::vector<std::string>{"a|1|A"});

  // The trace arrives again: a first write once more.
  bool told = false;
  ASSERT_TRUE(
      store
          .save_span_traces("", {span_write("t", {{"c", "C"}}, [&](const Trace*) { told = true; })})
          .wait());
  EXPECT_FALSE(told);
  EXPECT_FALSE(committed_lag(path, "t"));
  EXPECT_EQ(committed_part_rows(path, "t"), std::vector<std::string>{"c|1|C"});
}

// A store an earlier version wrote keeps its parts as text, without the
// step_parent column: opened, it gains the column; its parts assemble with
// the packed ones written since, and a step one of them gives under an agent
// wrapper still excuses the wrapper.
TEST(SpanParts, PartsAnEarlierVersionStoredAsTextStillCount) {
  test::TempDir dir;
  const std::string path = dir.file("earlier.db");
  const std::string legacy_child = R"({"parent_span_id":"root","step":{}})";
  {
    TraceStore store = open_span_store(path);
    ASSERT_TRUE(
        store.save_span_traces("", {span_write("t", plain_parts({{"seed", "{}"}}))}).wait());
  }
  exec_on_file(path,
               "ALTER TABLE otlp_span_parts DROP COLUMN step_parent;"
               "UPDATE otlp_span_parts SET data = '{}';"
               "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data) VALUES ('t', 'c', 2, '" +
                   legacy_child +
                   "');"
                   "UPDATE otlp_traces SET next_seq = 3 WHERE trace_id = 't';");

  LoggedAssembly assembly;
  std::vector<SpanPartText> assembled_parts;
  assembly.log().watch = [&](const std::string&, const std::vector<SpanPartText>& parts) {
    assembled_parts = parts;
  };
  TraceStore store = open_span_store(path);
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(sqlite::first_integer(*db,
                                    "SELECT count(*) FROM pragma_table_info('otlp_span_parts') "
                                    "WHERE name = 'step_parent'")
                  .value_or(0),
              1);
  }
  SpanPartText agent{"root", R"({"agent":true})"};
  agent.agent_wrapper = true;
  agent.step_parent = "root";
  bool told_assembled = true;
  ASSERT_TRUE(store
                  .save_span_traces(
                      "", {span_write("t", {agent},
                                      [&](const Trace* t) { told_assembled = t != nullptr; })})
                  .wait());
  EXPECT_FALSE(told_assembled) << "the stored text's step excuses the wrapper";

  ASSERT_TRUE(*store.get_trace("t").wait());
  EXPECT_EQ(assembled_parts,
            (std::vector<SpanPartText>{
                {"seed", "{}"}, {"c", legacy_child}, {"root", R"({"agent":true})"}}));
  EXPECT_EQ(
      committed_part_rows(path, "t"),
      (std::vector<std::string>{"seed|1|{}", "c|2|" + legacy_child, R"(root|3|{"agent":true})"}));
}

// What one queued request was told on the connection thread.
struct TellView {
  std::size_t steps = 0;        // of the trace told of
  std::size_t committed = 0;    // parts another connection sees
  bool first_answered = false;  // whether the first caller had its answer
};

TEST(SpanGroupCommit, RequestsQueuedBackToBackShareOneTransaction) {
  test::TempDir dir;
  const std::string path = dir.file("group.db");
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"s0", "0"}})}).wait());

  std::vector<TellView> views(4);
  std::optional<QueuedCall<void>> first;
  auto watcher = [&](std::size_t i) {
    return [&, i](const Trace* t) {
      // The test's thread takes the first answer only after the read.
      views[i] = {t ? t->steps.size() : 0, committed_part_count(path), i < 3 && first->answered()};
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
    EXPECT_EQ((*row)->trace.steps.size(), 4u) << "and sees the first group's parts";
  }
  ASSERT_TRUE(first->get());
  for (auto& call : rest) ASSERT_TRUE(call.get());

  // One assembly per group to tell of, at its end, over every part of the
  // group; the read's between them.
  auto calls = assembly.log().taken();
  std::vector<std::vector<std::string>> seen;
  for (const auto& c : calls) seen.push_back(c.span_ids);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"s0", "s1", "s2", "s3"},
                                                         {"s0", "s1", "s2", "s3"},
                                                         {"s0", "s1", "s2", "s3", "s4"}}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(views[i].steps, 4u) << i << ": every request of the group is told of its end";
    EXPECT_EQ(views[i].committed, 1u) << i << ": told in the group's open transaction";
    EXPECT_FALSE(views[i].first_answered) << "no caller is answered before the group commits";
  }
  EXPECT_EQ(views[3].committed, 4u) << "the group committed before the read; a new one follows";
  auto receipts = store.stored_receipts().wait();
  EXPECT_EQ(*receipts, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

// The middle request of a group fails: in a statement, or in a way after
// which SQLite rolls the whole transaction back (a trigger's
// RAISE(ROLLBACK), standing in for the errors that do so), or the assembly
// of its trace fails, which runs at the group's end and so fails the whole
// group.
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
       {"save_span_traces", "no assembly"},
       {"save_span_traces", "no assembly"},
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
    LoggedAssembly assembly;
    if (c.merge_fails) assembly.log().refuse({"u"});
    TraceStore store = open_span_store(path);
    SpanTraceWrite seed_u = span_write("u", {{"u0", "0"}});
    const std::string u_row = seed_u.row_if_first;
    ASSERT_TRUE(
        store.save_span_traces("", {span_write("t", {{"s0", "0"}}), std::move(seed_u)}).wait());

    std::vector<std::string> last_saw;
    auto last_told = [&](const Trace*) {
      for (const auto& call : assembly.log().taken()) {
        if (call.trace_id == "t") last_saw = call.span_ids;
      }
    };
    std::optional<QueuedCall<void>> u1, u2, u3;
    {
      ConnectionHold hold(store);
      u1.emplace(store.save_span_traces("r1", {span_write("t", {{"s1", "1"}})}));
      // A new trace first, so that the failure has earlier statements to undo.
      u2.emplace(store.save_span_traces(
          c.receipt, {span_write("v", {{"v1", "1"}}), span_write("u", {{"u1", "1"}})}));
      u3.emplace(store.save_span_traces("r3", {span_write("t", {{"s3", "3"}}, last_told)}));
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
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);
  ASSERT_TRUE(store.save_span_traces("", {span_write("t", {{"s0", "0"}})}).wait());

  // Each request notes how many parts were committed when its group told of
  // the trace.
  auto run_queued = [&](const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> committed(sizes.size());
    std::vector<QueuedCall<void>> calls;
    const std::size_t first_id = committed_part_count(path);
    {
      ConnectionHold hold(store);
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto told = [&, i](const Trace*) { committed[i] = committed_part_count(path); };
        const std::string id = "s" + std::to_string(first_id + i);
        calls.emplace_back(store.save_span_traces(
            "", {span_write("t", {{id, std::string(sizes[i], 'x')}}, told)}));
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
  LoggedAssembly assembly;
  TraceStore store = open_span_store(path);
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  constexpr int kPartsEach = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::vector<SpanPartText> parts;
        for (int p = 0; p < kPartsEach; ++p) {
          parts.push_back({std::to_string(t) + "-" + std::to_string(i * kPartsEach + p), "d"});
        }
        auto receipt = "r" + std::to_string(t) + "-" + std::to_string(i);
        auto s = store.save_span_traces(receipt, {span_write("t", plain_parts(std::move(parts)))})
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
  EXPECT_EQ((*row)->trace.steps.size(), kTotal) << "the read's row has every part";
  EXPECT_EQ(store.stored_receipts().wait()->size(), static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace kf
