// Scope roots and confined file access: every file the agent integration
// reads or writes below the root of its scope goes through one ScopeRoot,
// the root opened once as a directory descriptor, and is never reached
// through a path that leaves that root or passes a symbolic link. Beside
// the handle: the root of a scope, the project root and path texts. Labels
// ("run manifest", "events spool" ...) only name what was refused in the
// error messages.
// Thread-safety: a ScopeRoot is immutable once opened and may be used from
// several threads; each access resolves its path afresh from the root's
// descriptor, so no check is ever separated from the use it guards. Files
// outside the root (a host's transcript, a policy named by the
// environment) and the root's own path are read as their callers decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/agent_enums.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {

// The root directory of a scope: the project root found from the working
// directory, HOME (else USERPROFILE), or KESTRELFIN_IMAGE_ROOT, which must
// exist. Not canonicalised. Fails with "cannot determine current directory",
// "HOME/USERPROFILE is not set for user scope", "image scope requires
// KESTRELFIN_IMAGE_ROOT to name the provisioned image root" or
// "KESTRELFIN_IMAGE_ROOT does not exist: {}".
Result<std::string> resolve_scope_root(AgentScope scope);

// The nearest of `start_dir` and its ancestors that holds "kestrelfin.toml"
// or ".git" (any kind, links followed); `start_dir` itself when none does.
std::string find_project_root(const std::string& start_dir);

// An absolute path unchanged; a relative one joined onto the working
// directory (no normalisation, no link resolution). Fails with the reason
// text when the working directory cannot be determined.
Result<std::string> absolute_path(const std::string& path);
Result<std::string> absolute_path_string(const std::string& path);
// The display text of a path: ill-formed UTF-8 replaced by U+FFFD.
std::string path_to_text(std::string_view path);

// Whether anything is at `path` with links followed; false also when its
// metadata cannot be read.
bool entry_exists_following(const std::string& path);

// The UTC time of `clock` as the 17 digits of a backup's name: year to
// milliseconds ("20261216170512345"). Its first 14 digits are the time to
// the second.
std::string utc_backup_stamp(platform::Clock& clock);

// A scope root held open as a directory descriptor, through which every
// access below the root goes. A target path (absolute, or relative to the
// working directory) must lie below the root, compared component by
// component, with no "." or ".." after the root; each of its components
// below the root is then reached from the root's descriptor without
// following a link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else
// one O_NOFOLLOW step per component), so a component swapped for a link
// after the handle was opened is refused like one that was a link before.
// The refusals: "refusing to access {label} outside scope root {root}:
// {target}", "unsafe {label} path component in {target}", "refusing to
// access {label} through symlink {path}" (the first link, also a link at
// the target itself), and "cannot resolve scope root {root}" over the
// reason text when the root could not be opened. Other failures carry the
// system's reason text ("Not a directory", "Is a directory").
class ScopeRoot {
 public:
  // Opens `root` (made absolute; links in the root's own path followed).
  // A failed open is kept and returned by each access once its target has
  // passed the path checks, so a target outside the root is named as such.
  explicit ScopeRoot(const std::string& root);
  // Opens `root` as above and each of `folders` as a root of its own for
  // the paths strictly below it (a host's config folder that an
  // environment variable moves out of the root, or that the user made a
  // link): the folder's own path is followed as the root's is, and nothing
  // below it is reached through a link. A folder that cannot be opened
  // fails each access below it with "cannot open {folder}" and the reason.
  ScopeRoot(const std::string& root, const std::vector<std::string>& folders);

  // The root's absolute path text (not canonicalised).
  const std::string& path() const { return path_; }

  // Succeeds when `target` may be accessed: below the root, and no existing
  // component of it a link. Missing components are accepted. For checks
  // made before anything is written.
  Status check(const std::string& target, std::string_view label) const;

  // The kind of `target`, a link at the target itself reported as a link
  // and not refused; `missing` also when a parent is missing or no folder.
  Result<platform::FileKind> kind(const std::string& target, std::string_view label) const;

