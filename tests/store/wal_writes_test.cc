// The gathered writes of the write-ahead log: a commit's frames reach the
// file in a few writes, and every commit is in the file when its call
// returns: another connection reads it, and a copy of the files taken then
// (what a process killed at that moment leaves) recovers it, through
// rollbacks, transactions larger than the buffer and a log started again
// from its beginning.
#include "store/wal_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kf::sqlite {
namespace {

// Counts the writes of SQLite's own file system while installed; while
// `g_refuse` is set, each writes nothing, as on a full disk.
std::atomic<int> g_writes{0};
std::atomic<bool> g_refuse{false};
sqlite3_syscall_ptr g_pwrite = nullptr;

ssize_t counted_pwrite(int fd, const void* data, size_t n, off_t at) {
  ++g_writes;
  if (g_refuse) return 0;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_pwrite)(fd, data, n,
                                                                                 at);
}

class CountedWrites {
 public:
  CountedWrites() {
    unix_ = sqlite3_vfs_find("unix");
    // The build's positioned write: pwrite64 where SQLite was built for it.
    for (const char* name : {"pwrite64", "pwrite"}) {
      g_pwrite = unix_->xGetSystemCall(unix_, name);
      if (g_pwrite == nullptr) continue;
      name_ = name;
      installed_ = unix_->xSetSystemCall(unix_, name, reinterpret_cast<sqlite3_syscall_ptr>(
                                                          counted_pwrite)) == SQLITE_OK;
      break;
    }
  }
  ~CountedWrites() {
    if (installed_) unix_->xSetSystemCall(unix_, name_, g_pwrite);
  }
  bool installed() const { return installed_; }

 private:
  sqlite3_vfs* unix_ = nullptr;
  const char* name_ = nullptr;
  bool installed_ = false;
};

std::int64_t rows(Database& db) { return first_integer(db, "SELECT count(*) FROM t").value_or(-1); }

// Opens a copy of `path` and its log as they are now, as a process that
// starts after this one was killed finds them.
std::int64_t rows_in_copy(const std::string& path, const std::string& copy) {
  namespace fs = std::filesystem;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  fs::copy_file(path + "-wal", copy + "-wal", fs::copy_options::overwrite_existing);
  fs::remove(copy + "-shm");
  auto db = Database::open(copy);
  EXPECT_TRUE(db) << db.error().chained();
  return db ? rows(*db) : -1;
}

TEST(WalWrites, EachCommitIsInTheFileWhenItsCallReturns) {
  test::TempDir dir;
  const std::string path = dir.file("log.db");
  auto writer = Database::open(path);
  ASSERT_TRUE(writer) << writer.error().chained();
  ASSERT_TRUE(gather_wal_writes());
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                    "PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)"));
  auto reader = Database::open(path);
  ASSERT_TRUE(reader) << reader.error().chained();

  // Rows of the given size in one transaction, committed or rolled back.
  std::int64_t expected = 0;
  auto transaction = [&](int count, std::size_t bytes, bool commit) {
    ASSERT_TRUE(writer->execute_batch("BEGIN"));
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(execute_bound(*writer, "INSERT INTO t (v) VALUES (?1)",
                                {std::string(bytes, static_cast<char>('a' + i % 26))}));
    }
    ASSERT_TRUE(writer->execute_batch(commit ? "COMMIT" : "ROLLBACK"));
    if (commit) expected += count;
  };

  {
    // Sixty rows of 1 KiB, about twenty pages: each a frame of two writes
    // without the gathering.
    CountedWrites counted;
    ASSERT_TRUE(counted.installed());
    g_writes = 0;
    transaction(60, 1024, true);
    EXPECT_LE(g_writes.load(), 4) << "the frames of a commit, gathered";
  }
  EXPECT_EQ(rows(*reader), expected);

  struct Case {
    const char* what;
    int count;
    std::size_t bytes;
    bool commit;
  };
  const Case cases[] = {
      {"one small row", 1, 10, true},
      {"rolled back", 30, 2000, false},
      {"after a rollback", 5, 100, true},
      {"larger than the buffer", 3, kWalWriteBufferBytes, true},
      {"a row of many overflow pages", 1, 300 * 1024, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transaction(c.count, c.bytes, c.commit);
    EXPECT_EQ(rows(*reader), expected);
    EXPECT_EQ(rows_in_copy(path, dir.file("copy" + std::to_string(n++) + ".db")), expected);
  }

  // The log checkpointed whole and started again from its beginning, over
  // the frames of before.
  ASSERT_TRUE(writer->execute_batch("PRAGMA wal_checkpoint(RESTART)"));
  for (int round = 0; round < 3; ++round) {
    transaction(20, 500, true);
    EXPECT_EQ(rows(*reader), expected);
    EXPECT_EQ(rows_in_copy(path, dir.file("restart" + std::to_string(round) + ".db")), expected);
  }
}

