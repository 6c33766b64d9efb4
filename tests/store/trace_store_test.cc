// The store's connection and rows: the schema text and what SQLite keeps of
// it, the open failures and their messages, upserts in place, full reads that
// fail on one bad row, the knowledge-base table, a closed connection, many
// threads sharing one store, and waiting for another program's lock.
#include "store/trace_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/provenance/digest.h"
#include "platform/files.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// Builds a trace whose steps are numbered from 1, each a Reasoning step of 10 tokens: steps = 3
// gives ids 1, 2, 3 and the contents "step 1" to "step 3". The default of one step matters to
// callers that write to steps[0]; 0 would leave the list empty.
Trace make_trace(std::string id, std::string agent, std::size_t steps = 1) {
  Trace t;
  t.trace_id = std::move(id);
  t.agent_name = std::move(agent);
  t.framework = "raw";
  for (std::size_t i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.step_type = StepType::Reasoning;
    s.content = "step " + std::to_string(i + 1);
    s.tokens = 10;
    t.steps.push_back(std::move(s));
  }
  return t;
}

// Copies the id, agent, framework and step count from the trace, so the report agrees with the row
// it is saved in. Only the total score is set; the other metrics keep their defaults.
TraceReport make_report(const Trace& t, double tas) {
  TraceReport r;
  r.trace_id = t.trace_id;
  r.agent_name = t.agent_name;
  r.framework = t.framework;
  r.total_steps = t.steps.size();
  r.score.score = tas;
  return r;
}

// Each call gives a database of its own, so a test sees only the rows it saved itself. Tests that
// need a second connection to the same rows use a file path instead.
TraceStore open_memory() {
  auto store = TraceStore::open_in_memory().wait();
  if (!store) ADD_FAILURE() << store.error().chained();
  return std::move(*store);
}

// Keeps the order of the rows, so comparing the result with a list of ids checks their places as
// well as which ones are there.
std::vector<std::string> ids_of(const std::vector<StoredTrace>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.trace.trace_id);
  return out;
}

// Runs one statement on the file through a second connection, as another
// program would.
void raw_exec(const std::string& path, const std::string& sql) {
  // The connection is local to the call, so it does not outlive the helper. A failed ASSERT here
  // ends only this helper, not the test that called it.
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().chained();
  auto s = db->execute_batch(sql);
  ASSERT_TRUE(s) << s.error().chained();
}

