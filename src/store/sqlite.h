// A thin owner of the SQLite C API: a database connection and its prepared
// statements as move-only values that close and finalise themselves.
// Failures carry SQLite's own message for the connection ("no such table:
// traces", "file is not a database"), of the kind ErrorKind::Busy when
// another connection's lock outlasted the busy timeout; callers add their
// context.
//
// Values reach statements only through bound parameters; statement texts are
// constants of the code that prepares them. The statements of the helpers by
// text (prepare_bound and those below it) are prepared once per connection:
// a statement given back returns, reset and unbound, to its connection's
// cache for the next use of the same text.
// Thread-safety: connections are opened without SQLite's mutex, so a
// Database and every Statement prepared on it belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kf::sqlite {

class Database;
class StatementCache;

// One prepared statement; finalised when it goes out of scope.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `text` to the positional parameter ?`index` (1-based) as TEXT.
  // SQLite reads the text in place, without a copy of its own (a stored row
  // may be tens of megabytes): it must stay valid and unchanged until the
  // statement is finalised, reset or bound again. Fails with the database's
  // message.
  Status bind_text(int index, std::string_view text);
  // Binds `value` to ?`index` (1-based) as INTEGER. Fails with the
  // database's message.
  Status bind_int64(int index, std::int64_t value);
  // Binds `bytes` to ?`index` (1-based) as a BLOB, read in place as
  // bind_text's text is. Fails with the database's message.
  Status bind_blob(int index, std::string_view bytes);
  // Binds NULL to ?`index` (1-based). Fails with the database's message.
  Status bind_null(int index);

  // Rewinds the statement so it can run again; its bindings stay until bound
  // anew. Fails with the database's message when the last step failed.
  Status reset();

  // Runs the statement one step: true when a row is ready, false when it has
  // run to completion. Fails with the database's message.
  Result<bool> step();

  // Runs the statement to completion, ignoring any rows.
  Status run();

  // The value of column `col` (0-based) of the current row as a 64-bit
  // integer, converted by SQLite's rules when stored otherwise.
  std::int64_t column_int64(int col) const;

  // The value of column `col` (0-based) of the current row as text. Fails
  // when the value is not stored as TEXT ("column 0 holds an integer, not
  // text") or is not valid UTF-8.
  Result<std::string> column_text(int col) const;
  // column_text without the copy: the view lives until the next step, reset
  // or finalisation of the statement.
  Result<std::string_view> column_text_view(int col) const;
  // The bytes of column `col` (0-based) of the current row, which must be
  // stored as a BLOB ("column 1 holds text, not a blob"); the view lives as
  // column_text_view's does.
  Result<std::string_view> column_blob_view(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr)
      : db_(db), stmt_(stmt), cache_(cache) {}
  // Finalises the statement, or hands it back to the cache it came from.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
};

// One connection, opened read-write and create, with URI file names and
// without SQLite's mutex, with the busy timeout below set before any
// statement runs; closed when it goes out of scope (its statements must be
// gone by then).
class Database {
 public:
  // The file at `path`, created when missing. SQLite opens files lazily: a
  // file that is not a database opens and fails at its first statement.
  // Fails with the database's message ("unable to open database file").
  static Result<Database> open(const std::string& path);
  // The existing file at `path` for reading only, waiting up to
  // `busy_timeout_ms` for another connection's lock. Under write-ahead
  // logging it reads beside the writer without waiting for it.
  static Result<Database> open_read_only(const std::string& path, int busy_timeout_ms);
  // A new, private, empty in-memory database.
  static Result<Database> open_in_memory();

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs each statement of `sql` in turn, stopping at the first that fails;
  // each commits by itself. For fixed texts without parameters (the schema).
  Status execute_batch(std::string_view sql);

  // Runs `work` inside a BEGIN IMMEDIATE transaction: the write lock is
  // taken first, waiting under the busy timeout, so a writer never holds a
  // read snapshot that another writer has made stale (SQLite answers that
  // case "database is locked" at once, without waiting). Commits when `work`
  // succeeds; rolls back on any failure, the commit's own included.
  template <class Work>
  Status write_transaction(Work&& work) {
    if (auto s = execute_batch("BEGIN IMMEDIATE"); !s) return s;
    Status s = work();
    if (s) s = execute_batch("COMMIT");
    if (!s) static_cast<void>(execute_batch("ROLLBACK"));
    return s;
  }

  // Runs `work` inside one read transaction (BEGIN ... COMMIT), so that the
  // statements it runs see one state of the database; answers what `work`
  // answers, or the failure of BEGIN.
  template <class Work>
  auto read_transaction(Work&& work) -> decltype(work()) {
    if (auto s = execute_batch("BEGIN"); !s) return std::unexpected<Error>(std::move(s.error()));
    auto out = work();
    static_cast<void>(execute_batch("COMMIT"));
    return out;
  }

  // Switches a file database to write-ahead logging, so that readers and the
  // one writer no longer block each other. Answers the journal mode now in
  // force ("wal", or the old mode where the file system refuses WAL); fails
  // with the database's message (a file that is not a database, a lock held
  // past the busy timeout).
  Result<std::string> use_wal();

