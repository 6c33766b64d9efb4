// The store's reads from the rows it keeps beside the stored ones: an
// agent's history and the knowledge-base match and listing give what the
// whole-table reads give, however the rows were written (by the store, by
// another program behind its back, changed, deleted, undecodable), on the
// writer and on a reader; and the readers answer while a write waits for
// another connection's lock, failing as busy only past their own timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json_record.h"
#include "store/history.h"
#include "store/kb_match.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// A row whose steps, tools, tokens and report (none for every third) vary
// with `n`, so each answer depends on which rows are the agent's.
StoredTrace varied(const std::string& agent, int n) {
  StoredTrace r;
  r.stored_at = "2025-01-01T00:00:00+00:00";
  r.trace.trace_id = agent + "-" + std::to_string(n);
  r.trace.agent_name = agent;
  r.trace.framework = "raw";
  const int steps = 3 + n * 7 % 11;
  for (int i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.content = "step " + std::to_string(i);
    s.tokens = static_cast<std::uint32_t>(10 + (n * 31 + i * 17) % 90);
    if ((i + n) % 3 == 0) s.tool_name = "tool" + std::to_string(i % 4);
    r.trace.steps.push_back(s);
  }
  if (n % 3 != 2) {
    r.report.emplace();
    r.report->trace_id = r.trace.trace_id;
    r.report->agent_name = agent;
    r.report->score.score = 50.0 + n * 13 % 40 + 0.125;
    r.report->score.srr.score = n * 9 % 30;
    r.report->score.ldi.score = n % 5 * 0.1;
    r.report->score.isr.score = n * 17 % 100;
    r.report->score.tur.score = 0.1 * (n % 9);
  }
  return r;
}

std::string stored_text(const StoredTrace& r) {
  std::string text;
  r.write_json(text);
  return text;
}

// SQL text literal.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void raw(const std::string& path, const std::string& sql) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().chained();
  auto s = db->execute_batch(sql);
  ASSERT_TRUE(s) << sql << ": " << s.error().chained();
}

const char* const kAgents[] = {"Planner", "planner", "Coder", "Reviewer", "Nobody"};

// The whole-table answer: every row decoded, folded in row order.
Result<AgentHistory> whole_table_history(const TraceStore& store, const std::string& agent) {
  auto rows = store.all_stored().wait();
  if (!rows) return fail(std::move(rows.error()));
  AgentHistoryFold fold(agent);
  for (const auto& r : *rows) fold.add(r);
  return std::move(fold).finish();
}

void expect_same_history(const AgentHistory& got, const AgentHistory& want,
                         const std::string& where) {
  EXPECT_EQ(got.baseline_tokens, want.baseline_tokens) << where;
  EXPECT_EQ(got.median_steps, want.median_steps) << where;
  EXPECT_EQ(got.tool_sequences, want.tool_sequences) << where;
  ASSERT_EQ(got.metric_vectors.size(), want.metric_vectors.size()) << where;
  for (std::size_t i = 0; i < got.metric_vectors.size(); ++i) {
    for (std::size_t k = 0; k < kMetricVectorSize; ++k) {
      // Bit for bit, NaN included.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.metric_vectors[i][k]),
                std::bit_cast<std::uint64_t>(want.metric_vectors[i][k]))
          << where << " vector " << i << " metric " << k;
    }
  }
  TraceReport now;
  now.score.score = 99.0;
  now.score.isr.score = 100.0;
  EXPECT_EQ(find_anomalies(got.metric_vectors, now.score),
            find_anomalies(want.metric_vectors, now.score))
      << where;
}

// How the rows of a store came to be.
struct StoreCase {
  const char* name;
  // Writes the rows through `store` (the writer) and `path` (another program).
  std::function<void(const TraceStore& store, const std::string& path)> fill;
  // Whether every read must fail (a row that does not decode).
  bool fails = false;
};

void save_all(const TraceStore& store, int rows) {
  for (int n = 0; n < rows; ++n) {
    for (const char* agent : {"Planner", "planner", "Coder", "Reviewer"}) {
      if (agent == std::string("Coder") && n > 0) continue;
      if (agent == std::string("planner") && n > 1) continue;
      auto r = varied(agent, n);
      ASSERT_TRUE(store.save_trace(r.trace, r.report).wait());
    }
  }
}