TEST(StoreSchema, IsTheFixedBatchAndSqliteKeepsItsNormalisedForm) {
  // The length and the digest pin the batch byte for byte, so even a changed blank fails here. At
  // 215 bytes it is far shorter than the SQL listed below, so open() must create the remaining
  // tables, indexes and triggers with other statements.
  EXPECT_EQ(kStoreSchema.size(), 215u);
  EXPECT_EQ(sha256_hex(kStoreSchema),
            "150dbec6e46be9dc5614f2b4111e58cccc1bdb546a5ba46f45eff66c201bf61f");

  test::TempDir dir;
  const std::string path = dir.file("store.db");
  // The store is a temporary and its handle is gone at the end of this statement. What follows is
  // read from the file by a plain connection.
  ASSERT_TRUE(TraceStore::open(path).wait());

  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  // SQLite adds a row here as each object is made, so ordering by rowid checks the order of
  // creation too. It normalises only the start of a CREATE statement and keeps the rest as
  // written, which is why the line breaks and indents in the expected strings count.
  auto stmt = db->prepare("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  ASSERT_TRUE(stmt);
  std::vector<std::string> rows;
  for (;;) {
    auto row = stmt->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    // Type and name are set for each object and are read directly. The SQL is NULL for an
    // automatic index, so it needs the fallback text.
    rows.push_back(*stmt->column_text(0) + "|" + *stmt->column_text(1) + "|" +
                   stmt->column_text(2).value_or("(null)"));
  }
  // Each rowid table's primary key brings its automatic index, which has no SQL.
  const std::vector<std::string> expected = {
      "table|traces|CREATE TABLE traces (\n        id   TEXT PRIMARY KEY,\n"
      "        data TEXT NOT NULL\n    )",
      "index|sqlite_autoindex_traces_1|(null)",
      "table|kb_entries|CREATE TABLE kb_entries (\n        id   TEXT PRIMARY KEY,\n"
      "        data TEXT NOT NULL\n    )",
      "index|sqlite_autoindex_kb_entries_1|(null)",
      "table|otlp_span_parts|CREATE TABLE otlp_span_parts (\n        trace_id    TEXT NOT NULL,\n"
      "        span_id     TEXT NOT NULL,\n        seq         INTEGER NOT NULL,\n"
      "        data        TEXT NOT NULL,\n        step_parent TEXT,\n"
      "        PRIMARY KEY (trace_id, span_id)\n    ) WITHOUT ROWID",
      "table|otlp_receipts|CREATE TABLE otlp_receipts (\n        name TEXT PRIMARY KEY\n    )",
      "index|sqlite_autoindex_otlp_receipts_1|(null)",
      "table|otlp_traces|CREATE TABLE otlp_traces (\n        trace_id     TEXT PRIMARY KEY,\n"
      "        next_seq     INTEGER NOT NULL,\n        unplain      INTEGER NOT NULL,\n"
      "        kept_steps   INTEGER NOT NULL,\n        open_agents  TEXT NOT NULL,\n"
      "        stale_source TEXT,\n"
      "        stale_at     TEXT,\n        trace_row    INTEGER\n    )",
      "index|sqlite_autoindex_otlp_traces_1|(null)",
      "index|otlp_traces_lagging|CREATE INDEX otlp_traces_lagging ON otlp_traces (trace_row)"
      " WHERE stale_source IS NOT NULL",
      "table|trace_summaries|CREATE TABLE trace_summaries (\n"
      "        trace_row INTEGER PRIMARY KEY,\n        id        TEXT NOT NULL UNIQUE,\n"
      "        summary   BLOB NOT NULL\n    )",
      "index|sqlite_autoindex_trace_summaries_1|(null)",
      "table|trace_figures|CREATE TABLE trace_figures (\n"
      "        trace_row INTEGER PRIMARY KEY,\n        figures   BLOB NOT NULL\n    )",
      "trigger|trace_summaries_after_insert|CREATE TRIGGER trace_summaries_after_insert AFTER "
      "INSERT ON traces BEGIN\n"
      "        DELETE FROM trace_figures WHERE trace_row = new.rowid\n"
      "            OR trace_row IN (SELECT trace_row FROM trace_summaries WHERE id = new.id);\n"
      "        DELETE FROM trace_summaries WHERE id = new.id OR trace_row = new.rowid;\n    END",
      "trigger|trace_summaries_after_update|CREATE TRIGGER trace_summaries_after_update AFTER "
      "UPDATE ON traces BEGIN\n"
      "        DELETE FROM trace_figures WHERE trace_row IN (old.rowid, new.rowid)\n"
      "            OR trace_row IN (SELECT trace_row FROM trace_summaries\n"
      "                             WHERE id IN (old.id, new.id));\n"
      "        DELETE FROM trace_summaries\n"
      "        WHERE id IN (old.id, new.id) OR trace_row IN (old.rowid, new.rowid);\n    END",
      "trigger|trace_summaries_after_delete|CREATE TRIGGER trace_summaries_after_delete AFTER "
      "DELETE ON traces BEGIN\n"
      "        DELETE FROM trace_figures WHERE trace_row = old.rowid\n"
      "            OR trace_row IN (SELECT trace_row FROM trace_summaries WHERE id = old.id);\n"
      "        DELETE FROM trace_summaries WHERE id = old.id OR trace_row = old.rowid;\n    END",
      "table|trace_history|CREATE TABLE trace_history (\n"
      "        trace_row INTEGER PRIMARY KEY,\n        id        TEXT NOT NULL UNIQUE,\n"
      "        agent     TEXT NOT NULL,\n        facts     BLOB NOT NULL\n    )",
      "index|sqlite_autoindex_trace_history_1|(null)",
      "index|trace_history_by_agent|CREATE INDEX trace_history_by_agent ON trace_history "
      "(agent, trace_row)",
      "trigger|trace_history_after_insert|CREATE TRIGGER trace_history_after_insert AFTER "
      "INSERT ON traces BEGIN\n"
      "        DELETE FROM trace_history WHERE id = new.id OR trace_row = new.rowid;\n    END",
      "trigger|trace_history_after_update|CREATE TRIGGER trace_history_after_update AFTER "
      "UPDATE ON traces BEGIN\n"
      "        DELETE FROM trace_history\n"
      "        WHERE id IN (old.id, new.id) OR trace_row IN (old.rowid, new.rowid);\n    END",
      "trigger|trace_history_after_delete|CREATE TRIGGER trace_history_after_delete AFTER "
      "DELETE ON traces BEGIN\n"
      "        DELETE FROM trace_history WHERE id = old.id OR trace_row = old.rowid;\n    END",
      "table|kb_keys|CREATE TABLE kb_keys (\n        kb_row          INTEGER PRIMARY KEY,\n"
      "        id              TEXT NOT NULL UNIQUE,\n        agent           TEXT NOT NULL,\n"
      "        source_trace_id TEXT NOT NULL,\n        task_hint       TEXT NOT NULL,\n"
      "        canonical       INTEGER NOT NULL\n    )",
      "index|sqlite_autoindex_kb_keys_1|(null)",
      "index|kb_keys_by_agent|CREATE INDEX kb_keys_by_agent ON kb_keys (agent, kb_row)",
      "trigger|kb_keys_after_insert|CREATE TRIGGER kb_keys_after_insert AFTER INSERT ON "
      "kb_entries BEGIN\n"
      "        DELETE FROM kb_keys WHERE id = new.id OR kb_row = new.rowid;\n    END",
      "trigger|kb_keys_after_update|CREATE TRIGGER kb_keys_after_update AFTER UPDATE ON "
      "kb_entries BEGIN\n"
      "        DELETE FROM kb_keys WHERE id IN (old.id, new.id) OR kb_row IN (old.rowid, "
      "new.rowid);\n    END",
      "trigger|kb_keys_after_delete|CREATE TRIGGER kb_keys_after_delete AFTER DELETE ON "
      "kb_entries BEGIN\n"
      "        DELETE FROM kb_keys WHERE id = old.id OR kb_row = old.rowid;\n    END"};
  // The order inside the expected triggers matters. trace_figures has no id column, so its rows
  // are found by looking up the id in trace_summaries. The figures must therefore go first: with
  // the summaries already deleted, the lookup would find nothing and old figures could stay
  // behind.
  EXPECT_EQ(rows, expected);
}

TEST(StoreOpen, FileIsCreatedAndKeepsRowsAcrossOpens) {
  test::TempDir dir;
  const std::string path = dir.file("new.db");
  {
    // The inner scope drops the handle, so the second open below has to find the row in the file
    // and not in a store that is still held here.
    auto store = TraceStore::open(path).wait();
    ASSERT_TRUE(store) << store.error().chained();
    ASSERT_TRUE(store->save_trace(make_trace("t1", "a"), std::nullopt).wait());
  }
  // The variable holds the bytes of the file, not a number; only that there are some is checked.
  auto size = platform::read_file(path);
  ASSERT_TRUE(size);
  EXPECT_FALSE(size->empty());
  // Opening runs the schema step again on tables that already exist. It must neither fail on them
  // nor empty them.
  auto again = TraceStore::open(path).wait();
  ASSERT_TRUE(again);
  auto rows = again->all_stored().wait();
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids_of(*rows), std::vector<std::string>{"t1"});
}