// A commit whose last frame's header still fits in the buffer and whose page
// does not: the page is written before the commit returns. Rows of about a
// page each take a transaction's frames across the buffer's bound.
TEST(WalWrites, ACommitAtTheBuffersBoundIsWrittenWhole) {
  test::TempDir dir;
  const std::string path = dir.file("bound.db");
  auto writer = Database::open(path);
  ASSERT_TRUE(writer) << writer.error().chained();
  ASSERT_TRUE(writer->execute_batch("PRAGMA page_size=4096; PRAGMA journal_mode=WAL;"
                                    "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)"));
  auto reader = Database::open(path);
  ASSERT_TRUE(reader) << reader.error().chained();
  constexpr std::uintmax_t kFrame = 24 + 4096;
  constexpr std::size_t kRows = kWalWriteBufferBytes / kFrame;
  std::int64_t expected = 0;
  for (std::size_t count = kRows - 12; count <= kRows + 8; ++count) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(writer->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); BEGIN"));
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(execute_bound(*writer, "INSERT INTO t (v) VALUES (?1)", {std::string(3900, 'x')}));
    }
    ASSERT_TRUE(writer->execute_batch("COMMIT"));
    expected += static_cast<std::int64_t>(count);
    // The log holds its header and whole frames only.
    EXPECT_EQ((std::filesystem::file_size(path + "-wal") - 32) % kFrame, 0u);
    EXPECT_EQ(rows(*reader), expected);
  }
  EXPECT_EQ(all_texts(*reader, "PRAGMA integrity_check").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ok"});
}

// The frames a rolled-back transaction left in its log's buffer are never
// written: another connection may have committed frames at their place
// since.
TEST(WalWrites, ARolledBackTransactionsFramesAreNotWrittenLater) {
  test::TempDir dir;
  const std::string path = dir.file("two.db");
  auto a = Database::open(path);
  ASSERT_TRUE(a) << a.error().chained();
  ASSERT_TRUE(a->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                               "PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)"));
  auto b = Database::open(path);
  ASSERT_TRUE(b) << b.error().chained();
  // A small cache: the transaction's pages go to the log before its end.
  ASSERT_TRUE(a->execute_batch("PRAGMA cache_size=10; PRAGMA wal_checkpoint(TRUNCATE); BEGIN"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(execute_bound(*a, "INSERT INTO t (v) VALUES (?1)", {std::string(1000, 'a')}));
  }
  ASSERT_TRUE(a->execute_batch("ROLLBACK"));
  ASSERT_TRUE(b->execute_batch("BEGIN"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(execute_bound(*b, "INSERT INTO t (v) VALUES (?1)", {std::string(1000, 'b')}));
  }
  ASSERT_TRUE(b->execute_batch("COMMIT"));
  EXPECT_EQ(rows(*a), 100);
  auto c = Database::open(path);
  ASSERT_TRUE(c) << c.error().chained();
  EXPECT_EQ(rows(*c), 100);
  EXPECT_EQ(all_texts(*c, "PRAGMA integrity_check").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ok"});
}

std::vector<std::string> integrity(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().chained();
  if (!db) return {};
  return all_texts(*db, "PRAGMA integrity_check").value_or(std::vector<std::string>{"(failed)"});
}

// A transaction whose gathered frames could not be written does not commit
// without them, and frames left gathered in exclusive locking mode are not
// written once another connection may write: the database stays whole.
TEST(WalWrites, WritesThatFailOrOutliveTheirTransactionLeaveTheDatabaseWhole) {
  test::TempDir dir;
  {
    SCOPED_TRACE("a write of the gathered frames fails");
    const std::string path = dir.file("full.db");
    auto a = Database::open(path);
    ASSERT_TRUE(a) << a.error().chained();
    ASSERT_TRUE(a->execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);"
        "CREATE TABLE u (id INTEGER PRIMARY KEY, v BLOB UNIQUE);"
        "PRAGMA cache_size=10; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 200) INSERT INTO t SELECT i, randomblob(3000) FROM n"));
    {
      CountedWrites refused;
      ASSERT_TRUE(refused.installed());
      g_refuse = true;
      // Reads the pages spilled to the log, whose gathered frames then fail
      // to be written: the statement fails, the transaction stays open.
      EXPECT_FALSE(a->execute_batch("INSERT INTO u SELECT id, v FROM t WHERE id <= 100"));
      g_refuse = false;
    }
    if (!a->execute_batch("COMMIT")) static_cast<void>(a->execute_batch("ROLLBACK"));
    EXPECT_EQ(integrity(path), std::vector<std::string>{"ok"});
    auto c = Database::open(path);
    ASSERT_TRUE(c);
    const std::int64_t n = rows(*c);
    EXPECT_TRUE(n == 0 || n == 200) << n;
  }
  {
    SCOPED_TRACE("frames gathered in exclusive locking mode");
    const std::string path = dir.file("exclusive.db");
    auto a = Database::open(path);
    ASSERT_TRUE(a) << a.error().chained();
    ASSERT_TRUE(a->execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB); PRAGMA wal_checkpoint(TRUNCATE);"
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=10; BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO t (v) SELECT randomblob(3500) FROM n; ROLLBACK;"
        "PRAGMA locking_mode=NORMAL; PRAGMA cache_size=2000"));
    EXPECT_EQ(rows(*a), 0);  // lets go of the exclusive lock
    auto b = Database::open(path);
    ASSERT_TRUE(b) << b.error().chained();
    ASSERT_TRUE(b->execute_batch(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
        " INSERT INTO t (v) SELECT randomblob(3500) FROM n; COMMIT"));
    EXPECT_EQ(rows(*a), 100);
    EXPECT_EQ(integrity(path), std::vector<std::string>{"ok"});
  }
}

}  // namespace
}  // namespace kf::sqlite
