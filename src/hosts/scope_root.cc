/*
 * Finds the root folder of a scope and confines file access to it. ScopeRoot opens the root, and
 * any folders that count as roots of their own, once in its constructor and resolves names from
 * those descriptors. An operation passes through locate(), which turns a path into plain names
 * below a base, then open_dir(), which walks the parents without following links, and then acts on
 * the last name relative to its parent's descriptor. Failures to open a root are kept and reported
 * by locate(). named_failure() gives an error the path it lacks.
 */
#include "hosts/scope_root.h"

#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "core/text/unicode.h"
#include "platform/env.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

using platform::FileKind;
using platform::os_fail;
using platform::PathComponent;

// Whether the components of `path` begin with all of `prefix`'s.
bool has_component_prefix(const std::vector<PathComponent>& path,
                          const std::vector<PathComponent>& prefix) {
  // Equal lists pass, so the root itself is a valid target. Whole components are compared: /a/bc
  // does not begin with /a/b.
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> unicode_env(const std::string& name) {
  auto value = platform::get_env(name);
  // A value that is not UTF-8 counts as unset, so such a HOME lets USERPROFILE be tried.
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

// Whether anything is at `path` with links followed.
bool entry_exists_following(const std::string& path) {
  auto kind = platform::stat_kind(path);
  // A look that fails counts as nothing there, and so does a dangling link, whose target is
  // missing.
  return kind && *kind != FileKind::missing;
}

Result<std::string> resolve_scope_root(AgentScope scope) {
  switch (scope) {
    case AgentScope::Project: {
      auto cwd = platform::current_dir();
      if (!cwd) return fail(Error::with_cause("cannot determine current directory", cwd.error()));
      return find_project_root(*cwd);
    }
    case AgentScope::User: {
      auto home = unicode_env("HOME");
      if (!home) home = unicode_env("USERPROFILE");
      if (!home) {
        return fail(Error::with_cause("HOME/USERPROFILE is not set for user scope",
                                      Error("environment variable not found")));
      }
      return absolute_path(*home);
    }
    case AgentScope::Image: {
      auto image = unicode_env("KESTRELFIN_IMAGE_ROOT");
      if (!image) {
        return fail(Error::with_cause(
            "image scope requires KESTRELFIN_IMAGE_ROOT to name the provisioned image root",
            Error("environment variable not found")));
      }
      // Only the image root is tested for existence here; for the other scopes a missing folder
      // shows when ScopeRoot opens it.
      if (!entry_exists_following(*image)) {
        return fail("KESTRELFIN_IMAGE_ROOT does not exist: " + path_to_text(*image));
      }
      return absolute_path(*image);
    }
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return fail("unknown scope");
}

// Climbs from `start_dir` to the nearest folder with a marker: with /w/p/.git, a start in /w/p/src
// gives /w/p. Without a marker the answer is the start folder, not the top of the file system.
std::string find_project_root(const std::string& start_dir) {
  std::string dir = start_dir;
  for (;;) {
    // Existence is enough, so a ".git" that is a file, as in a Git worktree, counts like a folder.
    if (entry_exists_following(platform::join_path(dir, "kestrelfin.toml")) ||
        entry_exists_following(platform::join_path(dir, ".git"))) {
      return dir;
    }
    std::string parent = platform::parent_path(dir);
    // At the top the parent is empty or the folder itself; without this test the loop would not
    // end.
    if (parent.empty() || parent == dir) return start_dir;
    dir = std::move(parent);
  }
}

Result<std::string> absolute_path(const std::string& path) {
  // An absolute path comes back unchanged: no link is resolved and no ".." folded, and nothing
  // need exist there. locate() judges the components later.
  if (platform::is_absolute_path(path)) return path;
  auto cwd = platform::current_dir();
  if (!cwd) return fail(std::move(cwd.error()));
  return platform::join_path(*cwd, path);
}

Result<std::string> absolute_path_string(const std::string& path) {
  auto abs = absolute_path(path);
  if (!abs) return abs;
  return path_to_text(*abs);
}

// Bytes that are not UTF-8 are replaced, so the result is for messages and records; opening a file
// takes the original path.
std::string path_to_text(std::string_view path) { return text::utf8_lossy(path); }

namespace {

// Set once openat2 turned out to be missing (an old kernel) or filtered
// (a sandbox), so later walks go step by step at once.
std::atomic<bool> scope_openat2_unusable{false};

// The directory `relative` below `dir_fd`, opened O_PATH in one openat2
// that refuses every link and any step out of `dir_fd`; -1 when openat2
// refused or failed for any reason, the walk then deciding what is true.
int open_beneath_at_once(int dir_fd, const std::string& relative) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  // Relaxed order is enough because the flag guards no other data; a thread that misses the update
  // makes one more failing call.
  if (scope_openat2_unusable.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // These errors mean that the call itself cannot be used here, so they are remembered for the
  // process. Errors about the path, such as ENOENT or ELOOP, are not, since the next path may
  // succeed.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL)) {
    scope_openat2_unusable.store(true, std::memory_order_relaxed);
  }
  return static_cast<int>(fd);
#else
  (void)dir_fd;
  (void)relative;
  return -1;
#endif
}

// One step of the walk: the directory `name` below `dir_fd`, never a link.
int open_scope_step(int dir_fd, const std::string& name) {
  int fd = -1;
  do {
    // O_PATH needs no read permission on the directory; the descriptor serves only as the starting
    // point of further *at calls.
    fd = ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

platform::FileKind scope_kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return platform::FileKind::regular;
  if (S_ISDIR(st.st_mode)) return platform::FileKind::directory;
  if (S_ISLNK(st.st_mode)) return platform::FileKind::symlink;
  return platform::FileKind::other;
}

// The kind of entry `name` of `dir_fd`, a link not followed; `missing`
// when nothing is there.
Result<platform::FileKind> scope_entry_kind(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means that the thing meant to hold the name is no directory, so the name cannot
    // exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return platform::FileKind::missing;
    return os_fail(errno);
  }
  return scope_kind_of(st);
}

std::string scope_link_refusal(std::string_view label, const std::string& path) {
  return fmt::format("refusing to access {} through symlink {}", label, path_to_text(path));
}

// Refuses a link at the entry an access is about to use.
Status refuse_scope_leaf_link(int dir_fd, const std::string& name, const std::string& shown,
                              std::string_view label) {
  auto kind = scope_entry_kind(dir_fd, name);
  if (!kind) return fail(std::move(kind.error()));
  // A missing entry passes, because a write may be about to create it.
  if (*kind == platform::FileKind::symlink) return fail(scope_link_refusal(label, shown));
  return {};
}

// `result`, its error under "cannot {verb} {label} {target}" when it names
// no path (the system's reason alone: "Read-only file system"), so that
// every failure says which file; a refusal names its path already.
template <class T>
T named_failure(T result, std::string_view verb, std::string_view label,
                const std::string& target) {
  // A slash anywhere in the chained message is taken as a sign that a path is named already. This
  // keeps nested calls, such as read_text over read_file, from wrapping the same error twice.
  if (result || result.error().chained().find('/') != std::string::npos) return result;
  // The message shows the absolute path; if the working directory cannot be found, it shows the
  // target as given.
  auto abs = absolute_path(target);
  return fail(Error::with_cause(
      fmt::format("cannot {} {} {}", verb, label, path_to_text(abs ? *abs : target)),
      std::move(result.error())));
}

}  // namespace

// A target below the root: its names below the root and the path text of
// each of their prefixes, as the messages show them.
struct ScopeRoot::Target {
  int base = -1;  // the descriptor the names are resolved from
  std::vector<std::string> names;
  std::vector<std::string> shown;  // shown[i]: the root's path joined with names[0..i]
};

// The directory that holds a target's last name, open O_PATH, with that
// name; `dir` is -1 when a parent is missing (or no directory).
struct ScopeRoot::Leaf {
  platform::FdGuard dir;
  std::string name;
  std::string shown;
};

// Fixed-width digits from year to millisecond, so stamps sort by time as plain text. For 07:08:09
// and 45 ms the stamp ends in 070809045.
std::string utc_backup_stamp(platform::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(clock.utc_now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> time{now - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

// Construction does not report failure: the error is kept in open_error_ and locate() returns it
// when a target is used. path_ is set either way, because messages and prefix tests need it.
ScopeRoot::ScopeRoot(const std::string& root) {
  auto abs = absolute_path(root);
  if (!abs) {
    path_ = root;
    open_error_ = std::move(abs.error());
    return;
  }
  path_ = std::move(*abs);
  int fd = -1;
  do {
    // No O_NOFOLLOW here: links in the root's own path are followed, and only what lies below the
    // root is held to the no-link rule.
    fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd_ = platform::FdGuard(fd);
  if (fd < 0) {
    open_error_ = Error::with_cause("cannot resolve scope root " + path_to_text(path_),
                                    Error(platform::os_error_text(errno)));
  }
}

// Opens the root first, then each extra folder with its own descriptor and its own error. A folder
// that fails to open stays in the list, so its targets report that error while the root and the
// other folders still work.
ScopeRoot::ScopeRoot(const std::string& root, const std::vector<std::string>& folders)
    : ScopeRoot(root) {
  for (const std::string& folder : folders) {
    Folder f;
    auto abs = absolute_path(folder);
    f.path = abs ? *abs : folder;
    int fd = -1;
    do {
      // This open follows a link at the folder, which is how a config folder that is a link
      // becomes usable as a base.
      fd = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    f.fd = platform::FdGuard(fd);
    if (fd < 0) {
      f.open_error = Error::with_cause("cannot open " + path_to_text(f.path),
                                       Error(platform::os_error_text(errno)));
    }
    folders_.push_back(std::move(f));
  }
}

// Finds the deepest extra folder above the target; nullptr means that the root is the base. The
// pointer refers into folders_ and is valid only as long as this object.
const ScopeRoot::Folder* ScopeRoot::folder_holding(
    const std::vector<platform::PathComponent>& target_parts) const {
  const Folder* folder = nullptr;
  std::size_t folder_depth = 0;
  for (const Folder& f : folders_) {
    const auto parts = platform::path_components(f.path);
    // The strict size test leaves out a target equal to the folder, which is then located from a
    // shallower base. With the folder /h/.codex, the file /h/.codex/hooks.json starts from it, but
    // /h/.codex itself does not.
    if (parts.size() < target_parts.size() && parts.size() > folder_depth &&
        has_component_prefix(target_parts, parts)) {
      folder = &f;
      folder_depth = parts.size();
    }
  }
  return folder;
}

Result<ScopeRoot::Target> ScopeRoot::locate(const std::string& target,
                                            std::string_view label) const {
  auto abs_target = absolute_path(target);
  if (!abs_target) return fail(std::move(abs_target.error()));
  const auto target_parts = platform::path_components(*abs_target);
  const Folder* folder = folder_holding(target_parts);
  const std::string& base_path = folder != nullptr ? folder->path : path_;
  const auto root_parts = platform::path_components(base_path);
  // A chosen folder is a prefix by construction, so this refusal concerns targets that neither an
  // extra folder nor the root holds.
  if (!has_component_prefix(target_parts, root_parts)) {
    return fail(fmt::format("refusing to access {} outside scope root {}: {}", label,
                            path_to_text(path_), path_to_text(*abs_target)));
  }
  Target out;
  out.base = folder != nullptr ? folder->fd.get() : fd_.get();
  std::string running = base_path;
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    const PathComponent& part = target_parts[i];
    // Only plain names pass. A ".." is refused rather than folded, because it could climb out of
    // the base, and folding it as text can differ from the real path when links are involved.
    if (part.kind != PathComponent::Kind::normal) {
      return fail(fmt::format("unsafe {} path component in {}", label, path_to_text(*abs_target)));
    }
    running = platform::join_path(running, part.text);
    out.names.emplace_back(part.text);
    out.shown.push_back(running);
  }
  // Reported last, so a target outside the root or with a bad component gets its own message even
  // when the base failed to open. Past these two lines the base is an open descriptor.
  if (folder != nullptr && folder->open_error) return fail(*folder->open_error);
  if (folder == nullptr && open_error_) return fail(*open_error_);
  return out;
}

// The directory reached through the first `count` names, never through a
// link: openat2 at once where it succeeds, else (and to say why it failed)
// one O_NOFOLLOW step per name. -1 when a name is missing or no directory,
// unless `create` makes the missing ones (mkdirat).
Result<int> ScopeRoot::open_dir(const Target& target, std::size_t count, std::string_view label,
                                bool create) const {
  if (count > 0) {
    // For the names a, b, c and a count of 2 this is "a/b".
    std::string relative = target.names[0];
    for (std::size_t i = 1; i < count; ++i) relative += "/" + target.names[i];
    // Any failure here falls through to the walk, which finds the precise reason and can create
    // missing directories.
    if (const int fd = open_beneath_at_once(target.base, relative); fd >= 0) return fd;
  }
  // A duplicate, because the guard closes its descriptor as the walk moves on; the base belongs to
  // the ScopeRoot and must stay open.
  platform::FdGuard dir(::fcntl(target.base, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return os_fail(errno);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = target.names[i];
    int next = open_scope_step(dir.get(), name);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that someone else made the entry meanwhile. It is then opened by the same
      // step as any other, so a link put there is still refused. The mode 0777 is reduced by the
      // process's umask.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_fail(errno);
      next = open_scope_step(dir.get(), name);
    }
    if (next < 0) {
      // Saved first, because the look that follows can overwrite errno.
      const int err = errno;
      // With O_DIRECTORY and O_NOFOLLOW a link can fail with the same ENOTDIR as a plain file, so
      // the entry's kind must tell the two apart.
      auto kind = scope_entry_kind(dir.get(), name);
      if (!kind) return fail(std::move(kind.error()));
      if (*kind == platform::FileKind::symlink) {
        return fail(scope_link_refusal(label, target.shown[i]));
      }
      // A missing name, or a file where a folder should be, is nothing
      // there to read; a write needs the folder and says why it cannot be.
      if (!create && (err == ENOENT || err == ENOTDIR)) return -1;
      return os_fail(err);
    }
    // The assignment closes the directory just left and keeps the one entered.
    dir = platform::FdGuard(next);
  }
  // Ownership passes to the caller: open_leaf puts the descriptor in a guard and create_dirs
  // closes it.
  return dir.release();
}

// The parent of `target` opened (made with `create`) and its last name; with
// `refuse_link`, a link at that name is refused.
Result<ScopeRoot::Leaf> ScopeRoot::open_leaf(const std::string& target, std::string_view label,
                                             bool create, bool refuse_link) const {
  auto located = locate(target, label);
  if (!located) return fail(std::move(located.error()));
  Leaf leaf;
  // The target is the base itself: "." looked up in the base's own descriptor, with no parent to
  // walk.
  if (located->names.empty()) {
    leaf.name = ".";
    leaf.shown = path_;
  } else {
    leaf.name = located->names.back();
    leaf.shown = located->shown.back();
  }
  // For the names a, b, c the walk opens a/b and leaves c as the last name.
  const std::size_t parents = located->names.empty() ? 0 : located->names.size() - 1;
  auto dir = open_dir(*located, parents, label, create);
  if (!dir) return fail(std::move(dir.error()));
  // The descriptor may be -1 when `create` is false; callers test it and decide whether a missing
  // parent means absent or an error.
  leaf.dir = platform::FdGuard(*dir);
  if (refuse_link && leaf.dir.get() >= 0) {
    if (auto st = refuse_scope_leaf_link(leaf.dir.get(), leaf.name, leaf.shown, label); !st) {
      return fail(std::move(st.error()));
    }
  }
  return leaf;
}

Status ScopeRoot::check(const std::string& target, std::string_view label) const {
  // The lambda runs at once; it is there so that each return inside it passes through
  // named_failure. The operations below use the same form. A missing target passes this check,
  // which describes only the moment of the call, so later accesses walk the path again.
  return named_failure(
      [&]() -> Status {
        auto leaf = open_leaf(target, label, false, true);
        if (!leaf) return fail(std::move(leaf.error()));
        return {};
      }(),
      "reach", label, target);
}

Result<platform::FileKind> ScopeRoot::kind(const std::string& target,
                                           std::string_view label) const {
  return named_failure(
      [&]() -> Result<platform::FileKind> {
        // A link at the last name is not refused here but reported as its kind. Links among the
        // parents still fail.
        auto leaf = open_leaf(target, label, false, false);
        if (!leaf) return fail(std::move(leaf.error()));
        if (leaf->dir.get() < 0) return platform::FileKind::missing;
        return scope_entry_kind(leaf->dir.get(), leaf->name);
      }(),
      "look at", label, target);
}

Status ScopeRoot::ensure_not_symlink(const std::string& target, std::string_view label) const {
  // kind() hands a link back instead of failing, which lets this method refuse it with its own
  // message; a missing target passes.
  auto k = kind(target, label);
  if (!k) return fail(std::move(k.error()));
  if (*k == platform::FileKind::symlink) {
    return fail(fmt::format("refusing to modify symlinked {} at {}", label, path_to_text(target)));
  }
  return {};
}

namespace {

// Opens the file `leaf` names for reading, never through a link: -1 when
// nothing is there.
Result<int> open_scope_file(int dir_fd, const std::string& name, const std::string& shown,
                            std::string_view label) {
  // Looking first gives missing entries and links their own answers; O_NOFOLLOW in the open below
  // covers a link that appears after the look.
  auto kind = scope_entry_kind(dir_fd, name);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == platform::FileKind::missing) return -1;
  if (*kind == platform::FileKind::symlink) return fail(scope_link_refusal(label, shown));
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // Removed between the look and the open: the same answer as if it had never been there.
  if (errno == ENOENT) return -1;
  // A link put in place since the look above.
  if (errno == ELOOP) return fail(scope_link_refusal(label, shown));
  return os_fail(errno);
}

}  // namespace

Result<std::optional<std::string>> ScopeRoot::read_file(const std::string& target,
                                                        std::string_view label,
                                                        std::uint64_t limit) const {
  return named_failure(
      [&]() -> Result<std::optional<std::string>> {
        auto leaf = open_leaf(target, label, false, false);
        if (!leaf) return fail(std::move(leaf.error()));
        // A missing file or parent is an empty optional, whereas an existing empty file is an
        // empty string; callers can tell the two apart.
        if (leaf->dir.get() < 0) return std::optional<std::string>();
        auto fd = open_scope_file(leaf->dir.get(), leaf->name, leaf->shown, label);
        if (!fd) return fail(std::move(fd.error()));
        if (*fd < 0) return std::optional<std::string>();
        // The guard owns the descriptor from here, so it is closed on the failure path too.
        platform::FdGuard guard(*fd);
        auto bytes = platform::read_fd(*fd, limit);
        if (!bytes) return fail(std::move(bytes.error()));
        return std::optional<std::string>(std::move(*bytes));
      }(),
      "read", label, target);
}

Result<std::optional<std::string>> ScopeRoot::read_text(const std::string& target,
                                                        std::string_view label,
                                                        std::uint64_t limit) const {
  return named_failure(
      [&]() -> Result<std::optional<std::string>> {
        auto bytes = read_file(target, label, limit);
        // A missing file skips the test. This error names no path, so the outer wrapper adds it,
        // while an error from read_file already has one and passes unchanged.
        if (bytes && *bytes && !text::is_valid_utf8(**bytes)) {
          return fail("stream did not contain valid UTF-8");
        }
        return bytes;
      }(),
      "read", label, target);
}

Result<bool> ScopeRoot::read_in_chunks(const std::string& target, std::string_view label,
                                       const std::function<void(std::string_view)>& each) const {
  return named_failure(
      [&]() -> Result<bool> {
        auto leaf = open_leaf(target, label, false, false);
        if (!leaf) return fail(std::move(leaf.error()));
        // False means nothing was there and `each` was not called. On a later failure `each` may
        // already have received earlier chunks.
        if (leaf->dir.get() < 0) return false;
        auto fd = open_scope_file(leaf->dir.get(), leaf->name, leaf->shown, label);
        if (!fd) return fail(std::move(fd.error()));
        if (*fd < 0) return false;
        platform::FdGuard guard(*fd);
        if (auto st = platform::read_fd_in_chunks(*fd, each); !st)
          return fail(std::move(st.error()));
        return true;
      }(),
      "read", label, target);
}

Status ScopeRoot::write_file(const std::string& target, std::string_view bytes,
                             std::string_view label, unsigned new_file_mode) const {
  return named_failure(
      [&]() -> Status {
        // Missing parents are created and a link at the target is refused. With `create` set,
        // open_dir gives a descriptor or an error and not -1, so no test for a missing parent
        // follows.
        auto leaf = open_leaf(target, label, true, true);
        if (!leaf) return fail(std::move(leaf.error()));
        // The rename replaces a link that appears at the target meanwhile
        // instead of writing through it.
        return platform::write_file_atomic_at(leaf->dir.get(), leaf->name, bytes, target,
                                              new_file_mode);
      }(),
      "write", label, target);
}

Status ScopeRoot::append_file(const std::string& target, std::string_view bytes,
                              std::string_view label) const {
  return named_failure(
      [&]() -> Status {
        // Opened as in write_file, with parents created and a link refused, before anything is
        // appended.
        auto leaf = open_leaf(target, label, true, true);
        if (!leaf) return fail(std::move(leaf.error()));
        return platform::append_file_at(leaf->dir.get(), leaf->name, bytes);
      }(),
      "append to", label, target);
}

Status ScopeRoot::create_dirs(const std::string& target, std::string_view label) const {
  return named_failure(
      [&]() -> Status {
        auto located = locate(target, label);
        if (!located) return fail(std::move(located.error()));
        // The count covers the last name too, so the target itself becomes a directory.
        // Directories already there are fine; a file in the way is an error.
        auto dir = open_dir(*located, located->names.size(), label, true);
        if (!dir) return fail(std::move(dir.error()));
        ::close(*dir);
        return {};
      }(),
      "create", label, target);
}

Status ScopeRoot::remove_file(const std::string& target, std::string_view label) const {
  return named_failure(
      [&]() -> Status {
        auto leaf = open_leaf(target, label, false, true);
        if (!leaf) return fail(std::move(leaf.error()));
        // A missing parent is reported like a missing file, so removing something absent is an
        // error and not a silent success.
        if (leaf->dir.get() < 0) return os_fail(ENOENT);
        // Without AT_REMOVEDIR this does not remove a directory, and a link that appears after the
        // check is itself removed, not what it points to.
        if (::unlinkat(leaf->dir.get(), leaf->name.c_str(), 0) != 0) return os_fail(errno);
        return {};
      }(),
      "remove", label, target);
}

Status ScopeRoot::remove_empty_dir(const std::string& target, std::string_view label) const {
  return named_failure(
      [&]() -> Status {
        // Links are let through here because the kinds are told apart below, where a link gets the
        // refusal and a file ENOTDIR.
        auto leaf = open_leaf(target, label, false, false);
        if (!leaf) return fail(std::move(leaf.error()));
        if (leaf->dir.get() < 0) return os_fail(ENOENT);
        auto kind = scope_entry_kind(leaf->dir.get(), leaf->name);
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == platform::FileKind::missing) return os_fail(ENOENT);
        if (*kind == platform::FileKind::symlink)
          return fail(scope_link_refusal(label, leaf->shown));
        if (*kind != platform::FileKind::directory) return os_fail(ENOTDIR);
        // The system refuses to remove a directory that still has entries, so no content is lost;
        // that refusal comes back as the error.
        if (::unlinkat(leaf->dir.get(), leaf->name.c_str(), AT_REMOVEDIR) != 0)
          return os_fail(errno);
        return {};
      }(),
      "remove", label, target);
}

Result<std::vector<std::string>> ScopeRoot::list_dir(const std::string& target,
                                                     std::string_view label) const {
  return named_failure(
      [&]() -> Result<std::vector<std::string>> {
        auto leaf = open_leaf(target, label, false, true);
        if (!leaf) return fail(std::move(leaf.error()));
        // Unlike the reads, which answer none, listing below a missing parent is an error.
        if (leaf->dir.get() < 0) return os_fail(ENOENT);
        return platform::list_dir_at(leaf->dir.get(), leaf->name);
      }(),
      "list", label, target);
}

Result<std::optional<std::string>> ScopeRoot::backup(const std::string& target,
                                                     std::string_view suffix,
                                                     std::string_view label,
                                                     platform::Clock& clock) const {
  return named_failure(
      [&]() -> Result<std::optional<std::string>> {
        auto leaf = open_leaf(target, label, false, false);
        if (!leaf) return fail(std::move(leaf.error()));
        // With nothing there to copy the result is none, not an error, so a caller can ask for a
        // backup before a first write.
        if (leaf->dir.get() < 0) return std::optional<std::string>();
        auto kind = scope_entry_kind(leaf->dir.get(), leaf->name);
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == platform::FileKind::missing) return std::optional<std::string>();
        if (*kind == platform::FileKind::symlink)
          return fail(scope_link_refusal(label, leaf->shown));
        std::string name = leaf->name;
        if (!text::is_valid_utf8(name)) name = "config";
        // settings.json with the suffix "bak" becomes settings.json.bak. followed by the stamp. A
        // name that is not UTF-8 has "config" in its place.
        name += "." + std::string(suffix) + "." + utc_backup_stamp(clock);
        // The copy sits beside the original. This path is built from `target` as given, so a
        // relative target gives a relative backup path.
        const std::string backup = platform::join_path(platform::parent_path(target), name);
        // The copy keeps the original's permission bits: a private file's backup stays private.
        if (auto st = platform::copy_file_atomic_at(leaf->dir.get(), leaf->name, name, backup);
            !st) {
          return fail(std::move(st.error()));
        }
        return std::optional<std::string>(backup);
      }(),
      "back up", label, target);
}

// Lists what a write to the target would have to create, parents first. With the root /r, an
// existing /r/a and the target /r/a/b/c, the climb collects /r/a/b/c and /r/a/b, and the result is
// /r/a/b, then /r/a/b/c.
Result<std::vector<std::string>> ScopeRoot::paths_to_create(const std::string& target) const {
  auto abs_path = absolute_path(target);
  if (!abs_path) return fail(std::move(abs_path.error()));
  // Up to the folder of its own that holds the target, else the root.
  const Folder* folder = folder_holding(platform::path_components(*abs_path));
  const std::string base = folder != nullptr ? folder->path : path_;
  std::vector<std::string> missing;
  // The size test ends the climb at the base, which is not listed itself. The text prefix is only
  // a rough test: /r2/x passes it for the base /r, but kind() then refuses the path and the loop
  // stops with an empty list.
  for (std::string p = *abs_path; p.size() > base.size() && p.starts_with(base);
       p = platform::parent_path(p)) {
    // What cannot be looked at below the root (a link on the way) counts as there.
    auto k = kind(p, "path");
    if (!k || *k != platform::FileKind::missing) break;
    missing.push_back(p);
  }
  // Collected from the target upwards, so it is reversed to put a folder before its contents.
  return std::vector<std::string>(missing.rbegin(), missing.rend());
}

Result<std::string> ScopeRoot::artifact_dir(const std::string& artifact_dir) const {
  std::string joined = platform::join_path(path_, artifact_dir);
  // A directory that does not exist yet passes; a link on the way or at the directory, or a path
  // that leaves the root, fails.
  if (auto st = check(joined, "artifact_dir"); !st) return fail(std::move(st.error()));
  return joined;
}

}  // namespace kf::hosts