TEST(StoreOpen, FailuresNameTheStepThatFailed) {
  test::TempDir dir;
  const std::string missing_dir = dir.file("no/such/dir/store.db");
  const std::string text_file = dir.file("notes.txt");
  const std::string text = "these are notes, not a database\n";
  ASSERT_TRUE(platform::write_file_atomic(text_file, text));
  const std::string empty_file = dir.file("empty.db");
  ASSERT_TRUE(platform::write_file_atomic(empty_file, ""));

  // The chain has two entries: the message naming the step and the path, then the cause below it.
  // Only the first is compared word for word.
  auto r = TraceStore::open(missing_dir).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to open sqlite at " + missing_dir);
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(platform::path_exists(dir.file("no")), false) << "no folder is created";

  auto folder = TraceStore::open(dir.path()).wait();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "failed to open sqlite at " + dir.path());

  // SQLite reads a file's header at the first access and not when the connection is made. A file
  // that is no database therefore passes the open and fails in the schema step, which is why this
  // message differs from the two above.
  auto not_db = TraceStore::open(text_file).wait();
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().chained(), "failed to initialise sqlite schema: file is not a database");
  EXPECT_EQ(platform::read_file(text_file), text) << "the file is left untouched";

  // SQLite takes a file of zero bytes for a new database, so the schema is created in it and the
  // listing finds its table.
  auto empty = TraceStore::open(empty_file).wait();
  ASSERT_TRUE(empty) << "an empty file is an empty database";
  EXPECT_TRUE(empty->list_traces().wait());
}

