#include "cli/audit_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/files.h"

namespace kf::cli {
namespace {

// One component of a path. The kind orders a root before a leading "."
// before ".." before a name, as the comparison of whole paths needs.
struct Component {
  int kind;  // 0 root, 1 leading ".", 2 "..", 3 name
  std::string_view text;

  friend bool operator==(const Component&, const Component&) = default;
  friend auto operator<=>(const Component& a, const Component& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    // Raw bytes: std::string_view compares chars as unsigned.
    const int c = a.text.compare(b.text);
    return c <=> 0;
  }
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({0, "/"});
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // Only a leading "." of a relative path is kept.
      if (first && out.empty()) out.push_back({1, part});
    } else if (part == "..") {
      out.push_back({2, part});
    } else if (!part.empty()) {
      out.push_back({3, part});
    }
    first = false;
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const DirId&, const DirId&) = default;
};

// What a path names, links followed: a directory (with its identity), a
// regular file, or anything else (a FIFO, socket or device, a dangling link).
struct WalkEntry {
  enum Kind { directory, regular, other } kind = other;
  DirId id{};
};

WalkEntry walk_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {WalkEntry::directory, DirId{st.st_dev, st.st_ino}};
  if (S_ISREG(st.st_mode)) return {WalkEntry::regular, {}};
  return {};
}

// The identity of `path` when it is a directory (links followed).
std::optional<DirId> directory_id(const std::string& path) {
  const WalkEntry e = walk_entry(path);
  if (e.kind != WalkEntry::directory) return std::nullopt;
  return e.id;
}

Result<std::vector<std::string>> collect(std::span<const std::string> paths,
                                         std::span<const std::string_view> extensions,
                                         std::string_view empty_message) {
  std::vector<std::string> result;
  std::set<DirId> visited;
  for (const std::string& input : paths) {
    const auto root = directory_id(input);
    if (!root) {
      result.push_back(input);
      continue;
    }
    if (!visited.insert(*root).second) continue;
    std::vector<std::string> stack{input};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      auto names = platform::list_dir(dir);
      if (!names) {
        return fail(Error::with_cause("Cannot read directory: " + dir, std::move(names.error())));
      }
      for (const std::string& name : *names) {
        std::string entry = join(dir, name);
        const WalkEntry found = walk_entry(entry);
        if (found.kind == WalkEntry::directory) {
          if (visited.insert(found.id).second) stack.push_back(std::move(entry));
          continue;
        }
        // Only regular files: reading a FIFO or a device found in a folder
        // could block the batch forever or never end.
        if (found.kind != WalkEntry::regular) continue;
        const std::string_view ext = file_extension(name);
        if (!ext.empty() && std::ranges::find(extensions, ext) != extensions.end()) {
          result.push_back(std::move(entry));
        }
      }
    }
  }
  std::ranges::stable_sort(
      result, [](const std::string& a, const std::string& b) { return path_less(a, b); });
  const auto dup = std::ranges::unique(
      result, [](const std::string& a, const std::string& b) { return path_equal(a, b); });
  result.erase(dup.begin(), dup.end());
  if (result.empty()) return fail(std::string(empty_message));
  return result;
}

}  // namespace

std::string_view file_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool path_less(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool path_equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

Result<std::vector<std::string>> collect_trace_files(std::span<const std::string> paths) {
  // Claude Code writes its session transcripts as ".jsonl" files only.
  static constexpr std::string_view kExtensions[] = {"json", "jsonl"};
  return collect(paths, kExtensions, "no trace files found in the given paths");
}

Result<std::vector<std::string>> collect_import_files(std::span<const std::string> paths) {
  static constexpr std::string_view kExtensions[] = {"json", "jsonl"};
  return collect(paths, kExtensions, "no import files found");
}

}  // namespace kf::cli
