// Files and directories of the local file system, on POSIX calls. Every file
// the program writes goes through write_file_atomic, so a failed write never
// leaves a half-written target. Failures carry the system's reason text
// ("No such file or directory"); the atomic writes name their target in
// front of it ("Cannot write {path}: ..."), so every command that writes a
// file names the one that failed; for the other functions callers add the
// path and their context. The "_at" variants act on an entry of a directory
// held open as a descriptor, for callers that must not resolve the
// directory's path again (the agent integration's scope root).
// Thread-safety: every function may be called from any thread; concurrent
// atomic writes of one target each use their own temporary file and the last
// rename wins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kf::platform {

// What a path names, seen without following a final symbolic link.
enum class FileKind { regular, directory, symlink, other, missing };

// What a function does when the path itself is a symbolic link.
enum class FinalLink {
  // Acts on the link's destination; the link stays a link.
  follow,
  // Refuses with "Too many levels of symbolic links" (O_NOFOLLOW) and
  // touches nothing.
  refuse,
};

// The whole content of the file at `path` as bytes (symbolic links followed).
// Fails with the reason text when the file cannot be opened or read
// (missing, no permission, a directory).
Result<std::string> read_file(const std::string& path);

// read_file of at most `limit` bytes: a regular file larger than that is
// refused before anything is read, any other file (a pipe, a device, a file
// still growing) is read until it ends or holds more than `limit` bytes.
// With FinalLink::refuse a `path` that is itself a symbolic link fails at the
// open (O_NOFOLLOW). Fails as read_file does, or with "file is larger than
// the {limit} input limit" (format_byte_size).
Result<std::string> read_file(const std::string& path, std::uint64_t limit,
                              FinalLink link = FinalLink::follow);

// The largest input file a command reads: a larger one is refused before it
// is read, and a stream (a FIFO, /dev/zero) is read no further, so no input
// can exhaust the memory.
inline constexpr std::uint64_t kInputFileLimit = std::uint64_t{1} << 30;

// The whole file as text, at most kInputFileLimit bytes. Fails with the
// system's reason text, with "file is larger than the 1 GiB input limit", or
// with "stream did not contain valid UTF-8" for bytes that are not UTF-8
// (a message that says to decompress it for gzip data); callers add the
// context that names the file.
Result<std::string> read_utf8_file(const std::string& path);

// The whole file as bytes, at most kInputFileLimit bytes; fails as
// read_utf8_file does, without the UTF-8 check.
Result<std::string> read_input_file(const std::string& path);

// The rest of the open file `fd` as bytes, under `limit` as read_file has
// it. The descriptor stays open.
Result<std::string> read_fd(int fd, std::uint64_t limit = UINT64_MAX);

// A byte count in the largest binary unit that divides it: "1 GiB",
// "1536 KiB", "100 bytes".
std::string format_byte_size(std::uint64_t bytes);

// Replaces the file at `path` with `bytes`: writes a uniquely named temporary
// sibling in the same directory, flushes it to disk, renames it over the
// target and flushes the directory. On a failure before the rename the
// temporary file is removed and the target is left as it was. A failure to
// flush the directory after the rename is still reported, although the
// target then already holds the new bytes. A target that is a symbolic link
// is replaced by a regular file; the link's destination is not touched. A
// regular file that is replaced keeps its permission bits; a new file gets
// 0666 less the umask. Fails with "Cannot write {path}" over the reason text.
Status write_file_atomic(const std::string& path, std::string_view bytes);

// write_file_atomic of the bytes `write_body` writes to the temporary file's
// descriptor (write_all, in as many pieces as it likes), so that a large
// text need not be held whole. A failure it returns abandons the write as
// any other does: the target is left as it was. Fails as write_file_atomic.
Status write_file_atomic_streamed(const std::string& path,
                                  const std::function<Status(int fd)>& write_body);

// write_file_atomic of the entry `name` (a plain name) of the directory open
// as `dir_fd` (O_PATH will do): the temporary is created, renamed and the
// directory flushed through that descriptor, so the write lands in that
// directory whatever becomes of the path that led to it. A file the write
// creates gets `new_file_mode` less the umask (a replaced one keeps its
// bits). Fails with "Cannot write {shown}" over the reason text.
Status write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                            const std::string& shown, unsigned new_file_mode = 0666);

// Copies the bytes of the file at `from` (following links) to `to` through
// write_file_atomic. The copy takes `from`'s permission bits, so the backup
// of a file its owner made private is private too. Fails with read_file's
// reason text when `from` cannot be read, else as write_file_atomic fails.
Status copy_file_atomic(const std::string& from, const std::string& to);

// copy_file_atomic between two entries of the directory open as `dir_fd`;
// a link at `from` is refused (O_NOFOLLOW). `shown` names `to` in errors.
Status copy_file_atomic_at(int dir_fd, const std::string& from, const std::string& to,
                           const std::string& shown);