TEST(StoreOpen, InMemoryStoresAreIndependentAndHealthy) {
  TraceStore a = open_memory();
  TraceStore b = open_memory();
  ASSERT_TRUE(a.save_trace(make_trace("t1", "x"), std::nullopt).wait());
  EXPECT_EQ(a.all_stored().wait()->size(), 1u);
  EXPECT_TRUE(b.all_stored().wait()->empty());
  // The health check is repeated and the rows counted again afterwards, which shows that it
  // answers each time and leaves the stored rows as they were.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.health_check().wait());
  EXPECT_EQ(a.all_stored().wait()->size(), 1u);
}

TEST(StoreOpen, ForeignTableWithoutDataColumnFailsAtTheFirstRowOperation) {
  test::TempDir dir;
  const std::string path = dir.file("foreign.db");
  raw_exec(path, "CREATE TABLE traces (id TEXT PRIMARY KEY, other TEXT)");
  // The schema step accepts a table that already has the name and does not compare its columns.
  // The missing column shows only when a statement that names it is run, so the open succeeds
  // here.
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store) << store.error().chained();
  auto rows = store->all_stored().wait();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().chained(), "all_stored: no such column: data");
  // For the write only the name of the operation is compared; the cause below it is left open.
  auto save = store->save_trace(make_trace("t", "a"), std::nullopt).wait();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "save_trace");
}

TEST(StoreRows, UpsertReplacesInPlaceAndNewKeysGoLast) {
  TraceStore store = open_memory();
  // The row order goes through a, b, c; then a is replaced where it stands; then b is deleted,
  // leaving a, c; then b and A are added, giving a, c, b, A. An upsert that deleted and inserted
  // again would have moved a behind c.
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(store.save_trace(make_trace(id, "agent"), std::nullopt).wait());
  }
  Trace second = make_trace("a", "agent", 3);
  ASSERT_TRUE(store.save_trace(second, make_report(second, 77.5)).wait());
  ASSERT_TRUE(store.delete_trace("b").wait());
  // SQLite gives a new row one more than the largest rowid in the table. With a, b, c at 1, 2, 3
  // and b deleted, b comes back at 4 and A takes 5.
  ASSERT_TRUE(store.save_trace(make_trace("b", "agent"), std::nullopt).wait());
  ASSERT_TRUE(store.save_trace(make_trace("A", "agent"), std::nullopt).wait());

  auto rows = store.all_stored().wait();
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"a", "c", "b", "A"}))
      << "the upsert keeps a's place, a deleted key comes back last, keys are case-sensitive";
  // The second save replaced the whole row: three steps instead of one, and a report where there
  // was none. Row 1 is c, which was saved without a report and must not have gained one.
  EXPECT_EQ((*rows)[0].trace, second);
  ASSERT_TRUE((*rows)[0].report);
  EXPECT_EQ((*rows)[0].report->score.score, 77.5);
  EXPECT_FALSE((*rows)[1].report);
}

