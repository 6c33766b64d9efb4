/*
 * Wraps one SQLite connection and its prepared statements in owning C++ types that report failures
 * as Status or Result. Opening applies the process-wide settings first, then gives the handle to a
 * Database, which prepares each Statement either for one use or through its StatementCache. A
 * Statement is bound, stepped and read, and its release finalises it or hands it back to the cache
 * it came from. A cached Statement points into that cache, so it has to be gone before its
 * Database is destroyed. The free functions at the end put prepare, bind, step and read together
 * for common queries, through cached statements.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/text/unicode.h"
#include "store/wal_writes.h"

namespace kf::sqlite {
namespace {

// Copies the message, since SQLite may overwrite its own buffer at the next call on the
// connection. A null handle is what a failed open leaves when there was no memory for one.
std::string message_of(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return m != nullptr ? std::string(m) : std::string("out of memory");
}

// The failure of a call that answered `rc`: the connection's message, of the
// kind Busy when another connection's lock outlasted the busy timeout.
std::unexpected<Error> sqlite_failure(sqlite3* db, int rc) {
  Error e(message_of(db));
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) e.set_kind(ErrorKind::Busy);
  return std::unexpected<Error>(std::move(e));
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_BLOB:
      return "a blob";
    case SQLITE_NULL:
      return "null";
    default:
      return "text";
  }
}

// Whether `s` is well-formed UTF-8 (text::next_scalar's rules), skipping runs
// of ASCII eight bytes at a time: stored rows are long and mostly ASCII.
bool is_utf8(std::string_view s) {
  // The top bit of each of the eight bytes. A word that has none of them set is all ASCII,
  // whatever the byte order. For eight ASCII letters followed by a two-byte character, one word
  // moves pos to 8, and the last two bytes, too few for a word, go to next_scalar.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (s.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      pos += 8;
    }
    // The word loop can end exactly at the end, as with 16 ASCII bytes, where s[pos] would be out
    // of range.
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c;
    if (!text::next_scalar(s, pos, c)) return false;
  }
  return true;
}

}  // namespace

// The free statements of one connection by their text. A statement taken
// out is not in it; given back, it is reset and unbound first.
class StatementCache {
 public:
  StatementCache() = default;
  // A copy would finalise the same statements a second time.
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Finalises the free statements only; one still taken out belongs to its Statement.
  ~StatementCache() {
    for (auto& [sql, stmts] : free_) {
      for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    }
  }

  // Answers null when no free statement has this text, and the caller then prepares another. Two
  // uses of one text at the same time thus get separate statements, and both may come back to the
  // same list.
  sqlite3_stmt* take(std::string_view sql) {
    const auto it = free_.find(sql);
    if (it == free_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --kept_;
    return stmt;
  }

  void give_back(sqlite3_stmt* stmt) {
    // The result is ignored: it only repeats the failure of the last step, which step has already
    // reported. The reset also ends a query left halfway, so that a cached statement holds no read
    // open.
    sqlite3_reset(stmt);
    // Bindings point at the callers' bytes, which may be freed while the statement waits here.
    sqlite3_clear_bindings(stmt);
    if (kept_ >= kCachedStatements) {
      sqlite3_finalize(stmt);
      return;
    }
    const std::string_view sql = sqlite3_sql(stmt);
    auto it = free_.find(sql);
    // The key is a copy because the text from sqlite3_sql lives only as long as its statement.
    if (it == free_.end()) it = free_.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    it->second.push_back(stmt);
    ++kept_;
  }

 private:
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> free_;
  // The number of free statements over all texts together, which give_back holds to
  // kCachedStatements.
  std::size_t kept_ = 0;
};

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

// Lets go of the statement held so far before taking the other's; without the self check, a
// self-assignment would release the statement it is to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  // Makes a second release do nothing, as for a moved-from Statement, whose pointer is null too.
  stmt_ = nullptr;
}

Status Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL, not the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC makes no copy: the caller's bytes must stay alive and unchanged until the
  // statement is done with or the parameter is bound again.
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL, not the empty blob.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK) {
    return fail(message_of(db_));
  }
  return {};
}

// Bindings survive a reset. After a failed step, sqlite3_reset answers that step's error again, so
// a failure here can be the earlier one.
Status Statement::reset() {
  if (int rc = sqlite3_reset(stmt_); rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_failure(db_, rc);
}

// Steps to the end and drops the rows, so it also finishes a statement that was already stepped
// partway.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

// Makes no type check, unlike the text and blob readers: SQLite converts, so null reads as 0 and
// the text '12abc' as 12.
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

// The view points into SQLite's memory and ends with the next step, reset or release of the
// statement; column_text makes a copy that lasts.
Result<std::string_view> Statement::column_text_view(int col) const {
  // Asked before the value is read, since reading as text can convert it and the stored type would
  // be lost.
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) {
    return fail("column " + std::to_string(col) + " holds " +
                std::string(storage_class_name(type)) + ", not text");
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return fail(message_of(db_));
  // The length is asked after sqlite3_column_text, so it counts the UTF-8 bytes of that text, and
  // embedded zero bytes are kept.
  std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_utf8(text)) {
    return fail("column " + std::to_string(col) + " holds text that is not valid UTF-8");
  }
  return text;
}

Result<std::string_view> Statement::column_blob_view(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_BLOB) {
    return fail("column " + std::to_string(col) + " holds " +
                std::string(storage_class_name(type)) + ", not a blob");
  }
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  // An empty blob reads as a null pointer with length 0, which is no failure; null with a length
  // is one. The view has the same short life as that of column_text_view.
  if (p == nullptr && n != 0) return fail(message_of(db_));
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::string> Statement::column_text(int col) const {
  auto text = column_text_view(col);
  if (!text) return fail(std::move(text.error()));
  return std::string(*text);
}

bool statement_journals_in_one_block() {
  // Before SQLite starts: it takes no configuration once it runs.
  static const bool configured =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalBytes) == SQLITE_OK;
  return configured;
}

Result<Database> Database::open_with_name(const std::string& name, bool in_memory, bool read_only,
                                          int busy_timeout_ms) {
  // Both settings come before sqlite3_open_v2, which starts SQLite. Their answers are dropped: the
  // database opens without them too.
  static_cast<void>(statement_journals_in_one_block());
  static_cast<void>(gather_wal_writes());
  sqlite3* db = nullptr;
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the close, since a failed open usually still leaves a handle that
    // holds it and has to be closed.
    auto f = sqlite_failure(db, rc);
    sqlite3_close(db);
    return f;
  }
  // From here the handle has an owner, so the failure return below closes it.
  Database out(db, in_memory);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return fail(message_of(db));
  // Memory mapping only changes how pages are read, so a refusal does not fail the open.
  static_cast<void>(out.set_mmap_size(kMmapBytes));
  return out;
}

Result<Database> Database::open(const std::string& path) {
  return open_with_name(path, false, false, kBusyTimeoutMs);
}

Result<Database> Database::open_read_only(const std::string& path, int busy_timeout_ms) {
  return open_with_name(path, false, true, busy_timeout_ms);
}

Result<Database> Database::open_in_memory() {
  return open_with_name(":memory:", true, false, kBusyTimeoutMs);
}

Database::Database(sqlite3* db, bool in_memory) : db_(db), in_memory_(in_memory) {}

// Statements and the WAL hook hold raw pointers to the cache and to the hook's function. Both live
// on the heap and only their owners move, so those pointers stay good.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      in_memory_(other.in_memory_),
      cache_(std::move(other.cache_)),
      wal_hook_(std::move(other.wal_hook_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The same order as in the destructor: cached statements first, then the connection they
    // belong to.
    cache_.reset();
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    in_memory_ = other.in_memory_;
    cache_ = std::move(other.cache_);
    wal_hook_ = std::move(other.wal_hook_);
  }
  return *this;
}

// The cached statements are finalised first: a connection with statements
// left does not close.
Database::~Database() {
  cache_.reset();
  sqlite3_close(db_);
}

// Runs the statements one after another, each prepared from where the last one's text ended. The
// first failure stops the batch; what ran before it is not undone here.
Status Database::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
    // A blank or comment-only remainder prepares to no statement.
    if (raw == nullptr) break;
    Statement stmt(db_, raw);
    if (auto s = stmt.run(); !s) return s;
    p = tail;
  }
  return {};
}

// Answers the journal mode now in force, which need not be WAL: an in-memory database answers
// "memory". The caller has to compare the text, as a refusal is not a failure.
Result<std::string> Database::use_wal() {
  auto stmt = prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::string();
  return stmt->column_text(0);
}

Status Database::set_mmap_size(std::int64_t bytes) {
  auto stmt = prepare("PRAGMA mmap_size=" + std::to_string(bytes));
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->run();
}

// Compiles only the first statement of the text and ignores the rest. The result has no cache and
// is finalised on release.
Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  if (raw == nullptr) return fail("empty statement");
  return Statement(db_, raw);
}

// Counts from the opening of the connection, so the changes of one piece of work are the
// difference of two readings.
std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Database::on_wal_commit(std::function<void(int frames)> hook) {
  wal_hook_ = std::make_unique<std::function<void(int)>>(std::move(hook));
  // A connection has one WAL hook, and SQLite's automatic checkpoint uses that same place. Setting
  // this one turns the automatic checkpoint off, and setting wal_autocheckpoint later would
  // replace this hook.
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3*, const char*, int frames) {
        (*static_cast<std::function<void(int)>*>(arg))(frames);
        // Any other answer would be reported as an error of the statement that committed, though
        // its commit stands.
        return SQLITE_OK;
      },
      wal_hook_.get());
}

Status Database::checkpoint_passive() {
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return {};
}

Result<Statement> Database::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_.get());
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  if (raw == nullptr) return fail("empty statement");
  return Statement(db_, raw, cache_.get());
}

// Binds the texts in order from ?1, so {a, b} become ?1 and ?2. They are not copied: their bytes
// must outlive the stepping of the returned statement.
Result<Statement> prepare_bound(Database& db, std::string_view sql,
                                std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return stmt;
  int index = 1;
  for (auto p : params) {
    if (auto s = stmt->bind_text(index++, p); !s) return fail(s.error());
  }
  return stmt;
}

Status execute_bound(Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
  auto stmt = prepare_bound(db, sql, params);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

Status execute_write(Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
  return db.write_transaction([&] { return execute_bound(db, sql, params); });
}

Result<std::int64_t> run_returning_integer(Database& db, std::string_view sql,
                                           std::initializer_list<std::string_view> params) {
  auto stmt = prepare_bound(db, sql, params);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("the statement answered no row");
  // Read before the run below, which steps past this row.
  const std::int64_t value = stmt->column_int64(0);
  // Outside a transaction the change commits when the statement finishes, so a failure to commit
  // shows up here. Further rows are dropped.
  if (auto done = stmt->run(); !done) return fail(done.error());
  return value;
}

namespace {

// The first column of every row `sql` answers, in order, each read with
// `read(const Statement&)`, which answers a Result.
template <class T, class Read>
Result<std::vector<T>> all_first_columns(Database& db, std::string_view sql, Read read) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    // The value must own its data, as the next step ends any view into the row; hence column_text
    // in all_texts.
    Result<T> value = read(*stmt);
    if (!value) return fail(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

}  // namespace

Result<std::vector<std::string>> all_texts(Database& db, std::string_view sql) {
  return all_first_columns<std::string>(db, sql,
                                        [](const Statement& s) { return s.column_text(0); });
}

Result<std::vector<std::int64_t>> all_integers(Database& db, std::string_view sql) {
  return all_first_columns<std::int64_t>(
      db, sql, [](const Statement& s) -> Result<std::int64_t> { return s.column_int64(0); });
}

// No row answers an empty optional, while a first row holding null or another type than text is a
// failure.
Result<std::optional<std::string>> first_text(Database& db, std::string_view sql,
                                              std::string_view key) {
  auto stmt = prepare_bound(db, sql, {key});
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::int64_t> first_integer(Database& db, std::string_view sql) {
  auto stmt = db.prepare_cached(sql);
  // A failed prepare or step looks the same as no row here; callers that must tell them apart need
  // a Result-returning function.
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  return stmt->column_int64(0);
}

std::optional<std::pair<std::int64_t, std::int64_t>> first_two_integers(Database& db,
                                                                        std::string_view sql) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  return std::pair{stmt->column_int64(0), stmt->column_int64(1)};
}

std::string Database::last_error() const { return message_of(db_); }

}  // namespace kf::sqlite
