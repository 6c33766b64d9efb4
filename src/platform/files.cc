#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "platform/hex.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/utf8.h"

namespace kf::platform {
namespace {

FileSyncCalls& system_file_sync_calls() {
  static FileSyncCalls calls;
  return calls;
}

std::atomic<FileSyncCalls*> installed_file_sync_calls{nullptr};

std::string random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  // Without OS randomness the suffix falls back to the process id and a
  // counter; the exclusive create still keeps names from colliding.
  if (!fill_random(bytes)) {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  return hex_encode(bytes);
}

}  // namespace

FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}

FdGuard& FdGuard::operator=(FdGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FdGuard::close_now() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int FileSyncCalls::open(const std::string& path, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileSyncCalls::fsync(int fd) { return ::fsync(fd); }

int FileSyncCalls::open_unnamed(const std::string& dir, unsigned mode) {
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileSyncCalls::link_unnamed(int fd, const std::string& path) {
  // The descriptor's entry under /proc names the file; linking it with
  // AT_EMPTY_PATH instead would need a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

FileSyncCalls& file_sync_calls() {
  FileSyncCalls* installed = installed_file_sync_calls.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : system_file_sync_calls();
}

ScopedFileSyncCalls::ScopedFileSyncCalls(FileSyncCalls& calls)
    : previous_(installed_file_sync_calls.exchange(&calls, std::memory_order_acq_rel)) {}

ScopedFileSyncCalls::~ScopedFileSyncCalls() {
  installed_file_sync_calls.store(previous_, std::memory_order_release);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// open(2) of `path` relative to `dir_fd`: through the calls in force for
// AT_FDCWD, so that a test sees every path-based open, else openat(2).
int open_at(int dir_fd, const std::string& path, int flags, unsigned mode) {
  if (dir_fd == AT_FDCWD) return file_sync_calls().open(path, flags, mode);
  int fd = -1;
  do {
    fd = ::openat(dir_fd, path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Some file systems cannot sync a directory and say EINVAL; there is nothing
// more to do there.
Status sync_dir_at(int dir_fd, const std::string& dir, FinalLink link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  const int fd = open_at(dir_fd, dir, flags, 0);
  if (fd < 0) return os_fail(errno);
  FdGuard guard(fd);
  if (file_sync_calls().fsync(fd) != 0 && errno != EINVAL) return os_fail(errno);
  return {};
}

}  // namespace

Status sync_dir(const std::string& dir, FinalLink link) { return sync_dir_at(AT_FDCWD, dir, link); }

Result<std::string> read_file(const std::string& path, std::uint64_t limit, FinalLink link) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return os_fail(errno);
  FdGuard guard(fd);
  return read_fd(fd, limit);
}

Result<std::string> read_fd(int fd, std::uint64_t limit) {
  const auto too_large = [&] {
    return fail("file is larger than the " + format_byte_size(limit) + " input limit");
  };
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Refused before a byte is read: a sparse file of any size costs nothing.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    // A regular file is read straight into a buffer of its length (no copy
    // through a block buffer); an end reached sooner (the descriptor was
    // not at the start, the file shrank) ends the reading there.
    int error = 0;
    // The length is the file's, not the second argument: g++ 12's library may
    // pass the grown capacity there.
    const auto n = static_cast<std::size_t>(st.st_size);
    out.resize_and_overwrite(n, [&](char* p, std::size_t) {
      prefer_huge_pages(p, n);
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = errno;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      return got;
    });
    if (error != 0) return os_fail(error);
    if (out.size() < static_cast<std::size_t>(st.st_size)) return out;
  }
  // A stream (a pipe, a device, a file still growing) is read up to one byte
  // past the limit; the buffer grows by doubling but never beyond that.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  char buf[65536];
  while (out.size() < cap) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    if (out.capacity() - out.size() < static_cast<std::size_t>(n)) {
      const std::uint64_t grown = std::max<std::uint64_t>(out.capacity() * 2, out.size() + n);
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, cap)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return too_large();
  return out;
}

Result<std::string> read_file(const std::string& path) { return read_file(path, UINT64_MAX); }

Result<std::string> read_utf8_file(const std::string& path) {
  auto text = read_file(path, kInputFileLimit);
  if (!text) return text;
  if (!is_valid_utf8(*text)) {
    // A compressed export is a common mistake: name it and the way out.
    if (text->starts_with("\x1f\x8b")) {
      return fail("the file is gzip-compressed, not JSON text: decompress it first (gunzip)");
    }
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

Result<std::string> read_input_file(const std::string& path) {
  return read_file(path, kInputFileLimit);
}

std::string format_byte_size(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + kUnits[unit];
}

namespace {

// The atomic write of `path`, relative to directory `dir_fd` (AT_FDCWD for
// a plain path), of what `write_body` writes to the temporary's descriptor;
// `mode` (permission bits) replaces the rule that a replaced
// regular file keeps its own bits and a new one takes `new_file_mode` less
// the umask.
Status write_file_atomic_with_mode(int dir_fd, const std::string& path,
                                   const std::function<Status(int fd)>& write_body,
                                   std::optional<mode_t> mode, mode_t new_file_mode = 0666) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return os_fail(EISDIR);
  // The directory part with its trailing slash, empty for a bare file name.
  const std::string dir_part =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string dir = dir_part.empty() ? "." : dir_part;

  // A hidden sibling, created exclusively so no two writers share one.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir_part + "." + base + "." + random_suffix() + ".tmp";
    fd = open_at(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    if (fd < 0 && errno != EEXIST) return os_fail(errno);
  }
  if (fd < 0) return os_fail(EEXIST);

  FdGuard guard(fd);
  auto abandon = [&temp, dir_fd](Error error) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(std::move(error));
  };
  // A regular file being replaced keeps its permission bits (a settings file
  // a user made private stays private); a new file keeps the bits the
  // temporary was created with.
  struct stat target {};
  if (!mode && ::fstatat(dir_fd, path.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(target.st_mode)) {
    mode = target.st_mode & 07777;
  }
  if (mode && ::fchmod(fd, *mode) != 0) return abandon(Error(os_error_text(errno)));
  if (auto st = write_body(fd); !st) return abandon(std::move(st.error()));
  if (file_sync_calls().fsync(fd) != 0) return abandon(Error(os_error_text(errno)));
  if (guard.close_now() != 0) return abandon(Error(os_error_text(errno)));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, path.c_str()) != 0) {
    return abandon(Error(os_error_text(errno)));
  }
  return sync_dir_at(dir_fd, dir, FinalLink::follow);
}

// write_file_atomic_with_mode with the target named in its error (`shown`):
// a message such as "No such file or directory" alone leaves the user
// guessing which of a command's files could not be written.
Status write_named_file_atomic(int dir_fd, const std::string& path, std::string_view bytes,
                               std::optional<mode_t> mode, const std::string& shown,
                               mode_t new_file_mode = 0666) {
  auto st = write_file_atomic_with_mode(
      dir_fd, path, [bytes](int fd) { return write_all(fd, bytes); }, mode, new_file_mode);
  if (!st) return fail(Error::with_cause("Cannot write " + shown, std::move(st.error())));
  return st;
}

// The copy of the open file `from_fd` to `to` (relative to `dir_fd`) with
// the source's permission bits.
Status copy_open_file_atomic(int from_fd, int dir_fd, const std::string& to,
                             const std::string& shown) {
  auto bytes = read_fd(from_fd, UINT64_MAX);
  if (!bytes) return fail(std::move(bytes.error()));
  struct stat source {};
  if (::fstat(from_fd, &source) != 0) return os_fail(errno);
  return write_named_file_atomic(dir_fd, to, *bytes, source.st_mode & 07777, shown);
}

// The append to `path` relative to `dir_fd`.
Status append_file_in(int dir_fd, const std::string& path, std::string_view bytes, FinalLink link) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  const int fd = open_at(dir_fd, path, flags, 0666);
  if (fd < 0) return os_fail(errno);
  FdGuard guard(fd);
  if (auto st = write_all(fd, bytes); !st) return st;
  // Special files (a terminal, /dev/null) cannot be synced and say EINVAL.
  if (file_sync_calls().fsync(fd) != 0 && errno != EINVAL) return os_fail(errno);
  if (guard.close_now() != 0) return os_fail(errno);
  return {};
}

// The sorted names of the directory open as `fd`, which this takes over.
Result<std::vector<std::string>> list_open_dir(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return os_fail(err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view bytes) {
  return write_named_file_atomic(AT_FDCWD, path, bytes, std::nullopt, path);
}

Status write_file_atomic_streamed(const std::string& path,
                                  const std::function<Status(int fd)>& write_body) {
  auto st = write_file_atomic_with_mode(AT_FDCWD, path, write_body, std::nullopt);
  if (!st) return fail(Error::with_cause("Cannot write " + path, std::move(st.error())));
  return st;
}

Status write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                            const std::string& shown, unsigned new_file_mode) {
  return write_named_file_atomic(dir_fd, name, bytes, std::nullopt, shown,
                                 static_cast<mode_t>(new_file_mode));
}

Status copy_file_atomic(const std::string& from, const std::string& to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  FdGuard guard(fd);
  return copy_open_file_atomic(fd, AT_FDCWD, to, to);
}

Status copy_file_atomic_at(int dir_fd, const std::string& from, const std::string& to,
                           const std::string& shown) {
  const int fd = open_at(dir_fd, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return os_fail(errno);
  FdGuard guard(fd);
  return copy_open_file_atomic(fd, dir_fd, to, shown);
}

Status append_file(const std::string& path, std::string_view bytes, FinalLink link) {
  return append_file_in(AT_FDCWD, path, bytes, link);
}

Status append_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  return append_file_in(dir_fd, name, bytes, FinalLink::refuse);
}

namespace {

// The kind a stat(2) or lstat(2) call that answered `rc` with `st` gives;
// `missing` when the call found nothing at the path (errno as it set it).
Result<FileKind> kind_of_stat(int rc, const struct stat& st) {
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::missing;
    return os_fail(errno);
  }
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISLNK(st.st_mode)) return FileKind::symlink;
  return FileKind::other;
}

}  // namespace

Result<FileKind> lstat_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return kind_of_stat(rc, st);
}

Result<FileKind> stat_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return kind_of_stat(rc, st);
}

Result<bool> path_exists(const std::string& path) {
  auto kind = lstat_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  return *kind != FileKind::missing;
}

Status create_dirs(const std::string& path, std::vector<std::string>* created) {
  if (path.empty()) return os_fail(ENOENT);
  auto make_one = [created](const std::string& dir) -> Status {
    if (::mkdir(dir.c_str(), 0777) == 0) {
      if (created != nullptr) created->push_back(dir);
      return {};
    }
    const int err = errno;
    if (err != EEXIST) return os_fail(err);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
    return {};
  };
  // Each prefix that ends just before a slash names one ancestor.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') {
      if (auto st = make_one(path.substr(0, i)); !st) return st;
    }
  }
  if (path.back() != '/') return make_one(path);
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Status remove_empty_dir(const std::string& path) {
  // rmdir(2) itself refuses a directory with entries and, since it does not
  // follow a final link, a symbolic link; a path with a trailing slash would
  // make it follow one, so a link is refused before.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  if (::rmdir(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  return list_open_dir(fd);
}

Result<std::vector<std::string>> list_dir_at(int dir_fd, const std::string& name) {
  const int fd = open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return os_fail(errno);
  return list_open_dir(fd);
}

}  // namespace kf::platform