TEST(StoreRows, StoredTextAndStoredAt) {
  test::TempDir dir;
  const std::string path = dir.file("s.db");
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store);
  const Trace t = make_trace("t1", "agent");
  ASSERT_TRUE(store->save_trace(t, std::nullopt).wait());

  auto row = store->get_trace("t1").wait();
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  // The fraction of a second may be missing or have 3, 6 or 9 digits, and the offset must be
  // written as +00:00. So 12:00:00+00:00 and 12:00:00.125+00:00 fit as the time part, while a
  // fraction of two digits or an ending in Z does not.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match((*row)->stored_at, stamp)) << (*row)->stored_at;

  // The data column holds the compact row text, report written as null.
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT data FROM traces WHERE id = 't1'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  // The time of the save is not known beforehand, so the expected text takes stored_at from the
  // row read above and the trace from its own writer. The order of the keys and the absence of
  // blanks are then compared exactly.
  std::string trace_text;
  t.write_json(trace_text);
  EXPECT_EQ(*stmt->column_text(0), "{\"stored_at\":\"" + (*row)->stored_at +
                                       "\",\"trace\":" + trace_text + ",\"report\":null}");
}

TEST(StoreRows, MissingIdsAndEmptyTables) {
  TraceStore store = open_memory();
  auto none = store.get_trace("nope").wait();
  // There are two levels to check: the read itself succeeded, and the optional inside it is empty.
  // An unknown id is an answer and not an error, and deleting one succeeds as well.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.delete_trace("nope").wait());
  EXPECT_TRUE(store.all_stored().wait()->empty());
  EXPECT_TRUE(store.list_traces().wait()->empty());
  EXPECT_TRUE(store.list_kb_entries().wait()->empty());
  auto no_entry = store.get_kb_entry("nope").wait();
  ASSERT_TRUE(no_entry);
  EXPECT_FALSE(*no_entry);
  EXPECT_TRUE(store.delete_kb_entry("nope").wait());
}

TEST(StoreRows, OneBadRowFailsEveryFullReadUntilItIsGone) {
  test::TempDir dir;
  const std::string path = dir.file("bad.db");
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save_trace(make_trace("good", "a"), std::nullopt).wait());
  // The row is valid JSON but lacks the trace, so SQLite accepts it and only the decoder refuses
  // it. It goes in through another connection because the store writes whole rows.
  raw_exec(path, "INSERT INTO traces (id, data) VALUES ('bad', '{\"stored_at\":\"x\"}')");

  // The 17 can be counted in the bad text: the brace is column 1, the quoted key ends at 12, the
  // colon is 13, the quoted x ends at 16 and the closing brace is 17. There the object ends and
  // the field is known to be missing.
  const std::string reader_message = "missing field `trace` at line 1 column 17";
  auto all = store->all_stored().wait();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().chain(),
            (std::vector<std::string>{"deserialise StoredTrace", reader_message}));
  // The good row is in the table as well, but a full read gives no partial answer: the listings
  // and the dashboard fail as a whole and do not skip the bad row.
  auto listed = store->list_traces().wait();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "deserialise StoredTrace");
  auto listing = store->list_traces_json().wait();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().chain(),
            (std::vector<std::string>{"deserialise StoredTrace", reader_message}));
  auto agents = store->dashboard_stats().wait();
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().message(), "deserialise StoredTrace");

  // A read by id decodes only the row asked for, so the good row is still served beside the bad
  // one.
  auto good = store->get_trace("good").wait();
  ASSERT_TRUE(good);
  EXPECT_TRUE(*good);
  auto bad = store->get_trace("bad").wait();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chained(), "deserialise StoredTrace: " + reader_message);
  // The pointers refer to errors inside the results above, which are still in scope. Each way of
  // reading must class the bad row as Corruption, so a caller can tell it from a busy or closed
  // store.
  for (const Error* e : {&all.error(), &listing.error(), &agents.error(), &bad.error()}) {
    EXPECT_EQ(e->kind(), ErrorKind::Corruption) << e->chained();
  }

  // Deleting goes by the id and does not need the data to decode, so it is the way to get rid of a
  // bad row and make the full reads work again.
  ASSERT_TRUE(store->delete_trace("bad").wait());
  EXPECT_TRUE(store->all_stored().wait());
}

