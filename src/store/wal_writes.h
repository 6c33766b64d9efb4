// The writes of SQLite's write-ahead logs, gathered. SQLite writes each frame
// of a commit as two writes, its header and its page: a commit of thirty
// pages was sixty system calls, most of the writer's time for a commit that
// is not flushed. The process's default file system for SQLite
// (gather_wal_writes) passes every call on to the one it replaces and keeps
// the writes to a log that follow one another in a buffer, written as one
// write when the write that ends a commit's last frame is made, before any
// other call on the file (a read, a flush, a size, a lock, a close), when a
// write does not follow the buffer or would overfill it: a write elsewhere
// in the log (its header, a frame written again) is made at once. SQLite
// tells readers of a commit only once its last frame is written, so that no
// reader is told of frames not yet in the file, and a commit whose write
// returned is in the file as it would be without the buffer. What the
// buffer holds when the connection lets go of the log's write lock or of
// its database's lock, or closes the log, did not commit, and is dropped
// unwritten: another connection may write frames at its place next. Once a
// write of gathered bytes fails, every later write, flush and read of the
// log fails with it until the transaction has ended, so that nothing
// commits without them. Logs on a file system that
// may overwrite the rest of a sector, where SQLite writes more after a
// commit's last frame, and logs whose database was not opened here, are
// written as they come.
// Thread-safety: gather_wal_writes may be called from any thread; a file
// belongs to its connection's thread, as SQLite's own do.
#pragma once

#include <cstddef>

namespace kf::sqlite {

// The bytes a log's buffer holds at most before it is written.
inline constexpr std::size_t kWalWriteBufferBytes = std::size_t{2} << 20;

// Makes the gathering file system SQLite's default, over the default it
// finds, once in the process; before SQLite opens a database, and after
// any sqlite3_config (it starts SQLite). Whether it is in place.
bool gather_wal_writes();

}  // namespace kf::sqlite