void insert_behind(const std::string& path, const std::string& agent, int from, int to) {
  std::string sql;
  for (int n = from; n < to; ++n) {
    const StoredTrace r = varied(agent, n);
    sql += "INSERT INTO traces (id, data) VALUES (" + quoted(r.trace.trace_id) + ", " +
           quoted(stored_text(r)) + ");";
  }
  raw(path, sql);
}

std::vector<StoreCase> store_cases() {
  return {
      {"saved by the store", [](const TraceStore& s, const std::string&) { save_all(s, 9); }},
      {"rows added by another program",
       [](const TraceStore& s, const std::string& path) {
         save_all(s, 4);
         insert_behind(path, "Planner", 20, 26);
         insert_behind(path, "Reviewer", 30, 32);
       }},
      {"rows changed and deleted by another program",
       [](const TraceStore& s, const std::string& path) {
         save_all(s, 8);
         // Planner-3 becomes a Reviewer row where it stands; Planner-1 goes.
         const StoredTrace moved = varied("Reviewer", 3);
         raw(path, "UPDATE traces SET data = " + quoted(stored_text(moved)) +
                       " WHERE id = 'Planner-3'; DELETE FROM traces WHERE id = 'Planner-1';");
       }},
      {"a row deleted and saved again goes last",
       [](const TraceStore& s, const std::string&) {
         save_all(s, 6);
         ASSERT_TRUE(s.delete_trace("Planner-0").wait());
         auto r = varied("Planner", 0);
         ASSERT_TRUE(s.save_trace(r.trace, r.report).wait());
       }},
      {"facts damaged by another program",
       [](const TraceStore& s, const std::string& path) {
         save_all(s, 6);
         raw(path,
             "UPDATE trace_history SET facts = substr(facts, 1, length(facts) - 3) "
             "WHERE id IN ('Planner-1', 'Reviewer-2');"
             "UPDATE trace_history SET facts = X'02' WHERE id = 'Planner-4';"
             "UPDATE trace_history SET facts = facts || X'00' WHERE id = 'planner-0';");
       }},
      {"a row that does not decode",
       [](const TraceStore& s, const std::string& path) {
         save_all(s, 3);
         raw(path, "INSERT INTO traces (id, data) VALUES ('broken', '{\"stored_at\":1}')");
       },
       true},
  };
}

TEST(StoreReads, AgentHistoryIsTheWholeTablesOnTheWriterAndOnAReader) {
  for (const StoreCase& c : store_cases()) {
    for (const std::size_t readers : {std::size_t{0}, std::size_t{1}}) {
      const std::string where = std::string(c.name) + (readers ? ", reader" : ", writer");
      test::TempDir dir;
      const std::string path = dir.file("s.db");
      StoreOptions options;
      options.readers = readers;
      auto store = TraceStore::open(path, options).wait();
      ASSERT_TRUE(store) << store.error().chained();
      c.fill(*store, path);
      // Twice: the first read may hand the missing facts to the writer.
      for (int round = 0; round < 2; ++round) {
        for (const std::string agent : kAgents) {
          auto got = store->audit_history(agent).wait();
          auto want = whole_table_history(*store, agent);
          ASSERT_EQ(got.has_value(), !c.fails) << where << " " << agent;
          ASSERT_EQ(want.has_value(), !c.fails) << where << " " << agent;
          if (c.fails) {
            EXPECT_EQ(got.error().message(), "deserialise StoredTrace") << where;
            continue;
          }
          expect_same_history(*got, *want, where + " " + agent);
        }
      }
    }
  }
}

TEST(StoreReads, HistoryAnswersAreTheAgentsOwn) {
  // Guards against agreeing on empty answers.
  test::TempDir dir;
  auto store = TraceStore::open(dir.file("s.db")).wait();
  ASSERT_TRUE(store);
  save_all(*store, 9);
  auto planner = store->audit_history("Planner").wait().value();
  EXPECT_TRUE(planner.median_steps && planner.baseline_tokens);
  EXPECT_EQ(planner.tool_sequences.size(), 9u);
  EXPECT_EQ(planner.metric_vectors.size(), 6u) << "rows without a report have no vector";
  EXPECT_EQ(store->audit_history("planner").wait().value().tool_sequences.size(), 2u);
  auto nobody = store->audit_history("Nobody").wait().value();
  EXPECT_FALSE(nobody.median_steps || nobody.baseline_tokens);
  EXPECT_TRUE(nobody.tool_sequences.empty() && nobody.metric_vectors.empty());
}