TEST(StoreRows, DataThatIsNotTextFailsTheStatement) {
  // The declared TEXT type turns numbers into text, so a number stays one only
  // in a table another program made without that type.
  const char* untyped = "CREATE TABLE traces (id TEXT PRIMARY KEY, data NOT NULL)";
  struct Case {
    const char* name;
    const char* table;
    const char* value;
    const char* cause;
  };
  // A null table means the store's own table is used. Its TEXT type converts numbers but leaves a
  // blob a blob, and the CAST relabels bytes as text without checking them, so both of those
  // values reach the reader unchanged. The byte ff cannot occur in valid UTF-8.
  const Case cases[] = {
      {"number", untyped, "42", "column 0 holds an integer, not text"},
      {"real", untyped, "1.5", "column 0 holds a real, not text"},
      {"blob", nullptr, "x'7b7d'", "column 0 holds a blob, not text"},
      {"invalid utf-8", nullptr, "CAST(x'7bff7d' AS TEXT)",
       "column 0 holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.file("n.db");
    // The untyped table must exist before the store is opened, since the open would otherwise
    // create its own with the TEXT type.
    if (c.table != nullptr) raw_exec(path, c.table);
    auto store = TraceStore::open(path).wait();
    ASSERT_TRUE(store) << c.name;
    raw_exec(path, std::string("INSERT INTO traces (id, data) VALUES ('n', ") + c.value + ")");
    auto all = store->all_stored().wait();
    ASSERT_FALSE(all) << c.name;
    // The chain starts with the operation and not with "deserialise StoredTrace", because the
    // column is refused before any JSON is read. The listing must report the same chain, down to
    // the name all_stored.
    EXPECT_EQ(all.error().chain(), (std::vector<std::string>{"all_stored", c.cause})) << c.name;
    auto listing = store->list_traces_json().wait();
    ASSERT_FALSE(listing) << c.name;
    EXPECT_EQ(listing.error().chain(), all.error().chain()) << c.name;
  }
}

TEST(StoreRows, KnowledgeBaseRows) {
  TraceStore store = open_memory();
  KgpEntry e;
  e.kb_id = "11111111-1111-4111-8111-111111111111";
  e.agent_name = "planner";
  e.grade = "GOOD";
  e.path.push_back(KgpStep{1, "reasoning", "plan", std::nullopt, 40, 25});
  ASSERT_TRUE(store.save_kb_entry(e).wait());
  ASSERT_TRUE(store.save_kb_entry(e).wait());
  // The copy differs from the first entry only in kb_id, so the two rows can be kept apart by
  // nothing but the key.
  KgpEntry other = e;
  other.kb_id = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(store.save_kb_entry(other).wait());

  auto all = store.list_kb_entries().wait();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<KgpEntry>{e, other})) << "saving twice leaves one row";
  auto one = store.get_kb_entry(e.kb_id).wait();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, e);
  ASSERT_TRUE(store.delete_kb_entry(e.kb_id).wait());
  EXPECT_EQ(*store.list_kb_entries().wait(), std::vector<KgpEntry>{other});
}

TEST(StoreRows, UndecodableKnowledgeBaseRow) {
  test::TempDir dir;
  const std::string path = dir.file("kb.db");
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store);
  // The text is valid JSON but an array where an entry is an object, so both the listing and the
  // read by id reach the decoder and fail there.
  raw_exec(path, "INSERT INTO kb_entries (id, data) VALUES ('k', '[1]')");
  auto all = store->list_kb_entries().wait();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "deserialise KgpEntry");
  auto one = store->get_kb_entry("k").wait();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "deserialise KgpEntry");
}