  // Fails with "refusing to modify symlinked {label} at {target}" when
  // `target` itself is a link; succeeds when it is anything else or missing.
  Status ensure_not_symlink(const std::string& target, std::string_view label) const;

  // The bytes of the file at `target`; none when it does not exist. At most
  // `limit` bytes, as platform::read_fd has it.
  Result<std::optional<std::string>> read_file(const std::string& target, std::string_view label,
                                               std::uint64_t limit = UINT64_MAX) const;
  // read_file of UTF-8 text; fails with "stream did not contain valid UTF-8".
  Result<std::optional<std::string>> read_text(const std::string& target, std::string_view label,
                                               std::uint64_t limit = UINT64_MAX) const;
  // Hands the bytes of the file at `target` to `each` in pieces
  // (platform::read_fd_in_chunks); false when it does not exist.
  Result<bool> read_in_chunks(const std::string& target, std::string_view label,
                              const std::function<void(std::string_view)>& each) const;

  // Replaces the file at `target` with `bytes` atomically
  // (platform::write_file_atomic_at: a ".{name}.{16 hex}.tmp" sibling
  // created through the parent's descriptor, fsync, renameat over the
  // target, fsync of the parent), creating missing parents; a replaced
  // file keeps its permission bits, a new one gets `new_file_mode` less
  // the umask. Fails with the refusals or the reason text; the target then
  // holds its previous content.
  Status write_file(const std::string& target, std::string_view bytes, std::string_view label,
                    unsigned new_file_mode = 0666) const;

  // Appends `bytes` to the file at `target` (platform::append_file_at),
  // creating it and its missing parents.
  Status append_file(const std::string& target, std::string_view bytes,
                     std::string_view label) const;

  // Creates directory `target` and its missing ancestors below the root.
  Status create_dirs(const std::string& target, std::string_view label) const;

  // Removes the file at `target` (unlinkat); fails also when nothing is
  // there.
  Status remove_file(const std::string& target, std::string_view label) const;

  // Removes directory `target` when it holds no entries; fails with "Not a
  // directory", "Directory not empty" or "No such file or directory".
  Status remove_empty_dir(const std::string& target, std::string_view label) const;

  // The names in directory `target`, sorted byte-wise.
  Result<std::vector<std::string>> list_dir(const std::string& target,
                                            std::string_view label) const;

  // Copies the file at `target` to the sibling "{name}.{suffix}.{17-digit
  // UTC stamp with milliseconds}" ("config" for a name that is not UTF-8)
  // with its permission bits and returns the sibling's path; none when
  // nothing is at `target`.
  Result<std::optional<std::string>> backup(
      const std::string& target, std::string_view suffix, std::string_view label,
      platform::Clock& clock = platform::system_clock()) const;

  // `target` and its ancestors below the root that are not there, outermost
  // first: what writing `target` creates. A link counts as there.
  Result<std::vector<std::string>> paths_to_create(const std::string& target) const;

  // `artifact_dir` joined onto the root and checked there with the label
  // "artifact_dir"; not created.
  Result<std::string> artifact_dir(const std::string& artifact_dir) const;

 private:
  struct Target;
  struct Leaf;
  Result<Target> locate(const std::string& target, std::string_view label) const;
  Result<int> open_dir(const Target& target, std::size_t count, std::string_view label,
                       bool create) const;
  Result<Leaf> open_leaf(const std::string& target, std::string_view label, bool create,
                         bool refuse_link) const;

  // A folder below which paths are resolved from its own descriptor.
  struct Folder {
    std::string path;
    platform::FdGuard fd;
    std::optional<Error> open_error;
  };

  // The deepest folder of its own that holds the absolute path with these
  // components strictly below it; none for the root.
  const Folder* folder_holding(const std::vector<platform::PathComponent>& target_parts) const;

  std::string path_;
  platform::FdGuard fd_;
  std::optional<Error> open_error_;
  std::vector<Folder> folders_;
};

}  // namespace kf::hosts