// Appends `bytes` to the end of the file at `path`, creating it (mode 0666
// less the umask) when missing; the bytes already there are never rewritten.
// The bytes go out in one write(2) on a descriptor opened with O_APPEND, so
// concurrent appenders never interleave inside one append as long as the
// system writes it whole; should it write only part, the rest follows at once.
// The file is flushed to disk before it is closed. Fails with the reason text
// (a missing directory, a directory at `path`, no permission, a refused
// link); a failure after the open may leave part of `bytes` appended.
Status append_file(const std::string& path, std::string_view bytes, FinalLink link);

// append_file of the entry `name` of the directory open as `dir_fd`, a
// link at `name` refused.
Status append_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// Writes all of `bytes` to descriptor `fd`, going on after interrupted and
// short writes. Fails with the reason text of the first failed write(2).
Status write_all(int fd, std::string_view bytes);

// Flushes directory `dir` to disk, so that the entries a rename or mkdir
// made in it survive a power failure. With FinalLink::refuse a `dir` that
// is a symbolic link fails (O_NOFOLLOW). File systems that cannot sync a
// directory (EINVAL) count as done. Fails with the reason text of the open
// or of fsync(2).
Status sync_dir(const std::string& dir, FinalLink link = FinalLink::follow);

// Closes a file descriptor on scope exit unless closed or released before;
// a move hands the descriptor over.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& other) noexcept : fd_(other.release()) {}
  FdGuard& operator=(FdGuard&& other) noexcept;
  ~FdGuard();
  int get() const { return fd_; }
  // The descriptor, no longer closed here.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close(2)'s result, since a failed close can mean
  // lost data after a write.
  int close_now();

 private:
  int fd_;
};

// The system calls through which the functions here open files and flush
// them to disk, and the spool makes its unnamed files and names them. The
// process uses the system's own unless a test installs a replacement
// (ScopedFileSyncCalls), to count flushes or make one fail; a replacement
// derives from this class and calls it for what it passes on.
// Thread-safety: the system calls may be used from any thread; a
// replacement is as safe as it makes itself.
class FileSyncCalls {
 public:
  virtual ~FileSyncCalls() = default;
  // open(2): a descriptor, or -1 with errno set. Retries EINTR.
  virtual int open(const std::string& path, int flags, unsigned mode);
  // fsync(2): 0, or -1 with errno set.
  virtual int fsync(int fd);
  // A new regular file without a name in directory `dir`, open for writing
  // (open(2) with O_TMPFILE): a descriptor, or -1 with errno set (EOPNOTSUPP
  // or EISDIR where the file system or the system makes none). Retries EINTR.
  virtual int open_unnamed(const std::string& dir, unsigned mode);
  // Gives the unnamed file open as `fd` the name `path`, which must not
  // exist (linkat(2) of the descriptor): 0, or -1 with errno set (ENOENT
  // without /proc).
  virtual int link_unnamed(int fd, const std::string& path);
};

// The calls in force.
FileSyncCalls& file_sync_calls();

// Installs `calls` for its lifetime and then restores the ones before. Only
// while no other thread is inside a file function (tests).
class ScopedFileSyncCalls {
 public:
  explicit ScopedFileSyncCalls(FileSyncCalls& calls);
  ~ScopedFileSyncCalls();
  ScopedFileSyncCalls(const ScopedFileSyncCalls&) = delete;
  ScopedFileSyncCalls& operator=(const ScopedFileSyncCalls&) = delete;

 private:
  FileSyncCalls* previous_;
};

// Whether anything, also a dangling symbolic link, exists at `path`. Fails
// with the reason text when that cannot be determined (no permission).
Result<bool> path_exists(const std::string& path);

// The kind of `path` without following a final symbolic link; `missing` when
// nothing is there. Fails with the reason text for other errors.
Result<FileKind> lstat_kind(const std::string& path);

// The kind of what `path` names with every link followed (a link to a
// directory is a directory); `missing` when nothing is there, also for a
// dangling link. Fails with the reason text for other errors.
Result<FileKind> stat_kind(const std::string& path);

// Creates directory `path` and every missing ancestor; succeeds when it
// already exists as a directory (also through a link). Fails with the reason
// text, "Not a directory" when a component exists as something else. With
// `created`, appends the path of each directory this call made, outermost
// first (also those made before a later failure), so that a caller can
// flush their parents.
Status create_dirs(const std::string& path, std::vector<std::string>* created = nullptr);

// Removes the file or symbolic link at `path` (not a directory). Fails with
// the reason text, also when nothing is there.
Status remove_file(const std::string& path);

// Removes directory `path` when it holds no entries (rmdir(2)); a directory
// with entries, a symbolic link (also one to a directory) and anything else
// stay. Fails with the reason text: "Directory not empty", "Not a
// directory", "No such file or directory".
Status remove_empty_dir(const std::string& path);

// The names in directory `path`, without "." and "..", sorted byte-wise.
// Fails with the reason text when the directory cannot be read.
Result<std::vector<std::string>> list_dir(const std::string& path);

// list_dir of the entry `name` of the directory open as `dir_fd` ("." for
// that directory itself); a link at `name` is refused.
Result<std::vector<std::string>> list_dir_at(int dir_fd, const std::string& name);

}  // namespace kf::platform