// What the process does before it exits: every open store stops; stores
// opened afterwards work normally.
TEST(StoreThread, StoppedStoresAnswerConnectionClosed) {
  TraceStore store = open_memory();
  ASSERT_TRUE(store.save_trace(make_trace("t", "a"), std::nullopt).wait());
  // Stops the threads while this handle is still held. The calls below must then be answered with
  // an error; a request that was taken and dropped would leave its wait() hanging.
  stop_store_threads();
  EXPECT_EQ(running_store_threads(), 0u) << "every connection thread has ended";

  struct Case {
    const char* name;
    Error error;
  };
  // The calls are made here, while the array is filled, and the loop only compares. The names are
  // those of the error messages: audit_history reports as all_stored, and init_schema with the
  // message a failed open gives.
  const Case cases[] = {
      {"all_stored", store.all_stored().wait().error()},
      {"save_trace", store.save_trace(make_trace("u", "a"), std::nullopt).wait().error()},
      {"get_trace", store.get_trace("t").wait().error()},
      {"delete_trace", store.delete_trace("t").wait().error()},
      {"save_kb_entry", store.save_kb_entry(KgpEntry{}).wait().error()},
      {"list_kb_entries", store.list_kb_entries().wait().error()},
      {"get_kb_entry", store.get_kb_entry("k").wait().error()},
      {"delete_kb_entry", store.delete_kb_entry("k").wait().error()},
      {"save_span_traces", store.save_span_traces("r", {}).wait().error()},
      {"stored_receipts", store.stored_receipts().wait().error()},
      {"all_stored", store.audit_history("a").wait().error()},
      {"failed to initialise sqlite schema", store.init_schema().wait().error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.chain(), (std::vector<std::string>{c.name, "ConnectionClosed"})) << c.name;
  }
  // The health check puts no name of its own above the cause, so its chain is the cause alone and
  // it stands outside the table.
  EXPECT_EQ(store.health_check().wait().error().chained(), "ConnectionClosed");

  TraceStore fresh = open_memory();
  EXPECT_TRUE(fresh.health_check().wait());
}

TEST(StoreThread, ManyThreadsShareOneConnection) {
  TraceStore store = open_memory();
  constexpr int kThreads = 8;
  constexpr int kSaves = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The store is captured by value, so each thread works with its own copy of the handle. The
    // copies reach the same in-memory database, or the count at the end would fall short.
    threads.emplace_back([store, t] {
      for (int i = 0; i < kSaves; ++i) {
        // Thread and loop number together make the id unique, as in t3-7. No save replaces
        // another, and 8 threads with 25 saves each must leave 200 rows.
        auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store.save_trace(make_trace(id, "agent"), std::nullopt).wait());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = store.all_stored().wait();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kThreads * kSaves));
}

