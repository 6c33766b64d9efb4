#include "store/span_rows.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ingest/otlp_stored_trace.h"
#include "store/connection.h"
#include "store/part_codec.h"
#include "store/row_facts.h"
#include "store/stored_rows.h"

namespace kf {

// The parts are keyed on (trace_id, span_id) without rowids: held once, a
// trace's together, where a table of rowids kept an index of the key beside
// them (a quarter as many pages again, whose edges each commit wrote).
const std::string_view kSpanPartsSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS otlp_span_parts (\n"
    "        trace_id    TEXT NOT NULL,\n"
    "        span_id     TEXT NOT NULL,\n"
    "        seq         INTEGER NOT NULL,\n"
    "        data        TEXT NOT NULL,\n"
    "        step_parent TEXT,\n"
    "        PRIMARY KEY (trace_id, span_id)\n"
    "    ) WITHOUT ROWID;\n"
    "    CREATE TABLE IF NOT EXISTS otlp_receipts (\n"
    "        name TEXT PRIMARY KEY\n"
    "    );\n"
    "    CREATE TABLE IF NOT EXISTS otlp_traces (\n"
    "        trace_id     TEXT PRIMARY KEY,\n"
    "        next_seq     INTEGER NOT NULL,\n"
    "        unplain      INTEGER NOT NULL,\n"
    "        kept_steps   INTEGER NOT NULL,\n"
    "        open_agents  TEXT NOT NULL,\n"
    "        stale_source TEXT,\n"
    "        stale_at     TEXT,\n"
    "        trace_row    INTEGER\n"
    "    );\n";

namespace {

std::mutex g_assembly_mu;
SpanTraceAssembly g_assembly;

SpanTraceAssembly current_assembly() {
  std::lock_guard lock(g_assembly_mu);
  if (g_assembly) return g_assembly;
  return assemble_stored_otlp_trace;
}

}  // namespace

void set_span_trace_assembly(SpanTraceAssembly assembly) {
  std::lock_guard lock(g_assembly_mu);
  g_assembly = std::move(assembly);
}

void pack_span_parts(SpanTraceWrite& write) {
  if (write.parts_packed) return;
  for (SpanPartText& part : write.parts) part = packed_span_part(part);
  write.parts_packed = true;
}

SpanPartText packed_span_part(const SpanPartText& part) {
  SpanPartText out;
  out.span_id = part.span_id;
  out.data = store_detail::pack_part_text(part.data);
  out.plain = part.plain;
  out.keeps_step = part.keeps_step;
  out.agent_wrapper = part.agent_wrapper;
  out.step_parent = part.step_parent;
  out.root = part.root;
  out.resource_name_at = part.resource_name_at;
  out.resource_name_bytes = part.resource_name_bytes;
  return out;
}

}  // namespace kf

namespace kf::store_detail {
namespace {

constexpr std::string_view kSpanTraceState =
    "SELECT next_seq, unplain, kept_steps, open_agents FROM otlp_traces WHERE trace_id = ?1";
// Whether a stored part of the trace other than ?2 has ?2 as its parent and
// gives a step: its step_parent, or, for a part an earlier version stored as
// text (without one), its text's parent and "step".
constexpr std::string_view kStepChildStored =
    "SELECT EXISTS (SELECT 1 FROM otlp_span_parts WHERE trace_id = ?1 AND span_id <> ?2 "
    "AND (step_parent = ?2 OR (typeof(data) = 'text' AND step_parent IS NULL "
    "AND json_extract(data, '$.parent_span_id') = ?2 AND json_type(data, '$.step') IS NOT NULL)))";
// The column that parts stored by an earlier version lack.
constexpr std::string_view kSpanPartsHaveStepParent =
    "SELECT count(*) FROM pragma_table_info('otlp_span_parts') WHERE name = 'step_parent'";
constexpr std::string_view kAddStepParent =
    "ALTER TABLE otlp_span_parts ADD COLUMN step_parent TEXT";
// Parts an earlier version kept in a table of rowids, beside an index on
// their key: moved into the table keyed on it, which holds them once.
constexpr std::string_view kSpanPartsBesideTheirKey =
    "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_otlp_span_parts_1'";
constexpr std::string_view kSetSpanPartsAside =
    "ALTER TABLE otlp_span_parts RENAME TO otlp_span_parts_by_rowid";
constexpr std::string_view kKeySpanParts =
    "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data, step_parent) "
    "SELECT trace_id, span_id, seq, data, step_parent FROM otlp_span_parts_by_rowid;"
    "DROP TABLE otlp_span_parts_by_rowid;";
// The column that otlp_traces rows an earlier version wrote lack, and the
// index on the lagging rows, keyed on it since rowids are reserved (an
// earlier version keyed it on trace_id, which no read looks up by).
constexpr std::string_view kSpanTracesHaveTraceRow =
    "SELECT count(*) FROM pragma_table_info('otlp_traces') WHERE name = 'trace_row'";
constexpr std::string_view kAddTraceRow = "ALTER TABLE otlp_traces ADD COLUMN trace_row INTEGER";
constexpr std::string_view kLaggingIndexMade =
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'otlp_traces_lagging'";
constexpr std::string_view kLaggingIndex =
    "DROP INDEX IF EXISTS otlp_traces_stale;"
    "CREATE INDEX IF NOT EXISTS otlp_traces_lagging ON otlp_traces (trace_row)"
    " WHERE stale_source IS NOT NULL;";
// The parts of a trace written before otlp_traces was kept.
constexpr std::string_view kEarlierSpanParts =
    "SELECT count(*), COALESCE(MAX(seq), 0) FROM otlp_span_parts WHERE trace_id = ?1";
constexpr std::string_view kStoredSpanParts =
    "SELECT span_id, data, seq FROM otlp_span_parts WHERE trace_id = ?1";
// Without RETURNING: its result rows go through a table of their own, and a
// statement left before them ends with a savepoint release whose cost grows
// with all the request has changed so far. A repeated span id changes
// nothing here (no row counted) and is replaced by kReplaceSpanPart.
constexpr std::string_view kInsertSpanPart =
    "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data, step_parent) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(trace_id, span_id) DO NOTHING";
constexpr std::string_view kReplaceSpanPart =
    "UPDATE otlp_span_parts SET data = ?3, step_parent = ?4 WHERE trace_id = ?1 AND span_id = ?2";
constexpr std::string_view kSaveFirstState =
    "INSERT INTO otlp_traces (trace_id, next_seq, unplain, kept_steps, open_agents) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(trace_id) DO UPDATE SET next_seq = excluded.next_seq, "
    "unplain = excluded.unplain, kept_steps = excluded.kept_steps, "
    "open_agents = excluded.open_agents, stale_source = NULL, stale_at = NULL, "
    "trace_row = NULL";
// ?8 is the rowid reserved for the row (reserve_trace_row) at the first
// write, whose row waits; a later write keeps the one reserved.
constexpr std::string_view kSaveLaggingState =
    "INSERT INTO otlp_traces (trace_id, next_seq, unplain, kept_steps, open_agents, "
    "stale_source, stale_at, trace_row) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(trace_id) DO UPDATE SET next_seq = excluded.next_seq, "
    "unplain = excluded.unplain, kept_steps = excluded.kept_steps, "
    "open_agents = excluded.open_agents, "
    "stale_source = excluded.stale_source, stale_at = excluded.stale_at";
constexpr std::string_view kAnyLagging =
    "SELECT EXISTS (SELECT 1 FROM otlp_traces WHERE stale_source IS NOT NULL)";
// In the order of the rowids reserved for them, those without one first.
constexpr std::string_view kLaggingRows =
    "SELECT trace_id, stale_source, stale_at FROM otlp_traces WHERE stale_source IS NOT NULL "
    "ORDER BY trace_row";
// Lagging rows are caught up this many a transaction, each in a savepoint.
constexpr std::size_t kCatchUpRowsPerCommit = 256;
constexpr std::string_view kCatchUpSavepoint = "SAVEPOINT catch_up_row";
constexpr std::string_view kCatchUpRelease = "RELEASE catch_up_row";
constexpr std::string_view kCatchUpRollback = "ROLLBACK TO catch_up_row; RELEASE catch_up_row";
constexpr std::string_view kSaveReceipt =
    "INSERT INTO otlp_receipts (name) VALUES (?1) ON CONFLICT(name) DO NOTHING";

thread_local bool t_lagging_written = false;

// What the writes keep of one trace.
struct SpanTraceState {
  std::int64_t next_seq = 1;
  // Parts that are not plain, and replaced parts (whose earlier marks are
  // not kept): while above 0 the trace is assembled to be told of.
  std::int64_t unplain = 0;
  // Parts whose step stays (counted only while no part was replaced).
  std::int64_t kept_steps = 0;
  // The agent wrappers that no span stored gives a step under yet.
  std::vector<std::string> open_agents;
};

// The open agents as stored: each id as its length in decimal, ":", the id.
std::string encode_open_agents(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += std::to_string(id.size()) + ":" + id;
  return out;
}

// Their reading; none for a text that is not of that form.
std::optional<std::vector<std::string>> decode_open_agents(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t n = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    if (n > text.size()) return std::nullopt;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The state of `trace_id`, or none when no part of it is stored. Parts
// stored before the state was kept count as not plain.
Result<std::optional<SpanTraceState>> span_trace_state(sqlite::Database& db,
                                                       std::string_view trace_id) {
  {
    auto stmt = sqlite::prepare_bound(db, kSpanTraceState, {trace_id});
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      SpanTraceState state{stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2), {}};
      auto open = stmt->column_text_view(3);
      auto ids = open ? decode_open_agents(*open) : std::nullopt;
      // Open agents that do not read count as parts that are not plain.
      if (ids) {
        state.open_agents = std::move(*ids);
      } else {
        ++state.unplain;
      }
      return state;
    }
  }
  auto stmt = sqlite::prepare_bound(db, kEarlierSpanParts, {trace_id});
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->column_int64(0) == 0) return std::optional<SpanTraceState>();
  return SpanTraceState{stmt->column_int64(1) + 1, stmt->column_int64(0), 0, {}};
}

// The stored parts of `trace_id`, in seq order. Read in the order of the
// key and put in seq order here: an ORDER BY copied every part's text into
// SQLite's sorter and out again (a long trace's parts are megabytes).
Result<std::vector<SpanPartText>> stored_span_parts(sqlite::Database& db,
                                                    std::string_view trace_id) {
  auto stmt = sqlite::prepare_bound(db, kStoredSpanParts, {trace_id});
  if (!stmt) return fail(stmt.error());
  std::vector<SpanPartText> out;
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto span_id = stmt->column_text(0);
    if (!span_id) return fail(span_id.error());
    // Packed, or a text an earlier version stored.
    auto packed = stmt->column_blob_view(1);
    auto data = packed ? unpack_part_text(*packed) : stmt->column_text(1);
    if (!data) {
      return fail(Error::with_cause(
          "stored span " + *span_id + " of trace " + std::string(trace_id) + " does not read",
          std::move(data.error())));
    }
    order.emplace_back(stmt->column_int64(2), out.size());
    out.push_back(SpanPartText{std::move(*span_id), std::move(*data)});
  }
  if (std::ranges::is_sorted(order)) return out;
  std::ranges::sort(order);
  std::vector<SpanPartText> sorted;
  sorted.reserve(out.size());
  for (const auto& [seq, at] : order) sorted.push_back(std::move(out[at]));
  return sorted;
}

