#include "store/history_rows.h"

#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

#include "store/packed_bytes.h"
#include "store/stored_rows.h"
#include "store/trace_store.h"

namespace kf {

const std::string_view kTraceHistorySchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS trace_history (\n"
    "        trace_row INTEGER PRIMARY KEY,\n"
    "        id        TEXT NOT NULL UNIQUE,\n"
    "        agent     TEXT NOT NULL,\n"
    "        facts     BLOB NOT NULL\n"
    "    );\n"
    "    CREATE INDEX IF NOT EXISTS trace_history_by_agent ON trace_history (agent, trace_row);\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_history_after_insert AFTER INSERT ON traces BEGIN\n"
    "        DELETE FROM trace_history WHERE id = new.id OR trace_row = new.rowid;\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_history_after_update AFTER UPDATE ON traces BEGIN\n"
    "        DELETE FROM trace_history\n"
    "        WHERE id IN (old.id, new.id) OR trace_row IN (old.rowid, new.rowid);\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_history_after_delete AFTER DELETE ON traces BEGIN\n"
    "        DELETE FROM trace_history WHERE id = old.id OR trace_row = old.rowid;\n"
    "    END;\n";

}  // namespace kf

namespace kf::store_detail {
namespace {

constexpr std::string_view kHistoryObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('trace_history', "
    "'trace_history_by_agent', 'trace_history_after_insert', 'trace_history_after_update', "
    "'trace_history_after_delete')";
constexpr std::int64_t kHistoryObjectCount = 5;
constexpr std::string_view kClearHistory = "DELETE FROM trace_history;";
constexpr std::string_view kSaveHistory =
    "INSERT OR REPLACE INTO trace_history (trace_row, id, agent, facts) VALUES (?1, ?2, ?3, ?4)";
// Each count through the smallest index, which holds the keys only.
constexpr std::string_view kHistoryCounts =
    "SELECT (SELECT count(*) FROM traces), (SELECT count(*) FROM trace_history)";
constexpr std::string_view kAgentHistory =
    "SELECT trace_row, facts FROM trace_history WHERE agent = ?1 ORDER BY trace_row";
constexpr std::string_view kRowsWithoutHistory =
    "SELECT rowid FROM traces WHERE rowid NOT IN (SELECT trace_row FROM trace_history) "
    "ORDER BY rowid";
// The agent's rows with facts whose trace row is there: with rows lacking
// facts the counts no longer prove that none is left over.
constexpr std::string_view kAgentHistoryOfRows =
    "SELECT h.trace_row, h.facts FROM trace_history h JOIN traces t ON t.rowid = h.trace_row "
    "WHERE h.agent = ?1 ORDER BY h.trace_row";

// The facts column: the layout's version byte (kHistoryVersion), a flag byte
// (bit 0: a metric vector follows), the step count (8 bytes), the token
// total (4), the nine metric values (their 8 IEEE bytes each, so every
// double reads back as it was) when flagged, the number of tool names (4),
// then each tool name as a 4-byte length and its bytes; every number least
// significant byte first.
constexpr unsigned char kHistoryVersion = 1;
constexpr unsigned char kHistoryHasMetrics = 1;

std::string history_bytes(const HistoryFacts& f) {
  std::string out;
  std::size_t size = 2 + 8 + 4 + 4 + (f.metrics ? 8 * kMetricVectorSize : 0);
  for (const auto& tool : f.sequence.tools) size += 4 + tool.size();
  out.reserve(size);
  out.push_back(static_cast<char>(kHistoryVersion));
  out.push_back(static_cast<char>(f.metrics ? kHistoryHasMetrics : 0));
  put_packed_uint(out, f.steps, 8);
  put_packed_uint(out, f.sequence.total_tokens, 4);
  if (f.metrics) {
    for (double v : *f.metrics) put_packed_uint(out, std::bit_cast<std::uint64_t>(v), 8);
  }
  put_packed_uint(out, f.sequence.tools.size(), 4);
  for (const auto& tool : f.sequence.tools) {
    put_packed_text(out, tool);
  }
  return out;
}

// Reads history_bytes' bytes into `f` (all but its agent); false for bytes
// it did not write.
bool read_history_bytes(std::string_view in, HistoryFacts& f) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != kHistoryVersion) return false;
  const auto flags = static_cast<unsigned char>(in[1]);
  PackedReader r(in, 2);
  std::uint64_t tokens = 0, tools = 0;
  if (!r.uint(8, f.steps) || !r.uint(4, tokens)) return false;
  f.sequence.total_tokens = static_cast<std::uint32_t>(tokens);
  f.metrics.reset();
  if (flags & kHistoryHasMetrics) {
    MetricVector m;
    for (double& v : m) {
      std::uint64_t bits = 0;
      if (!r.uint(8, bits)) return false;
      v = std::bit_cast<double>(bits);
    }
    f.metrics = m;
  }
  if (!r.uint(4, tools) || tools > r.left()) return false;
  f.sequence.tools.clear();
  f.sequence.tools.reserve(tools);
  for (std::uint64_t i = 0; i < tools; ++i) {
    std::string_view tool;
    if (!r.text(tool)) return false;
    f.sequence.tools.emplace_back(tool);
  }
  return r.at_end();
}

// The facts of the current row of kAgentHistory (or kAgentHistoryOfRows),
// of the agent `agent`.
Result<HistoryFacts> agent_row_facts(const sqlite::Statement& stmt, const std::string& agent) {
  auto bytes = stmt.column_blob_view(1);
  if (!bytes) return fail(std::move(bytes.error()));
  HistoryFacts f;
  if (!read_history_bytes(*bytes, f)) return fail("unreadable history facts");
  f.agent = agent;
  return f;
}

// Folds the agent's rows with facts and the decoded rows lacking them, in
// row order, inside the caller's read transaction.
Result<AgentHistory> merged_agent_history(sqlite::Database& db, const std::string& agent) {
  auto missing = sqlite::all_integers(db, kRowsWithoutHistory);
  if (!missing) return fail(std::move(missing.error()));
  auto covered = sqlite::prepare_bound(db, kAgentHistoryOfRows, {agent});
  if (!covered) return fail(covered.error());
  auto by_rowid = db.prepare(kRowByRowid);
  if (!by_rowid) return fail(by_rowid.error());

  AgentHistoryFold fold(agent);
  // Decodes the row `rowid` into the fold.
  auto add_decoded = [&](std::int64_t rowid) -> Status {
    if (auto s = by_rowid->reset(); !s) return s;
    if (auto s = by_rowid->bind_int64(1, rowid); !s) return s;
    auto row = by_rowid->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto text = by_rowid->column_text_view(0);
    if (!text) return fail(std::move(text.error()));
    auto rec = StoredTrace::from_json_text(*text);
    if (!rec) return fail(undecodable_row("StoredTrace", std::move(rec.error())));
    fold.add(*rec);
    return {};
  };
  auto has_covered = covered->step();
  if (!has_covered) return fail(std::move(has_covered.error()));
  std::size_t m = 0;
  while (*has_covered || m < missing->size()) {
    Status added;
    if (m < missing->size() && (!*has_covered || (*missing)[m] < covered->column_int64(0))) {
      added = add_decoded((*missing)[m++]);
    } else {
      // Facts that cannot be read (damaged, or of another layout): the row
      // itself is read.
      if (auto facts = agent_row_facts(*covered, agent)) {
        fold.add(std::move(*facts));
      } else {
        added = add_decoded(covered->column_int64(0));
      }
      has_covered = covered->step();
      if (!has_covered) return fail(std::move(has_covered.error()));
    }
    if (!added) return fail(std::move(added.error()));
  }
  return std::move(fold).finish();
}

// The agent's history from its rows of trace_history when they cover every
// row (counted in the same read transaction); none when they do not.
Result<std::optional<AgentHistory>> covered_agent_history(sqlite::Database& db,
                                                          const std::string& agent) {
  const auto counts = sqlite::first_two_integers(db, kHistoryCounts);
  if (!counts || counts->first != counts->second) return std::optional<AgentHistory>();
  auto stmt = sqlite::prepare_bound(db, kAgentHistory, {agent});
  if (!stmt) return fail(stmt.error());
  AgentHistoryFold fold(agent);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto facts = agent_row_facts(*stmt, agent);
    // Facts that cannot be read (damaged): the rows are read instead.
    if (!facts) return std::optional<AgentHistory>();
    fold.add(std::move(*facts));
  }
  return std::optional<AgentHistory>(std::move(fold).finish());
}

}  // namespace

