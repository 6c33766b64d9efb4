#include "hosts/scope_root.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/text/unicode.h"
#include "core/text/unicode.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

using platform::FileKind;
using platform::PathComponent;

// Whether the components of `path` begin with all of `prefix`'s.
bool has_component_prefix(const std::vector<PathComponent>& path,
                          const std::vector<PathComponent>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> unicode_env(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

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

}  // namespace

// Whether anything is at `path` with links followed.
bool entry_exists_following(const std::string& path) {
  auto kind = platform::stat_kind(path);
  return kind && *kind != FileKind::missing;
}

Result<std::vector<std::string>> paths_to_create(const std::string& root,
                                                 const std::string& path) {
  auto abs_root = absolute_path(root);
  if (!abs_root) return fail(std::move(abs_root.error()));
  auto abs_path = absolute_path(path);
  if (!abs_path) return fail(std::move(abs_path.error()));
  std::vector<std::string> missing;
  for (std::string p = *abs_path; p.size() > abs_root->size() && p.starts_with(*abs_root);
       p = platform::parent_path(p)) {
    if (entry_exists_following(p)) break;
    missing.push_back(p);
  }
  return std::vector<std::string>(missing.rbegin(), missing.rend());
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
      if (!entry_exists_following(*image)) {
        return fail("KESTRELFIN_IMAGE_ROOT does not exist: " + path_to_text(*image));
      }
      return absolute_path(*image);
    }
  }
  return fail("unknown scope");
}

std::string find_project_root(const std::string& start_dir) {
  std::string dir = start_dir;
  for (;;) {
    if (entry_exists_following(platform::join_path(dir, "kestrelfin.toml")) ||
        entry_exists_following(platform::join_path(dir, ".git"))) {
      return dir;
    }
    std::string parent = platform::parent_path(dir);
    if (parent.empty() || parent == dir) return start_dir;
    dir = std::move(parent);
  }
}

Result<std::string> absolute_path(const std::string& path) {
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

std::string path_to_text(std::string_view path) { return text::utf8_lossy(path); }

Status confine_to_scope_root(const std::string& root, const std::string& target,
                             std::string_view label) {
  auto abs_root = absolute_path(root);
  if (!abs_root) return fail(std::move(abs_root.error()));
  auto abs_target = absolute_path(target);
  if (!abs_target) return fail(std::move(abs_target.error()));

  const auto root_parts = platform::path_components(*abs_root);
  const auto target_parts = platform::path_components(*abs_target);
  if (!has_component_prefix(target_parts, root_parts)) {
    return fail(fmt::format("refusing to access {} outside scope root {}: {}", label,
                            path_to_text(*abs_root), path_to_text(*abs_target)));
  }
  auto canonical_root = platform::canonical_path(*abs_root);
  if (!canonical_root) {
    return fail(Error::with_cause("cannot resolve scope root " + path_to_text(*abs_root),
                                  canonical_root.error()));
  }
  const auto canonical_root_parts = platform::path_components(*canonical_root);

  std::string running = *abs_root;
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    const PathComponent& part = target_parts[i];
    if (part.kind != PathComponent::Kind::normal) {
      return fail(fmt::format("unsafe {} path component in {}", label, path_to_text(*abs_target)));
    }
    running = platform::join_path(running, part.text);
    auto kind = platform::lstat_kind(running);
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == FileKind::missing) continue;
    if (*kind == FileKind::symlink) {
      return fail(fmt::format("refusing to access {} through symlink {}", label,
                              path_to_text(running)));
    }
    auto canonical = platform::canonical_path(running);
    if (!canonical) return fail(std::move(canonical.error()));
    if (!has_component_prefix(platform::path_components(*canonical), canonical_root_parts)) {
      return fail(fmt::format("refusing to access {} outside resolved scope root: {}", label,
                              path_to_text(*canonical)));
    }
  }
  return {};
}

Status ensure_not_symlink(const std::string& path, std::string_view label) {
  auto kind = platform::lstat_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == FileKind::symlink) {
    return fail(fmt::format("refusing to modify symlinked {} at {}", label, path_to_text(path)));
  }
  return {};
}

Result<std::optional<std::string>> timestamped_backup_path(const std::string& path,
                                                           std::string_view suffix,
                                                           platform::Clock& clock) {
  if (!entry_exists_following(path)) return std::optional<std::string>();
  std::string name(platform::file_name(path));
  if (name.empty() || !text::is_valid_utf8(name)) name = "config";
  const std::string backup = platform::join_path(
      platform::parent_path(path),
      name + "." + std::string(suffix) + "." + utc_backup_stamp(clock));
  // The copy keeps the original's permission bits: a private file's backup stays private.
  if (auto st = platform::copy_file_atomic(path, backup); !st) return fail(std::move(st.error()));
  return std::optional<std::string>(backup);
}

Result<bool> confined_file_exists(const std::string& root, const std::string& path,
                                  std::string_view label) {
  if (auto st = confine_to_scope_root(root, path, label); !st) return fail(std::move(st.error()));
  auto kind = platform::lstat_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == FileKind::symlink) {
    return fail(fmt::format("refusing to modify symlinked {} at {}", label, path_to_text(path)));
  }
  return *kind != FileKind::missing;
}

Result<std::optional<std::string>> read_confined_file(const std::string& root,
                                                      const std::string& path,
                                                      std::string_view label) {
  auto exists = confined_file_exists(root, path, label);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::optional<std::string>();
  auto text = platform::read_file(path);
  if (!text) return fail(std::move(text.error()));
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

Status write_file_atomically(const std::string& root, const std::string& path,
                             std::string_view bytes, std::string_view label) {
  if (auto st = confine_to_scope_root(root, path, label); !st) return st;
  if (auto st = ensure_not_symlink(path, label); !st) return st;
  const std::string parent = platform::parent_path(path);
  if (!parent.empty()) {
    if (auto st = platform::create_dirs(parent); !st) return st;
  }
  // The temporary is a sibling of `path`, so its directory passed the
  // confinement above; the platform write replaces a link that appears at
  // `path` meanwhile instead of writing through it.
  return platform::write_file_atomic(path, bytes);
}

Result<std::string> resolve_artifact_dir(const std::string& root,
                                         const std::string& artifact_dir) {
  auto abs_root = absolute_path(root);
  if (!abs_root) return abs_root;
  std::string joined = platform::join_path(*abs_root, artifact_dir);
  if (auto st = confine_to_scope_root(*abs_root, joined, "artifact_dir"); !st) {
    return fail(std::move(st.error()));
  }
  return joined;
}

}  // namespace kf::hosts