// The writes of one group commit to be told of their trace at its end, by
// trace id.
thread_local std::map<std::string, std::vector<std::function<void(const Trace*)>>, std::less<>>
    t_to_tell;

// Tells the writes of `trace_id` of the trace all its stored parts give
// now: without assembling it while every part is plain and one keeps its
// step.
Status tell_of_trace(sqlite::Database& db, const std::string& trace_id,
                     const std::vector<std::function<void(const Trace*)>>& told,
                     const std::string& source) {
  auto state = span_trace_state(db, trace_id);
  if (!state) return fail(std::move(state.error()));
  const auto tell = [&](const Trace* trace) {
    for (const auto& t : told) {
      if (t) t(trace);
    }
  };
  if (!*state ||
      ((*state)->unplain == 0 && (*state)->kept_steps > 0 && (*state)->open_agents.empty())) {
    tell(nullptr);
    return {};
  }
  auto parts = stored_span_parts(db, trace_id);
  if (!parts) return fail(std::move(parts.error()));
  auto trace = current_assembly()(trace_id, std::move(*parts), source);
  if (!trace) return fail(std::move(trace.error()));
  tell(&*trace);
  return {};
}

// Leaves the telling of `w` to the end of the group commit, once for all the
// group's writes of its trace; outside a group it is done now.
Status tell_at_group_end(sqlite::Database& db, SpanTraceWrite& w) {
  auto it = t_to_tell.find(w.trace_id);
  if (it != t_to_tell.end()) {
    it->second.push_back(std::move(w.told));
    return {};
  }
  std::vector<std::function<void(const Trace*)>> told;
  told.push_back(std::move(w.told));
  const bool deferred =
      defer_to_group_end(db, [&db, trace_id = w.trace_id, source = w.source](bool committing) {
        auto node = t_to_tell.extract(trace_id);
        if (!committing || node.empty()) return Status{};
        return tell_of_trace(db, trace_id, node.mapped(), source);
      });
  if (!deferred) return tell_of_trace(db, w.trace_id, told, w.source);
  t_to_tell.emplace(w.trace_id, std::move(told));
  return {};
}

