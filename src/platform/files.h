// Files and directories of the local file system, on POSIX calls. Every file
// the program writes goes through write_file_atomic, so a failed write never
// leaves a half-written target. Failures carry the system's reason text
// ("No such file or directory"); callers add the path and their context.
// Thread-safety: every function may be called from any thread; concurrent
// atomic writes of one target each use their own temporary file and the last
// rename wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kf::platform {

// What a path names, seen without following a final symbolic link.
enum class FileKind { regular, directory, symlink, other, missing };

// The whole content of the file at `path` as bytes (symbolic links followed).
// Fails with the reason text when the file cannot be opened or read
// (missing, no permission, a directory).
Result<std::string> read_file(const std::string& path);

// read_file of at most `limit` bytes: a regular file larger than that is
// refused before anything is read, any other file (a pipe, a device) is read
// until it ends or holds more than `limit` bytes. Fails as read_file does, or
// with "file is larger than the {limit} input limit" (format_byte_size).
Result<std::string> read_file(const std::string& path, std::uint64_t limit);

// A byte count in the largest binary unit that divides it: "1 GiB",
// "1536 KiB", "100 bytes".
std::string format_byte_size(std::uint64_t bytes);

// Replaces the file at `path` with `bytes`: writes a uniquely named temporary
// sibling in the same directory, flushes it to disk, renames it over the
// target and flushes the directory. On a failure before the rename the
// temporary file is removed and the target is left as it was. A failure to
// flush the directory after the rename is still reported, although the
// target then already holds the new bytes. A target that is a symbolic link
// is replaced by a regular file; the link's destination is not touched.
Status write_file_atomic(const std::string& path, std::string_view bytes);

// What append_file does when the path itself is a symbolic link.
enum class FinalLink {
  // Appends to the link's destination; the link stays a link.
  follow,
  // Refuses with "Too many levels of symbolic links" (O_NOFOLLOW) and
  // writes nothing.
  refuse,
};

// Appends `bytes` to the end of the file at `path`, creating it (mode 0666
// less the umask) when missing; the bytes already there are never rewritten.
// The bytes go out in one write(2) on a descriptor opened with O_APPEND, so
// concurrent appenders never interleave inside one append as long as the
// system writes it whole; should it write only part, the rest follows at once.
// The file is flushed to disk before it is closed. Fails with the reason text
// (a missing directory, a directory at `path`, no permission, a refused
// link); a failure after the open may leave part of `bytes` appended.
Status append_file(const std::string& path, std::string_view bytes, FinalLink link);

// Whether anything, also a dangling symbolic link, exists at `path`. Fails
// with the reason text when that cannot be determined (no permission).
Result<bool> path_exists(const std::string& path);

// The kind of `path` without following a final symbolic link; `missing` when
// nothing is there. Fails with the reason text for other errors.
Result<FileKind> lstat_kind(const std::string& path);

// Creates directory `path` and every missing ancestor; succeeds when it
// already exists as a directory (also through a link). Fails with the reason
// text, "Not a directory" when a component exists as something else.
Status create_dirs(const std::string& path);

// Removes the file or symbolic link at `path` (not a directory). Fails with
// the reason text, also when nothing is there.
Status remove_file(const std::string& path);

// The names in directory `path`, without "." and "..", sorted byte-wise.
// Fails with the reason text when the directory cannot be read.
Result<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace kf::platform