  // Prepares the one statement in `sql`. Fails with the database's message.
  Result<Statement> prepare(std::string_view sql);
  // The same statement from this connection's cache when one of that text is
  // there and free, else newly prepared; once given back (the Statement goes
  // out of scope) it is reset, unbound and kept for the next call. `sql`
  // must be a constant text: the cache keeps at most kCachedStatements.
  Result<Statement> prepare_cached(std::string_view sql);

  // Sets how much of a file database is read through a memory map (0: none,
  // every page is read into the page cache instead); a change takes effect
  // at the next read, and dropping the map gives its pages back. Opens set
  // kMmapBytes. Fails with the database's message.
  Status set_mmap_size(std::int64_t bytes);

  // Whether this is a private in-memory database.
  bool in_memory() const { return in_memory_; }

  // SQLite's message for the connection's last failure.
  std::string last_error() const;

  // The rows this connection has inserted, changed or deleted since it
  // opened (SQLite's total_changes()).
  std::int64_t total_changes() const;
  // The rowid of the last row inserted (SQLite's last_insert_rowid()).
  std::int64_t last_insert_rowid() const;

  // Replaces the automatic checkpoint of a write-ahead log: `hook` is
  // called after each commit of this connection with the frames the log
  // then holds, on the committing thread (never on a database without the
  // log).
  void on_wal_commit(std::function<void(int frames)> hook);
  // A passive checkpoint of the write-ahead log: copies into the database
  // what it can without waiting for another connection. Fails with the
  // database's message (SQLITE_BUSY while another checkpoint runs).
  Status checkpoint_passive();

 private:
  Database(sqlite3* db, bool in_memory);
  static Result<Database> open_with_name(const std::string& name, bool in_memory, bool read_only,
                                         int busy_timeout_ms);

  sqlite3* db_ = nullptr;
  bool in_memory_ = false;
  std::unique_ptr<StatementCache> cache_;
  // Where SQLite's hook finds on_wal_commit's function, moves and all.
  std::unique_ptr<std::function<void(int)>> wal_hook_;
};

// The most statements one connection's cache keeps.
inline constexpr std::size_t kCachedStatements = 64;

// The busy timeout of every connection: a locked database is retried this
// long before a statement fails. Long enough that many audits writing into
// one store at once (CI jobs sharing a home folder) queue rather than fail.
inline constexpr int kBusyTimeoutMs = 30000;

// The busy timeout of the connections that only read: a read that finds the
// database locked past it fails (ErrorKind::Busy) rather than wait without
// bound; under write-ahead logging only a connection that holds the file
// exclusively can make it wait.
inline constexpr int kReadBusyTimeoutMs = 5000;

// The memory map of every connection: full reads walk every row's overflow
// pages, and reading them through a map saves a system call per page. A
// build without memory maps ignores it.
inline constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;

// The journal of a statement or savepoint (the pages it changed, kept to
// undo it) is held in memory in one block of this size, and only a larger
// one goes to a temporary file. SQLite's own memory journal is a list of
// 1 KiB pieces, which it walks from the start whenever a statement inside a
// savepoint ends: the grouped writes, each request in a savepoint of its
// own, spent a sixth of their time there. serve keeps the block under the
// allocator's mapping threshold (platform::map_blocks_from), so it is cut
// from the heap rather than mapped and unmapped for every request.
inline constexpr int kStatementJournalBytes = 3 << 20;

// Whether the journals are kept so (set once, before the first connection
// opens; false when SQLite was started before that). A connection that
// writes in savepoints otherwise keeps them in memory with temp_store=MEMORY.
bool statement_journals_in_one_block();

// --- statements by their text -----------------------------------------------
// The statement `sql` (from the connection's cache) with each of `params`
// bound as text to ?1, ?2, ... in order. The statement reads the texts in
// place: they must outlive it.
Result<Statement> prepare_bound(Database& db, std::string_view sql,
                                std::initializer_list<std::string_view> params);
// Runs `sql` with `params` bound to completion, ignoring any rows.
Status execute_bound(Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params);
// The same in a BEGIN IMMEDIATE transaction of its own.
Status execute_write(Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params);
// Runs `sql` (one row answered, as by RETURNING) with `params` bound as
// text, and answers column 0 of that row as an integer.
Result<std::int64_t> run_returning_integer(Database& db, std::string_view sql,
                                           std::initializer_list<std::string_view> params);
// Column 0 of every row as text; the first value that is not text fails it.
Result<std::vector<std::string>> all_texts(Database& db, std::string_view sql);
// Column 0 of every row as an integer.
Result<std::vector<std::int64_t>> all_integers(Database& db, std::string_view sql);
// Column 0 of the first row of `sql` with `key` bound to ?1; none without a
// row.
Result<std::optional<std::string>> first_text(Database& db, std::string_view sql,
                                              std::string_view key);
// Column 0 (and 1) of the first row of `sql` as integers; none when it fails
// or gives no row.
std::optional<std::int64_t> first_integer(Database& db, std::string_view sql);
std::optional<std::pair<std::int64_t, std::int64_t>> first_two_integers(Database& db,
                                                                        std::string_view sql);

}  // namespace kf::sqlite