// Counts a part new to its trace into the trace's state: an agent wrapper
// stays open until a span stored under it (in this write, or before it)
// gives a step, and such a span closes the wrapper that is its parent.
Status count_new_part(sqlite::Database& db, const SpanTraceWrite& w, const SpanPartText& part,
                      SpanTraceState& state) {
  if (part.keeps_step) ++state.kept_steps;
  if (!part.step_parent.empty() && part.step_parent != part.span_id) {
    std::erase(state.open_agents, part.step_parent);
  }
  if (part.plain) return {};
  if (!part.agent_wrapper) {
    ++state.unplain;
    return {};
  }
  const bool child_here = std::ranges::any_of(w.parts, [&](const SpanPartText& p) {
    return p.step_parent == part.span_id && p.span_id != part.span_id;
  });
  if (child_here) return {};
  auto stmt = sqlite::prepare_bound(db, kStepChildStored, {w.trace_id, part.span_id});
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->column_int64(0) == 0) state.open_agents.push_back(part.span_id);
  return {};
}

// Binds a part's data to ?`index` as stored (packed as a BLOB, or the text
// the packing kept) and its step_parent to the next, NULL when it has none.
Status bind_part_fields(sqlite::Statement& stmt, int index, const SpanPartText& part) {
  auto data = is_packed_part(part.data) ? stmt.bind_blob(index, part.data)
                                        : stmt.bind_text(index, part.data);
  if (!data) return data;
  return part.step_parent.empty() ? stmt.bind_null(index + 1)
                                  : stmt.bind_text(index + 1, part.step_parent);
}