KgpEntry kb_entry(std::string id, std::string agent, std::string hint, std::string source) {
  KgpEntry e;
  e.kb_id = std::move(id);
  e.source_trace_id = std::move(source);
  e.agent_name = std::move(agent);
  e.task_hint = std::move(hint);
  e.tas_score = 90.5;
  e.grade = "EXCELLENT";
  e.total_steps = 4;
  e.captured_at = "2025-01-01T00:00:00+00:00";
  KgpStep step;
  step.step_id = 1;
  step.step_type = "reasoning";
  step.content_summary = "look";
  step.tokens_actual = 12;
  e.path.push_back(step);
  return e;
}

Trace audited(std::string id, std::string agent, std::string task) {
  Trace t;
  t.trace_id = std::move(id);
  t.agent_name = std::move(agent);
  TraceStep s;
  s.id = 1;
  s.step_type = StepType::Reasoning;
  s.content = std::move(task);
  t.steps.push_back(s);
  return t;
}

TEST(StoreReads, KnowledgeBaseMatchAndListingAreTheWholeTables) {
  // The similarity is read off the hint's number; the query's number, when
  // the hints are equal, wins ties by order.
  const SimilarityFn by_hint = [](std::string_view, std::string_view hint) {
    return std::stod(std::string(hint.substr(0, hint.find(' '))));
  };
  struct Case {
    const char* name;
    // Raw SQL run behind the store's back after the entries are saved.
    std::string behind;
    bool fails = false;
  };
  const std::string foreign =
      // Keys in another order, an unknown key, and blanks: not the writer's text.
      "{ \"path\": [], \"kb_id\": \"f1\", \"extra\": 1, \"source_trace_id\": \"s9\", "
      "\"agent_name\": \"Planner\", \"task_hint\": \"0.95 foreign\", \"tas_score\": 88, "
      "\"grade\": \"GOOD\", \"total_steps\": 2, \"optimal_steps\": 0, \"total_tokens\": 5, "
      "\"optimal_tokens\": 0, \"captured_at\": \"2025-02-01T00:00:00+00:00\" }";
  const Case cases[] = {
      {"saved by the store", ""},
      {"an entry written by another program",
       "INSERT INTO kb_entries (id, data) VALUES ('f1', " + quoted(foreign) + ")"},
      {"an entry changed and one deleted by another program",
       "UPDATE kb_entries SET data = " + quoted(foreign) +
           " WHERE id = 'a2'; DELETE FROM kb_entries WHERE id = 'a1'"},
      {"an entry that does not decode", "INSERT INTO kb_entries (id, data) VALUES ('bad', '[1,2]')",
       true},
  };
  const std::vector<KgpEntry> saved = {
      kb_entry("a1", "Planner", "0.7 x", "s1"),    kb_entry("a2", "Planner", "0.9 x", "s2"),
      kb_entry("a3", "planner", "1.0 x", "s3"),    kb_entry("a4", "Planner", "0.9 y", "s4"),
      kb_entry("a5", "Planner", "1.0 own", "own"), kb_entry("a6", "Planner", "0.44 z", "s6"),
      kb_entry("a7", "Coder", "0.5 c", "s7"),
  };
  const Trace traces[] = {audited("own", "Planner", "task"), audited("t2", "planner", "task"),
                          audited("t3", "Coder", "task"), audited("t4", "Nobody", "task")};
  for (const Case& c : cases) {
    for (const std::size_t readers : {std::size_t{0}, std::size_t{1}}) {
      const std::string where = std::string(c.name) + (readers ? ", reader" : ", writer");
      test::TempDir dir;
      const std::string path = dir.file("kb.db");
      StoreOptions options;
      options.readers = readers;
      auto store = TraceStore::open(path, options).wait();
      ASSERT_TRUE(store);
      for (const auto& e : saved) ASSERT_TRUE(store->save_kb_entry(e).wait());
      if (!c.behind.empty()) raw(path, c.behind);
      for (int round = 0; round < 2; ++round) {
        auto entries = store->list_kb_entries().wait();
        auto listing = store->list_kb_entries_json().wait();
        ASSERT_EQ(entries.has_value(), !c.fails) << where;
        ASSERT_EQ(listing.has_value(), !c.fails) << where;
        if (c.fails) {
          EXPECT_EQ(listing.error().message(), "deserialise KgpEntry") << where;
        } else {
          std::string want;
          json::Codec<std::vector<KgpEntry>>::write(json::Out{want}, *entries);
          EXPECT_EQ(**listing, want) << where;
        }
        for (const Trace& t : traces) {
          auto got =
              store->best_kb_match(t.trace_id, t.agent_name, kb_task_hint(t), by_hint).wait();
          ASSERT_EQ(got.has_value(), !c.fails) << where << " " << t.trace_id;
          if (c.fails) {
            EXPECT_EQ(got.error().message(), "deserialise KgpEntry") << where;
            continue;
          }
          const auto want = best_kb_match(t, *entries, by_hint);
          ASSERT_EQ(got->has_value(), want.has_value()) << where << " " << t.trace_id;
          if (want) {
            EXPECT_EQ((*got)->entry, want->entry) << where << " " << t.trace_id;
            EXPECT_EQ((*got)->similarity, want->similarity) << where << " " << t.trace_id;
          }
        }
      }
    }
  }
  // The answers themselves, so agreeing on no match cannot pass: the last of
  // the two best (a2, a4 at 0.9) wins, the own trace's entry is passed over.
  test::TempDir dir;
  auto store = TraceStore::open(dir.file("kb.db")).wait();
  ASSERT_TRUE(store);
  for (const auto& e : saved) ASSERT_TRUE(store->save_kb_entry(e).wait());
  auto m = store->best_kb_match("own", "Planner", "task", by_hint).wait().value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entry.kb_id, "a4");
  EXPECT_EQ(m->similarity, 0.9);
}

