// Scope roots and confined file access: every file the agent integration
// reads or writes lives below the root of its scope and is never reached
// through a path that leaves that root or passes a symbolic link. These are
// the primitives for that: the root of a scope, the project root, absolute
// paths, the confinement check, the link refusal, timestamped backups, and
// reading and writing a file under a root. Labels ("run manifest", "events
// spool" ...) only name what was refused in the error messages.
// Thread-safety: no state; each call stands alone. The checks narrow, but do
// not close, the window in which another process could swap a component.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/agent_enums.h"
#include "platform/clock.h"
#include "platform/error.h"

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

// Succeeds when `target` (made absolute) lies below `root` (made absolute),
// compared component by component, and no existing component below the root
// is a symbolic link or resolves outside the canonical root; missing
// components are accepted. Fails with "refusing to access {label} outside
// scope root {root}: {target}", "cannot resolve scope root {root}",
// "unsafe {label} path component in {target}", "refusing to access {label}
// through symlink {path}", "refusing to access {label} outside resolved
// scope root: {canonical}", or an I/O error unchanged.
Status confine_to_scope_root(const std::string& root, const std::string& target,
                             std::string_view label);

// Fails with "refusing to modify symlinked {label} at {path}" when `path`
// itself is a symbolic link; succeeds when it is anything else or missing.
Status ensure_not_symlink(const std::string& path, std::string_view label);

// Copies the file at `path` to the sibling "{name}.{suffix}.{17-digit UTC
// stamp with milliseconds}" ("config" for a name that is not UTF-8) and
// returns the sibling's path; none when `path` cannot be stat'ed.
Result<std::optional<std::string>> timestamped_backup_path(
    const std::string& path, std::string_view suffix,
    platform::Clock& clock = platform::system_clock());

// Whether anything is at `path` with links followed; false also when its
// metadata cannot be read.
bool entry_exists_following(const std::string& path);

// `path` and its ancestors below `root` (both made absolute) that are not
// there, outermost first: what writing `path` creates.
Result<std::vector<std::string>> paths_to_create(const std::string& root,
                                                 const std::string& path);

// Whether a file is at `path` after the checks of read_confined_file, for a
// caller that reads it its own way.
Result<bool> confined_file_exists(const std::string& root, const std::string& path,
                                  std::string_view label);

// The UTF-8 text of the confined, unlinked file at `path`; none when it does
// not exist. Fails with the confinement or link error, the reason text of
// the read, or "stream did not contain valid UTF-8".
Result<std::optional<std::string>> read_confined_file(const std::string& root,
                                                      const std::string& path,
                                                      std::string_view label);

// Writes `bytes` to the confined, unlinked file at `path` atomically
// (platform::write_file_atomic: a ".{name}.{16 hex}.tmp" sibling, fsync,
// rename over the target, directory fsync), creating missing parents. The
// checks run before anything is created. Fails with their errors or the
// reason text of the write; the target is then its previous content.
Status write_file_atomically(const std::string& root, const std::string& path,
                             std::string_view bytes, std::string_view label);

// `artifact_dir` joined onto the absolute root and confined there with the
// label "artifact_dir"; not created.
Result<std::string> resolve_artifact_dir(const std::string& root, const std::string& artifact_dir);

}  // namespace kf::hosts