// Stores `part` (packed) in place of the stored part of its span id, which
// keeps its seq.
Status replace_span_part(sqlite::Database& db, const std::string& trace_id,
                         const SpanPartText& part) {
  auto stmt = db.prepare_cached(kReplaceSpanPart);
  if (!stmt) return fail(stmt.error());
  for (auto s : {stmt->bind_text(1, trace_id), stmt->bind_text(2, part.span_id),
                 bind_part_fields(*stmt, 3, part)}) {
    if (!s) return s;
  }
  return stmt->run();
}

// One write of save_span_traces: the parts, then the trace's state; a first
// write's row is written as given, any later one marks the row lagging
// (`tells` collects those, for the request to hand over once all its
// statements have run).
Status write_span_trace(sqlite::Database& db, sqlite::Statement& insert_part, SpanTraceWrite& w,
                        std::vector<SpanTraceWrite*>& tells) {
  auto known = span_trace_state(db, w.trace_id);
  if (!known) return fail(std::move(known.error()));
  const bool first = !*known;
  SpanTraceState state = known->value_or(SpanTraceState{});

  // A first write whose row waits leaves it lagging, as a later write does,
  // but tells the request of its own trace, as a first write does.
  const bool row_now = first && !w.row_waits;
  if (row_now) {
    // A first text's facts come from the caller (or, without them, from the
    // next read: decoding the text here would hold up the requests sharing
    // the commit).
    auto rowid = upsert_trace_row(db, w.trace_id, w.row_if_first);
    if (!rowid) return fail(std::move(rowid.error()));
    if (w.facts_if_first) {
      static_cast<void>(save_row_facts(db, *rowid, w.trace_id, *w.facts_if_first));
    }
  }

  for (const auto& part : w.parts) {
    if (auto s = insert_part.reset(); !s) return s;
    for (auto s :
         {insert_part.bind_text(1, w.trace_id), insert_part.bind_text(2, part.span_id),
          insert_part.bind_int64(3, state.next_seq), bind_part_fields(insert_part, 4, part)}) {
      if (!s) return s;
    }
    const std::int64_t before = db.total_changes();
    if (auto s = insert_part.run(); !s) return s;
    // Each part takes the next seq, used or not: the seqs of a trace's new
    // span ids keep their arrival order, with gaps where a span came again.
    ++state.next_seq;
    if (db.total_changes() != before) {
      if (auto s = count_new_part(db, w, part, state); !s) return s;
      continue;
    }
    // A span id stored before keeps its seq; its earlier marks are not kept,
    // so the trace is assembled to be told of from now on.
    if (auto s = replace_span_part(db, w.trace_id, part); !s) return s;
    ++state.unplain;
  }

  const std::string next_seq = std::to_string(state.next_seq);
  const std::string unplain = std::to_string(state.unplain);
  const std::string kept = std::to_string(state.kept_steps);
  const std::string open = encode_open_agents(state.open_agents);
  if (row_now) {
    return sqlite::execute_bound(db, kSaveFirstState, {w.trace_id, next_seq, unplain, kept, open});
  }
  // A row that waits keeps, from now on, the place of a trace that came now.
  std::optional<std::int64_t> reserved;
  if (first) {
    auto r = reserve_trace_row(db, w.trace_id);
    if (!r) return fail(std::move(r.error()));
    reserved = *r;
  }
  const std::string now = now_rfc3339();
  auto save = sqlite::prepare_bound(db, kSaveLaggingState,
                                    {w.trace_id, next_seq, unplain, kept, open, w.source, now});
  if (!save) return fail(save.error());
  if (auto s = reserved ? save->bind_int64(8, *reserved) : save->bind_null(8); !s) return s;
  if (auto s = save->run(); !s) return s;
  t_lagging_written = true;
  if (!first) tells.push_back(&w);
  return {};
}

