/*
 * Asks the system about paths and takes path texts apart. The calls that ask the system turn errno
 * into a failure through os_fail; the text functions never touch the file system. file_name and
 * parent_path both build on path_components, so they share its rules for slashes and ".".
 */
#include "platform/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.h"

namespace kf::platform {

Result<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd ends its text with a NUL; the unused rest of the buffer is cut off.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means only that the buffer is too small, so it is doubled (256, 512, ...) and the
    // call repeated; any other error is final.
    if (errno != ERANGE) return os_fail(errno);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return os_fail(errno);
  return std::string(resolved.get());
}

Result<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  FileStatus out;
  out.kind = S_ISREG(st.st_mode)   ? FileKind::regular
             : S_ISDIR(st.st_mode) ? FileKind::directory
                                   : FileKind::other;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Widened to 64 bits before the multiplication, so that a narrower time type cannot overflow.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return out;
}

Result<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_fail(errno);
    // readlink adds no NUL and cuts a long target silently; a completely filled buffer may hold a
    // cut path, so it is retried at twice the size.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<PathComponent> path_components(std::string_view path) {
  using Kind = PathComponent::Kind;
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({Kind::root, path.substr(0, 1)});
    while (i < path.size() && path[i] == '/') ++i;
  }
  // Already false after a root, so the "." in "/./a" is dropped while the one in "./a" is kept.
  bool first = out.empty();
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view name = path.substr(i, end - i);
    if (name == ".") {
      if (first) out.push_back({Kind::current, name});
    } else if (name == "..") {
      out.push_back({Kind::parent, name});
    } else if (!name.empty()) {
      out.push_back({Kind::normal, name});
    }
    if (!name.empty()) first = false;
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || is_absolute_path(name)) return std::string(name);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string_view file_name(std::string_view path) {
  const auto parts = path_components(path);
  // A path ending in ".." has no file name, even when a normal name comes before it: "a/.." gives
  // "".
  if (parts.empty() || parts.back().kind != PathComponent::Kind::normal) return {};
  return parts.back().text;
}

// Works on the text alone: "a/.." gives "a". The result is rebuilt from components, so "/a//b/"
// gives "/a", with repeated slashes gone; "/" itself gives "".
std::string parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (!parts.empty()) parts.pop_back();
  std::string out;
  for (const auto& part : parts) {
    if (part.kind == PathComponent::Kind::root) {
      out.push_back('/');
      continue;
    }
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += part.text;
  }
  return out;
}

}  // namespace kf::platform