// The writer leaves the checkpoints of its log to a thread of its own: the
// rows reach the database file while the store stays open, and it closes
// with no log left.
TEST(StoreThread, TheLogIsCheckpointedBesideTheWriter) {
  test::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    auto store = TraceStore::open(path).wait();
    ASSERT_TRUE(store) << store.error().chained();
    // About 24 MB in rows of 400 KB: well past the frames that ask for a
    // checkpoint, below those at which the writer would run one itself.
    for (int i = 0; i < 60; ++i) {
      Trace t = make_trace("t" + std::to_string(i), "a");
      t.steps[0].content = std::string(400 * 1024, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(store->save_trace(t, std::nullopt).wait());
    }
    // Under write-ahead logging a commit goes to the log, and the database file grows only when a
    // checkpoint copies pages into it. That happens on another thread at a time not known here, so
    // the size is polled up to a limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::file_size(path) < 4u << 20 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop also ends when the time is up, so the size is checked once more. The bound is
    // 4,194,304 bytes, well below the 24,576,000 bytes of content that were saved.
    EXPECT_GE(std::filesystem::file_size(path), 4u << 20) << "the rows were checkpointed";
    auto row = store->get_trace("t59").wait();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->trace.steps[0].content.size(), 400u * 1024);
  }
  // The handle is gone, but the threads end on their own time. The log can be looked for only
  // after they have closed their connections, since SQLite removes it when the last one closes.
  ASSERT_TRUE(wait_for_store_threads(std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the last connection checkpointed it";
}

TEST(StoreThread, LastHandleGoneEndsTheThread) {
  stop_store_threads();  // earlier tests' threads, so the count starts at 0
  ASSERT_EQ(running_store_threads(), 0u);
  {
    TraceStore store = open_memory();
    // Copying the handle must not start a second thread. Both handles go at the end of the scope,
    // and only then may the thread end.
    TraceStore copy = store;
    EXPECT_EQ(running_store_threads(), 1u) << "copies share one thread";
  }
  // The thread ends some time after the last handle is dropped, so the test waits with a limit and
  // does not read the count at once.
  EXPECT_TRUE(wait_for_store_threads(std::chrono::seconds(10)))
      << running_store_threads() << " threads still running";
}

// Another program holds the database locked for a while: the store's steps
// wait for the lock (busy timeout) instead of failing, and a file store
// reads beside a writer (write-ahead logging).
class StoreLocks : public ::testing::Test {
 protected:
  // Holds an exclusive lock on `path` through a second connection for
  // `hold`, on a thread of its own; returns once the lock is taken.
  void hold_exclusive(const std::string& path, std::chrono::milliseconds hold) {
    std::promise<void> taken;
    // The future is taken before the promise is moved into the thread, and the lambda is mutable
    // because set_value changes the promise it holds.
    auto ready = taken.get_future();
    holder_ = std::thread([path, hold, taken = std::move(taken)]() mutable {
      auto db = sqlite::Database::open(path);
      ASSERT_TRUE(db) << db.error().chained();
      auto s = db->execute_batch("BEGIN EXCLUSIVE");
      // Signals before the result is checked, so a BEGIN that failed still lets the caller go on.
      // If the open above fails, the promise is destroyed unset as the thread ends, which also
      // makes the future ready.
      taken.set_value();
      ASSERT_TRUE(s) << s.error().chained();
      std::this_thread::sleep_for(hold);
      ASSERT_TRUE(db->execute_batch("COMMIT"));
    });
    ready.wait();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early with the thread still running. Destroying a
    // std::thread that is still joinable ends the whole process, so it is joined here.
    if (holder_.joinable()) holder_.join();
  }
  std::thread holder_;
};

TEST_F(StoreLocks, OpenAndSaveWaitForAHeldLock) {
  using std::chrono::milliseconds;
  constexpr milliseconds kHold(1500);
  test::TempDir dir;
  // A store made by another program, in the rollback journal: its exclusive
  // lock keeps out readers too, so the open's schema step must wait.
  const std::string path = dir.file("old.db");
  raw_exec(path, std::string(kStoreSchema));
  hold_exclusive(path, kHold);
  const auto t0 = std::chrono::steady_clock::now();
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store) << store.error().chained();
  // The clock starts after the lock was taken, so part of the hold may already be over. The 200 ms
  // allow for that: of the 1500 ms held, at least 1300 must have been spent waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kHold - milliseconds(200));
  // Joined before the next hold, because assigning a new thread to a holder_ that is still
  // joinable would end the process.
  holder_.join();

  // A save waits for a writer's lock the same way.
  hold_exclusive(path, kHold);
  const auto t1 = std::chrono::steady_clock::now();
  auto saved = store->save_trace(make_trace("t1", "a"), std::nullopt).wait();
  ASSERT_TRUE(saved) << saved.error().chained();
  EXPECT_GE(std::chrono::steady_clock::now() - t1, kHold - milliseconds(200));
  holder_.join();
  EXPECT_EQ(ids_of(*store->all_stored().wait()), std::vector<std::string>{"t1"});
}

TEST_F(StoreLocks, FileStoresUseWriteAheadLoggingAndReadBesideAWriter) {
  test::TempDir dir;
  const std::string path = dir.file("wal.db");
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store) << store.error().chained();
  ASSERT_TRUE(store->save_trace(make_trace("t1", "a"), std::nullopt).wait());
  {
    // The journal mode is asked for through a separate connection. Write-ahead logging is recorded
    // in the database file, so this connection sees what the store set.
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    auto stmt = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_text(0), "wal");
  }
  hold_exclusive(path, std::chrono::milliseconds(1500));
  const auto t0 = std::chrono::steady_clock::now();
  auto rows = store->all_stored().wait();
  ASSERT_TRUE(rows) << rows.error().chained();
  EXPECT_EQ(rows->size(), 1u);
  // The limit lies well below the 1500 ms of the hold: a read that waited for the lock would take
  // about that long and fail here, while one served beside the writer has a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000))
      << "a read does not wait for the writer";
}

}  // namespace
}  // namespace kf
