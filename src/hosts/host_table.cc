/*
 * Answers questions about a host from its row in kHostTable; a host without a row gets the empty
 * or false answer. The config-home lookup also consults the environment at the user scope, and
 * host_config_roots builds on it to list the folders that lie outside the root or are reached
 * through a link.
 */
#include "hosts/host_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// Whether `folder` lies strictly below `root`, component by component.
bool strictly_below(const std::string& folder, const std::string& root) {
  const auto f = platform::path_components(folder);
  const auto r = platform::path_components(root);
  // Equal length fails too, so a folder is not below itself. Comparing components rather than text
  // keeps /home/ab from counting as below /home/a.
  if (f.size() <= r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (f[i] != r[i]) return false;
  }
  return true;
}

// A link at `path` owned by this user to a folder of this user.
bool user_owned_folder_link(const std::string& path) {
  struct stat link {};
  // lstat reads the link itself and stat what it leads to, so both owners can be compared; a
  // dangling link fails at the stat.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
  const uid_t me = ::geteuid();
  return link.st_uid == me && target.st_uid == me;
}

}  // namespace

const HostFacts* host_facts(AgentHost host) {
  for (const HostFacts& row : kHostTable) {
    if (row.host == host) return &row;
  }
  return nullptr;
}

bool host_hands_over_transcript(AgentHost host, HookEvent event) {
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return false;
  for (const HookEvent e : row->transcript_events) {
    if (e == event) return true;
  }
  return false;
}

bool host_hooks_need_trust(AgentHost host) {
  const HostFacts* row = host_facts(host);
  return row != nullptr && row->hooks_need_trust;
}

std::optional<HostConfigHome> host_config_home(AgentHost host, AgentScope scope,
                                               const std::string& root) {
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return std::nullopt;
  if (scope == AgentScope::User) {
    auto value = platform::get_env(std::string(row->home_env));
    // A value that is unset, empty, not UTF-8 or cannot be made absolute falls through to the
    // default folder below `root`.
    if (value && !value->empty() && text::is_valid_utf8(*value)) {
      auto abs = absolute_path(*value);
      if (abs) {
        // GEMINI_CLI_HOME=/srv/g gives the path /srv/g/.gemini and the named folder /srv/g;
        // CODEX_HOME=/srv/c gives /srv/c for both.
        std::string path = row->home_kind == HomeVariable::Home
                               ? platform::join_path(*abs, std::string(row->folder))
                               : *abs;
        return HostConfigHome{std::move(path), row->home_env, *abs};
      }
    }
  }
  return HostConfigHome{platform::join_path(root, std::string(row->folder)), std::nullopt, ""};
}

std::vector<std::string> host_config_roots(AgentHost host, AgentScope scope,
                                           const std::string& root) {
  std::vector<std::string> out;
  if (scope != AgentScope::User) return out;
  for (const HostFacts& row : kHostTable) {
    if (host != AgentHost::Auto && host != row.host) continue;
    auto home = host_config_home(row.host, scope, root);
    if (!home) continue;
    // A named folder below `root` is reached through the root itself and needs an entry of its own
    // only when it is a link, which the second branch tests.
    if (!home->named.empty() && !strictly_below(home->named, root)) {
      out.push_back(home->named);
    } else if (user_owned_folder_link(home->path)) {
      out.push_back(home->path);
    }
  }
  return out;
}

}  // namespace kf::hosts
