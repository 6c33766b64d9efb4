// Path texts and what they name: the working directory, canonical forms
// (every link resolved), the kind of a path with links followed, the path of
// the running executable, and a component walker over path texts.
//
// The walker is our own because std::filesystem's keeps "." components and
// yields an empty name after a trailing "/"; this one drops both, so a
// component sequence says only what a path means.
// Thread-safety: pure functions over the file system; callable from any
// thread (the working directory is process-wide).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace kf::platform {

// The process's working directory. Fails with the reason text.
Result<std::string> current_dir();

// The absolute form of `path` with every symbolic link, "." and ".."
// resolved; every component must exist. Fails with the reason text.
Result<std::string> canonical_path(const std::string& path);

// What stat(2) says of a path, every link followed.
struct FileStatus {
  FileKind kind = FileKind::other;  // regular, directory or other
  std::uint64_t size = 0;           // bytes
  std::int64_t modified_ns = 0;     // last modification, nanoseconds since the Unix epoch
};

// The status of `path` with every link followed. Fails with the reason text,
// also when nothing is there ("No such file or directory").
Result<FileStatus> file_status(const std::string& path);

// The path of the running executable (/proc/self/exe resolved). Fails with
// the reason text.
Result<std::string> executable_path();

// One component of a path text.
struct PathComponent {
  enum class Kind {
    root,     // the leading "/" (any run of leading slashes)
    current,  // a leading "." of a relative path; "." elsewhere is dropped
    parent,   // ".."
    normal,   // any other name
  };
  Kind kind = Kind::normal;
  std::string_view text;

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// The components of `path` in order. Runs of slashes count as one, "."
// after the first component and empty names (a trailing "/") are dropped:
// "/a//./b/" gives root, a, b; "./a" gives current, a. Views into `path`.
std::vector<PathComponent> path_components(std::string_view path);

// Whether `path` begins at the root ("/").
inline bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// `base` and `name` joined with one "/"; an absolute `name` replaces `base`,
// an empty `base` gives `name`.
std::string join_path(std::string_view base, std::string_view name);

// The last normal component of `path` ("" when there is none: "/", "..").
std::string_view file_name(std::string_view path);

// `path` without its last component and the slashes before it; "" when
// nothing is left of a relative path, "/" for a child of the root.
std::string parent_path(std::string_view path);

}  // namespace kf::platform