// Holds the write lock of a store file from another connection, as another
// process's audit or a backup does.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& path, const char* begin = "BEGIN IMMEDIATE")
      : db_(sqlite::Database::open(path).value()) {
    EXPECT_TRUE(db_.execute_batch(begin));
  }
  ~WriteLockHolder() { release(); }
  void release() {
    if (!released_) static_cast<void>(db_.execute_batch("ROLLBACK"));
    released_ = true;
  }
  sqlite::Database& db() { return db_; }

 private:
  sqlite::Database db_;
  bool released_ = false;
};

TEST(StoreReads, ReadersAnswerWhileAWriteWaitsForALock) {
  test::TempDir dir;
  const std::string path = dir.file("s.db");
  StoreOptions options;
  options.readers = 1;
  auto store = TraceStore::open(path, options).wait();
  ASSERT_TRUE(store);
  save_all(*store, 2);

  WriteLockHolder lock(path);
  // A save queued on the writer, which waits for the lock.
  const StoredTrace r = varied("Planner", 40);
  auto save =
      std::async(std::launch::async, [&] { return store->save_trace(r.trace, r.report).wait(); });

  // Every read answers meanwhile; the save cannot have gone through.
  EXPECT_TRUE(store->health_check().wait());
  auto row = store->get_trace("Planner-0").wait();
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(store->list_traces_json().wait());
  EXPECT_TRUE(store->dashboard_json().wait());
  EXPECT_TRUE(store->list_kb_entries_json().wait());
  auto history = store->audit_history("Planner").wait();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->tool_sequences.size(), 2u);
  EXPECT_EQ(save.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  lock.release();
  EXPECT_TRUE(save.get());
  EXPECT_EQ(store->audit_history("Planner").wait().value().tool_sequences.size(), 3u)
      << "a reader sees the writer's commit";
}

TEST(StoreReads, AReadLockedOutPastItsTimeoutFailsAsBusy) {
  // Under write-ahead logging nothing locks a reader out; a file system that
  // refuses it leaves the rollback journal, whose writer does. Dot-file
  // locking, which has no shared memory, is such a file system.
  test::TempDir dir;
  const std::string path = "file:" + dir.file("s.db") + "?vfs=unix-dotfile";
  StoreOptions options;
  options.readers = 1;
  options.read_busy_timeout_ms = 50;
  auto store = TraceStore::open(path, options).wait();
  ASSERT_TRUE(store) << store.error().chained();
  save_all(*store, 1);
  {
    WriteLockHolder lock(path, "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.db().execute_batch("INSERT INTO otlp_receipts (name) VALUES ('x')"));
    auto row = store->get_trace("Planner-0").wait();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), "get_trace");
    EXPECT_EQ(row.error().kind(), ErrorKind::Busy) << row.error().chained();
    auto health = store->health_check().wait();
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().kind(), ErrorKind::Busy);
  }
  auto row = store->get_trace("Planner-0").wait();
  ASSERT_TRUE(row && *row) << "the lock gone, the read answers";
}

}  // namespace
}  // namespace kf