Status save_history_row(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                        const HistoryFacts& facts) {
  const std::string bytes = history_bytes(facts);
  auto stmt = sqlite::prepare_bound(db, kSaveHistory, {});
  if (!stmt) return fail(stmt.error());
  for (const auto& b : {stmt->bind_int64(1, trace_row), stmt->bind_text(2, key),
                        stmt->bind_text(3, facts.agent), stmt->bind_blob(4, bytes)}) {
    if (!b) return b;
  }
  return stmt->run();
}

void migrate_trace_history(sqlite::Database& db) {
  if (!db.prepare(kTracesShape)) return;
  if (sqlite::first_integer(db, kHistoryObjects) == kHistoryObjectCount) return;
  // Facts kept while a trigger was missing may describe rows changed since:
  // they are all given anew.
  static_cast<void>(db.write_transaction([&]() -> Status {
    if (auto s = db.execute_batch(kTraceHistorySchema); !s) return s;
    return db.execute_batch(kClearHistory);
  }));
}

Result<AgentHistory> read_agent_history(Connection& conn, const std::string& agent) {
  sqlite::Database& db = conn.db();
  auto covered = db.read_transaction([&] { return covered_agent_history(db, agent); });
  if (!covered) return fail(std::move(covered.error()));
  if (*covered) return std::move(**covered);
  if (conn.writable()) {
    if (fill_missing_facts(db)) {
      auto again = db.read_transaction([&] { return covered_agent_history(db, agent); });
      if (!again) return fail(std::move(again.error()));
      if (*again) return std::move(**again);
    }
  } else {
    conn.hand_to_writer(
        [](sqlite::Database& writer) { static_cast<void>(fill_missing_facts(writer)); });
  }
  auto merged = db.read_transaction([&] { return merged_agent_history(db, agent); });
  // A row that does not decode ends the read; a statement that fails is
  // taken for a store without trace_history (one the migration could not
  // change), whose every row is decoded, as a whole-table read does.
  if (merged || merged.error().kind() == ErrorKind::Corruption) return merged;
  auto add = [](AgentHistoryFold& fold, StoredTrace&& row) { fold.add(row); };
  auto whole = fold_stored_rows(db, AgentHistoryFold(agent), add);
  if (!whole) return fail(std::move(whole.error()));
  return std::move(*whole).finish();
}

}  // namespace kf::store_detail
