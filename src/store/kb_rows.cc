/*
 * Stores knowledge-base entries and answers match and listing reads, where possible without
 * decoding every entry's JSON. kb_keys is a side table derived from kb_entries: it holds the
 * fields a match needs and whether a row's text can be copied out unchanged. Triggers drop a row's
 * keys when its entry changes; save_kb_row, the migration or a later read puts them back. A read
 * first asks kb_keys_ready, checks coverage again inside its own read transaction, and decodes the
 * entries when the keys cannot answer.
 */
#include "store/kb_rows.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "store/kb_match.h"
#include "store/stored_rows.h"
#include "store/trace_store.h"

namespace kf {

// The triggers match on id as well as rowid, and an update checks the old and new values of both.
// Missing keys only cost decoding, while stale ones could give wrong matches.
const std::string_view kKbKeysSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS kb_keys (\n"
    "        kb_row          INTEGER PRIMARY KEY,\n"
    "        id              TEXT NOT NULL UNIQUE,\n"
    "        agent           TEXT NOT NULL,\n"
    "        source_trace_id TEXT NOT NULL,\n"
    "        task_hint       TEXT NOT NULL,\n"
    "        canonical       INTEGER NOT NULL\n"
    "    );\n"
    "    CREATE INDEX IF NOT EXISTS kb_keys_by_agent ON kb_keys (agent, kb_row);\n"
    "    CREATE TRIGGER IF NOT EXISTS kb_keys_after_insert AFTER INSERT ON kb_entries BEGIN\n"
    "        DELETE FROM kb_keys WHERE id = new.id OR kb_row = new.rowid;\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS kb_keys_after_update AFTER UPDATE ON kb_entries BEGIN\n"
    "        DELETE FROM kb_keys WHERE id IN (old.id, new.id) OR kb_row IN (old.rowid, "
    "new.rowid);\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS kb_keys_after_delete AFTER DELETE ON kb_entries BEGIN\n"
    "        DELETE FROM kb_keys WHERE id = old.id OR kb_row = old.rowid;\n"
    "    END;\n";

}  // namespace kf

namespace kf::store_detail {
namespace {

constexpr std::string_view kKbObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('kb_keys', 'kb_keys_by_agent', "
    "'kb_keys_after_insert', 'kb_keys_after_update', 'kb_keys_after_delete')";
constexpr std::int64_t kKbObjectCount = 5;
// Only prepared, never stepped: preparing fails when the table or one of these columns is absent.
constexpr std::string_view kKbShape = "SELECT rowid, id, data FROM kb_entries LIMIT 0";
constexpr std::string_view kClearKbKeys = "DELETE FROM kb_keys;";
// Answers the row's rowid, which its keys are stored under.
constexpr std::string_view kSaveKbEntryRow =
    "INSERT INTO kb_entries (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = "
    "excluded.data RETURNING rowid";
constexpr std::string_view kSaveKbKeys =
    "INSERT OR REPLACE INTO kb_keys (kb_row, id, agent, source_trace_id, task_hint, canonical) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kKbCounts =
    "SELECT (SELECT count(*) FROM kb_entries), (SELECT count(*) FROM kb_keys)";
constexpr std::string_view kKbRowsWithoutKeys =
    "SELECT rowid, id, data FROM kb_entries WHERE rowid NOT IN (SELECT kb_row FROM kb_keys) "
    "ORDER BY rowid";
constexpr std::string_view kKbOrphanKeys =
    "DELETE FROM kb_keys WHERE kb_row NOT IN (SELECT rowid FROM kb_entries)";
constexpr std::string_view kKbCandidates =
    "SELECT kb_row, source_trace_id, task_hint FROM kb_keys WHERE agent = ?1 ORDER BY kb_row";
constexpr std::string_view kKbEntryAt = "SELECT data FROM kb_entries WHERE rowid = ?1";
constexpr std::string_view kKbAllEntries = "SELECT data FROM kb_entries";
// Limit and offset are bound as text and cast by SQLite, which clamps values too large for a
// signed 64-bit integer: 18446744073709551615 becomes 9223372036854775807, not a negative number.
constexpr std::string_view kKbListingSlice =
    "SELECT e.data, k.canonical FROM kb_entries e JOIN kb_keys k ON k.kb_row = e.rowid "
    "ORDER BY e.rowid LIMIT CAST(?1 AS INTEGER) OFFSET CAST(?2 AS INTEGER)";
constexpr std::string_view kKbEntryCount = "SELECT count(*) FROM kb_entries";
constexpr std::string_view kKbListing =
    "SELECT e.data, k.canonical FROM kb_entries e JOIN kb_keys k ON k.kb_row = e.rowid "
    "ORDER BY e.rowid";

Status save_kb_keys(sqlite::Database& db, std::int64_t kb_row, const KgpEntry& entry,
                    bool canonical) {
  auto stmt = sqlite::prepare_bound(db, kSaveKbKeys, {});
  if (!stmt) return fail(stmt.error());
  for (const auto& b :
       {stmt->bind_int64(1, kb_row), stmt->bind_text(2, entry.kb_id),
        stmt->bind_text(3, entry.agent_name), stmt->bind_text(4, entry.source_trace_id),
        stmt->bind_text(5, entry.task_hint), stmt->bind_int64(6, canonical ? 1 : 0)}) {
    if (!b) return b;
  }
  return stmt->run();
}

// Whether kb_keys holds the keys of every row, counted in the caller's
// transaction.
bool kb_keys_cover(sqlite::Database& db) {
  // Equal counts stand for coverage on the basis that each key row has its entry, which the
  // triggers and kKbOrphanKeys maintain: 5 entries and 4 key rows mean one entry lacks its keys.
  // Counts that cannot be read give false.
  const auto counts = sqlite::first_two_integers(db, kKbCounts);
  return counts && counts->first == counts->second;
}

// Gives the keys of each row without them, in one write transaction; true
// when every row has them afterwards (a row that does not decode keeps
// lacking them).
bool fill_missing_kb_keys(sqlite::Database& db) {
  bool complete = true;
  const Status written = db.write_transaction([&]() -> Status {
    struct Missing {
      std::int64_t rowid;
      std::optional<KgpEntry> entry;
      bool canonical = false;
    };
    // Rows are gathered first and written after the inner block has ended the SELECT, because that
    // query reads kb_keys itself and inserting there while it steps could change which rows it
    // returns.
    std::vector<Missing> missing;
    {
      auto stmt = db.prepare(kKbRowsWithoutKeys);
      if (!stmt) return fail(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        Missing m{stmt->column_int64(0), std::nullopt};
        auto id = stmt->column_text_view(1);
        auto text = stmt->column_text_view(2);
        if (id && text) {
          // The id inside the JSON must equal the id column: keys are stored under entry.kb_id,
          // while the triggers look them up by the column's value. A row where they differ is left
          // without keys.
          if (auto entry = KgpEntry::from_json_text(*text); entry && entry->kb_id == *id) {
            std::string again;
            entry->write_json(again);
            // Canonical means that writing the decoded entry again gives the very same bytes;
            // extra spaces or another key order make it false, and the listing then rewrites the
            // row.
            m.canonical = again == *text;
            m.entry = std::move(*entry);
          }
        }
        complete = complete && m.entry.has_value();
        if (m.entry) missing.push_back(std::move(m));
      }
    }
    for (const Missing& m : missing) {
      if (auto s = save_kb_keys(db, m.rowid, *m.entry, m.canonical); !s) return s;
    }
    return db.execute_batch(kKbOrphanKeys);
  });
  return written && complete;
}

// Whether the reads may use kb_keys: filled first when the connection may
// write (a reading one hands the filling to the writer).
bool kb_keys_ready(Connection& conn) {
  if (kb_keys_cover(conn.db())) return true;
  if (!conn.writable()) {
    // The call answers false even after handing the work over, so the current read decodes the
    // entries.
    conn.hand_to_writer(
        [](sqlite::Database& writer) { static_cast<void>(fill_missing_kb_keys(writer)); });
    return false;
  }
  return fill_missing_kb_keys(conn.db());
}

// Every entry, decoded in row order.
Result<std::vector<KgpEntry>> decoded_kb_entries(sqlite::Database& db) {
  auto texts = sqlite::all_texts(db, kKbAllEntries);
  if (!texts) return fail(std::move(texts.error()));
  return decode_all<KgpEntry>(std::move(*texts), "KgpEntry");
}

// The match from the keys of the agent's rows, when they cover every row;
// none when they do not.
Result<std::optional<std::optional<KbMatch>>> keyed_kb_match(sqlite::Database& db,
                                                             const std::string& agent,
                                                             KbMatchSearch& search) {
  using Out = std::optional<std::optional<KbMatch>>;
  // Two levels of optional keep two outcomes apart: an empty outer value means the keys cannot
  // answer and the caller must decode, an empty inner one means there is no match. Coverage is
  // counted again because an entry may have changed since kb_keys_ready.
  if (!kb_keys_cover(db)) return Out();
  auto stmt = sqlite::prepare_bound(db, kKbCandidates, {agent});
  if (!stmt) return fail(stmt.error());
  std::optional<std::int64_t> best_row;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto source = stmt->column_text_view(1);
    auto hint = stmt->column_text_view(2);
    if (!source || !hint) return Out();
    // Each accepted offer replaces the one before, so the last accepted row is the best, and only
    // its JSON is decoded below.
    if (search.offer(*source, *hint)) best_row = stmt->column_int64(0);
  }
  if (!best_row) return Out(std::optional<KbMatch>());
  auto at = db.prepare(kKbEntryAt);
  if (!at) return fail(at.error());
  if (auto s = at->bind_int64(1, *best_row); !s) return fail(std::move(s.error()));
  auto found = at->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return Out();
  auto text = at->column_text_view(0);
  if (!text) return fail(std::move(text.error()));
  auto entry = KgpEntry::from_json_text(*text);
  if (!entry) return fail(undecodable_row("KgpEntry", std::move(entry.error())));
  return Out(std::optional<KbMatch>(KbMatch{std::move(*entry), *search.best()}));
}

}  // namespace

// `exact` must mean that `text` is what write_json gives for the entry, because the row is then
// marked canonical and listings copy its text unchanged. The upsert has to come before the keys:
// it yields their rowid, and its triggers delete the keys held for this id, which would remove any
// saved earlier.
Status save_kb_row(sqlite::Database& db, const KgpEntry& entry, std::string_view text, bool exact) {
  auto rowid = sqlite::run_returning_integer(db, kSaveKbEntryRow, {entry.kb_id, text});
  if (!rowid) return fail(std::move(rowid.error()));
  // Without its keys the row is read by decoding, as every row once was.
  if (exact) static_cast<void>(save_kb_keys(db, *rowid, entry, true));
  return {};
}

void migrate_kb_keys(sqlite::Database& db) {
  if (!db.prepare(kKbShape)) return;
  // One missing object is enough to throw all keys away, because keys kept while a trigger was
  // absent may describe entries changed since. Creating and clearing share one transaction, so new
  // triggers are not left beside old keys.
  if (sqlite::first_integer(db, kKbObjects) != kKbObjectCount) {
    const Status made = db.write_transaction([&]() -> Status {
      if (auto s = db.execute_batch(kKbKeysSchema); !s) return s;
      return db.execute_batch(kClearKbKeys);
    });
    if (!made) return;
  }
  // Reached also when no object was missing, to fill gaps left earlier; an empty kb_entries counts
  // 0 and 0 and needs no filling.
  if (!kb_keys_cover(db)) static_cast<void>(fill_missing_kb_keys(db));
}

Result<std::optional<KbMatch>> stored_kb_match(Connection& conn, const std::string& trace_id,
                                               const std::string& agent, std::string query,
                                               SimilarityFn similarity) {
  sqlite::Database& db = conn.db();
  if (kb_keys_ready(conn)) {
    // Query and similarity are copied because the decoding path below may still need them. That
    // path also starts a fresh search, as this one may hold a best score from a key scan that was
    // given up.
    KbMatchSearch search(trace_id, query, similarity);
    auto keyed = db.read_transaction([&] { return keyed_kb_match(db, agent, search); });
    if (!keyed) return fail(std::move(keyed.error()));
    if (*keyed) return std::move(**keyed);
  }
  auto entries = decoded_kb_entries(db);
  if (!entries) return fail(std::move(entries.error()));
  std::optional<KbMatch> best;
  KbMatchSearch search(trace_id, std::move(query), std::move(similarity));
  for (KgpEntry& entry : *entries) {
    if (entry.agent_name != agent) continue;
    if (search.offer(entry.source_trace_id, entry.task_hint)) {
      best = KbMatch{std::move(entry), *search.best()};
    }
  }
  return best;
}

namespace {

// The entries of `slice` (every entry without one) as kb_list_json and
// kb_page_json give them, with the number of entries of the whole store.
Result<KbPage> kb_entries_json(Connection& conn, std::optional<KbSlice> slice) {
  sqlite::Database& db = conn.db();
  KbPage page;
  std::string& out = page.json;
  if (kb_keys_ready(conn)) {
    const std::string limit = slice ? std::to_string(slice->limit) : std::string();
    const std::string offset = slice ? std::to_string(slice->offset) : std::string();
    auto listed = db.read_transaction([&]() -> Result<std::optional<KbPage>> {
      using Out = std::optional<KbPage>;
      // Checked in the same transaction as the listing, because the join with kb_keys would
      // silently leave out an entry without keys.
      if (!kb_keys_cover(db)) return Out();
      const auto total = sqlite::first_integer(db, kKbEntryCount);
      if (!total) return fail(Error("count kb_entries"));
      page.total = static_cast<std::uint64_t>(*total);
      auto stmt = slice ? sqlite::prepare_bound(db, kKbListingSlice, {limit, offset})
                        : db.prepare(kKbListing);
      if (!stmt) return fail(stmt.error());
      out.push_back('[');
      bool first = true;
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto text = stmt->column_text_view(0);
        if (!text) return fail(text.error());
        if (!first) out.push_back(',');
        first = false;
        // A canonical text is already what write_json would give, so it is copied; others are
        // decoded and rewritten, which keeps the array compact whatever form a row was stored in.
        if (stmt->column_int64(1) != 0) {
          out.append(*text);
          continue;
        }
        auto entry = KgpEntry::from_json_text(*text);
        if (!entry) return fail(undecodable_row("KgpEntry", std::move(entry.error())));
        entry->write_json(out);
      }
      out.push_back(']');
      return Out(std::move(page));
    });
    if (!listed) return fail(std::move(listed.error()));
    if (*listed) return std::move(**listed);
    out.clear();
  }
  auto entries = decoded_kb_entries(db);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<KgpEntry>& all = *entries;
  page.total = all.size();
  if (slice) {
    // The limit is compared with what remains after the offset, so offset + limit cannot overflow.
    // With 10 entries, offset 8 and limit 5 select 8 up to 10; offset 20 selects 10 up to 10, an
    // empty array. The total was taken before this cut and still counts the whole store.
    const std::size_t from = std::min<std::uint64_t>(slice->offset, all.size());
    const std::size_t to = from + std::min<std::uint64_t>(slice->limit, all.size() - from);
    all = std::vector<KgpEntry>(std::make_move_iterator(all.begin() + from),
                                std::make_move_iterator(all.begin() + to));
  }
  json::Codec<std::vector<KgpEntry>>::write(json::Out{out}, all);
  return page;
}

}  // namespace

Result<std::string> kb_list_json(Connection& conn) {
  auto listed = kb_entries_json(conn, std::nullopt);
  if (!listed) return fail(std::move(listed.error()));
  return std::move(listed->json);
}

Result<KbPage> kb_page_json(Connection& conn, KbSlice slice) {
  return kb_entries_json(conn, slice);
}

}  // namespace kf::store_detail