// The reply text of `stored` (when given), written on a thread of its own
// from construction; take() waits for it. Where no thread can be had, take()
// writes it. Joined on destruction, so `stored` outlives the writing.
class ReplyBeside {
 public:
  explicit ReplyBeside(const StoredTrace* stored) : stored_(stored) {
    if (stored_ == nullptr) return;
    try {
      thread_ = std::jthread([this] {
        try {
          stored_->write_json(text_);
          done_ = true;
        } catch (...) {
          text_.clear();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  ReplyBeside(const ReplyBeside&) = delete;
  ReplyBeside& operator=(const ReplyBeside&) = delete;

  std::string take() {
    if (thread_.joinable()) thread_.join();
    if (!done_) {
      text_.clear();
      stored_->write_json(text_);
    }
    return std::move(text_);
  }

 private:
  const StoredTrace* stored_;
  std::string text_;
  bool done_ = false;
  std::jthread thread_;
};

// Writes the row of `trace_id` from its parts, as stored at `stored_at`,
// with its facts, and ends its lag. The row's text as a read answers it
// (the record whole in the metadata, not beside the trace) goes to
// `written` (when given) if the row's text reads back as the row, as soon as
// it is made: before the row is stored.
Status catch_up_row(sqlite::Database& db, const SpanTraceAssembly& assembly,
                    const std::string& trace_id, const std::string& source,
                    const std::string& stored_at,
                    const std::function<void(std::string)>* written) {
  auto parts = stored_span_parts(db, trace_id);
  if (!parts) return fail(std::move(parts.error()));
  auto trace = assembly(trace_id, std::move(*parts), source);
  if (!trace) return fail(std::move(trace.error()));
  const StoredTrace stored{stored_at, std::move(*trace), std::nullopt};
  // The reply is written on a thread of its own while this one writes the
  // row and stores it: for a long trace each is a pass over all its steps.
  ReplyBeside reply(written != nullptr ? &stored : nullptr);
  PreparedRow row = prepare_stored_row(stored);
  if (written != nullptr && row.facts) (*written)(reply.take());
  auto rowid = upsert_trace_row(db, trace_id, row.text);
  if (!rowid) return fail(std::move(rowid.error()));
  if (row.facts) static_cast<void>(save_row_facts(db, *rowid, trace_id, *row.facts));
  return sqlite::execute_bound(db, kRowCaughtUp, {trace_id});
}

}  // namespace

Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt) {
  for (auto& w : writes) pack_span_parts(w);
  std::vector<SpanTraceWrite*> tells;
  {
    auto insert_part = db.prepare_cached(kInsertSpanPart);
    if (!insert_part) return fail(insert_part.error());
    for (auto& w : writes) {
      if (auto s = write_span_trace(db, *insert_part, w, tells); !s) return s;
    }
  }
  if (!receipt.empty()) {
    if (auto s = sqlite::execute_bound(db, kSaveReceipt, {receipt}); !s) return s;
  }
  // Handed over only now: a request that failed leaves nothing to tell.
  for (SpanTraceWrite* w : tells) {
    if (auto s = tell_at_group_end(db, *w); !s) return s;
  }
  return {};
}

void migrate_span_parts(sqlite::Database& db) {
  if (sqlite::first_integer(db, kSpanPartsHaveStepParent).value_or(1) == 0) {
    static_cast<void>(db.execute_batch(kAddStepParent));
  }
  if (sqlite::first_integer(db, kSpanPartsBesideTheirKey).value_or(0) != 0) {
    static_cast<void>(db.write_transaction([&]() -> Status {
      if (auto s = db.execute_batch(kSetSpanPartsAside); !s) return s;
      if (auto s = db.execute_batch(kSpanPartsSchema); !s) return s;
      return db.execute_batch(kKeySpanParts);
    }));
  }
  if (sqlite::first_integer(db, kLaggingIndexMade).value_or(1) != 0) return;
  static_cast<void>(db.write_transaction([&]() -> Status {
    if (sqlite::first_integer(db, kSpanTracesHaveTraceRow).value_or(1) == 0) {
      if (auto s = db.execute_batch(kAddTraceRow); !s) return s;
    }
    return db.execute_batch(kLaggingIndex);
  }));
}

bool rows_lag_parts(sqlite::Database& db) {
  return sqlite::first_integer(db, kAnyLagging).value_or(0) != 0;
}

bool lagging_rows_written() { return t_lagging_written; }

Status catch_up_rows(sqlite::Database& db, CaughtUpText* wanted,
                     const std::function<void()>* release) {
  const SpanTraceAssembly assembly = current_assembly();
  struct Lagging {
    std::string trace_id, source, stored_at;
  };
  std::vector<Lagging> rows;
  {
    auto stmt = db.prepare_cached(kLaggingRows);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->column_text(0);
      auto source = stmt->column_text(1);
      auto at = stmt->column_text(2);
      if (!id || !source || !at) continue;
      rows.push_back({std::move(*id), std::move(*source), std::move(*at)});
    }
  }
  // The wanted row's text goes to the reader as soon as it is made, and the
  // reader is let go: the row is stored and committed while it answers.
  // Neither is touched again.
  const std::function<void(std::string)> deliver = [&wanted, release](std::string text) {
    wanted->text = std::move(text);
    wanted = nullptr;
    if (release != nullptr) (*release)();
  };
  // Many rows a transaction: a commit of its own for each row wrote the
  // pages of every table and index it touched again, several times the row.
  for (std::size_t at = 0; at < rows.size(); at += kCatchUpRowsPerCommit) {
    const std::size_t end = std::min(rows.size(), at + kCatchUpRowsPerCommit);
    auto committed = db.write_transaction([&]() -> Status {
      for (std::size_t i = at; i < end; ++i) {
        const Lagging& r = rows[i];
        const std::function<void(std::string)>* text =
            wanted != nullptr && r.trace_id == wanted->trace_id ? &deliver : nullptr;
        // A row whose parts do not assemble keeps lagging; the others go on.
        if (auto s = db.execute_batch(kCatchUpSavepoint); !s) return s;
        if (catch_up_row(db, assembly, r.trace_id, r.source, r.stored_at, text)) {
          if (auto s = db.execute_batch(kCatchUpRelease); !s) return s;
          continue;
        }
        if (auto s = db.execute_batch(kCatchUpRollback); !s) return s;
      }
      return {};
    });
    if (!committed) return committed;
  }
  t_lagging_written = false;
  return {};
}

void bring_rows_up_to_date(Connection& conn, CaughtUpText* wanted) {
  sqlite::Database& db = conn.db();
  if (!rows_lag_parts(db)) return;
  if (conn.writable()) {
    static_cast<void>(catch_up_rows(db, wanted));
    return;
  }
  // The reader waits for the writer, until it has its row's text or the
  // work has ended: `wanted` outlives the work's use of it.
  conn.run_on_writer([wanted](sqlite::Database& writer, const std::function<void()>& release) {
    static_cast<void>(catch_up_rows(writer, wanted, &release));
  });
}

}  // namespace kf::store_detail
