#include "hosts/setup/agent_status.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "hosts/setup/hook_settings.h"
#include "hosts/host_table.h"
#include "hosts/setup/mcp_registration.h"
#include "hosts/capture/run_context.h"
#include "hosts/scope_root.h"
#include "hosts/setup/settings_text.h"
#include "core/provenance/digest.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "pipeline/audit_options.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// A host file as the host reads it, or why it cannot be read as such (it is
// missing, a link, or not one document in the host's syntax).
Result<JsonValue> read_host_file(const std::string& path, AgentHost host) {
  if (!entry_exists_following(path)) return fail("is missing");
  auto link = platform::lstat_kind(path);
  if (!link || *link == platform::FileKind::symlink) return fail("is a symbolic link");
  auto text = platform::read_utf8_file(path);
  if (!text) return fail("cannot be read: " + text.error().chained());
  auto value = json::read_json_document(*text, settings_syntax(host));
  if (!value) {
    return fail(fmt::format("cannot be read as {} reads it: {}", host_display_name(host),
                            value.error().chained()));
  }
  return std::move(*value);
}

std::optional<JsonValue> read_host_document(const std::string& path, AgentHost host) {
  auto value = read_host_file(path, host);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Whether the settings document holds, for every managed hook of the record
// at `path`, a group with its fingerprint; the events with more than one
// group of ours go to `repeated`.
bool hooks_configured(const InstallRecord& record, const std::string& path,
                      const std::optional<JsonValue>& settings, JsonValue& repeated) {
  bool any = false;
  bool found_all = true;
  for (const ManagedHook& hook : record.managed_hooks) {
    if (hook.path != path) continue;
    any = true;
    if (!settings) return false;
    if (count_agent_hook_groups(*settings, record.host, hook.event) > 1) {
      repeated.push_back(hook.event);
    }
    auto hooks = settings->find("hooks");
    bool found = false;
    if (hooks != settings->end() && hooks->is_object()) {
      auto groups = hooks->find(hook.event);
      if (groups != hooks->end() && groups->is_array()) {
        for (const JsonValue& group : *groups) {
          found = found || json_fingerprint(group) == hook.fingerprint;
        }
      }
    }
    found_all = found_all && found;
  }
  return any && found_all;
}

bool mcp_registered(const InstallRecord& record, const std::string& root) {
  auto path = mcp_config_path(record.host, record.scope, root);
  if (!path || !entry_exists_following(*path)) return false;
  if (host_facts(record.host)->mcp_format == McpFormat::CodexToml) {
    auto link = platform::lstat_kind(*path);
    if (!link || *link == platform::FileKind::symlink) return false;
    auto text = platform::read_utf8_file(*path);
    if (!text) return false;
    try {
      const toml::table document = toml::parse(*text);
      return document["mcp_servers"]["kestrelfin"]["command"].value<std::string>() ==
             std::string(kMcpServerCommand);
    } catch (const toml::parse_error&) {
      return false;
    }
  }
  auto document = read_host_document(*path, record.host);
  if (!document) return false;
  auto servers = document->find("mcpServers");
  if (servers == document->end() || !servers->is_object()) return false;
  auto entry = servers->find("kestrelfin");
  if (entry == servers->end() || !entry->is_object()) return false;
  auto command = entry->find("command");
  return command != entry->end() && command->is_string() &&
         command->get<std::string>() == kMcpServerCommand;
}

// The program the record's hooks run, read from its settings files; none
// when no file holds a hook of ours.
std::optional<ProgramCheck> record_hook_program(const InstallRecord& record) {
  for (const std::string& path : record.modified_paths) {
    auto settings = read_host_document(path, record.host);
    if (!settings) continue;
    if (auto word = agent_hook_program(*settings, record.host)) return check_hook_program(*word);
  }
  return std::nullopt;
}

// "CMD (PATH, this program)" from a ProgramCheck value.
std::string describe_program(const JsonValue& program) {
  const std::string command = program["command"].get<std::string>();
  if (program["path"].is_null()) return command + " (not found)";
  const std::string path = program["path"].get<std::string>();
  const bool self = program["this_program"].get<bool>();
  if (path == command) return command + (self ? " (this program)" : " (not this program)");
  return fmt::format("{} ({}, {})", command, path, self ? "this program" : "not this program");
}

// KESTRELFIN_POLICY made absolute, else `fallback`'s result.
template <class Fallback>
Result<std::string> status_policy_path(Fallback&& fallback) {
  if (auto from_env = read_env_var(kPolicyVar)) return absolute_path(*from_env);
  return fallback();
}

}  // namespace

JsonValue HostDetection::to_json_value() const {
  JsonValue out = JsonValue::object();
  out["detected"] = detected;
  out["executable"] = executable ? JsonValue(*executable) : JsonValue(nullptr);
  out["host"] = std::string(as_str(host));
  out["project_config"] = project_config;
  return out;
}

HostDetection probe_host(const std::string& root, AgentHost host, const std::string& name,
                         const std::string& directory) {
  HostDetection d;
  d.host = host;
  if (auto found = find_executable_on_path(name)) d.executable = path_to_text(*found);
  d.project_config = entry_exists_following(platform::join_path(root, directory));
  d.detected = d.executable.has_value() || d.project_config;
  return d;
}

std::array<HostDetection, 3> probe_hosts(const std::string& root) {
  std::array<HostDetection, 3> out;
  static_assert(std::size(kHostTable) == out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const HostFacts& row = kHostTable[i];
    out[i] = probe_host(root, row.host, std::string(row.executable), std::string(row.folder));
  }
  return out;
}

AgentHost select_auto_host(const std::array<HostDetection, 3>& detections) {
  // The first detected host in the table's order.
  for (const HostFacts& row : kHostTable) {
    for (const HostDetection& d : detections) {
      if (d.host == row.host && d.detected) return row.host;
    }
  }
  return AgentHost::Generic;
}

std::vector<std::string> host_trust_steps(AgentHost host, AgentScope scope,
                                          const std::string& root, bool hooks) {
  std::vector<std::string> steps;
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return steps;
  const TrustStep& trust = row->trust;
  const bool user = scope == AgentScope::User;
  if (trust.when == TrustWhen::HooksInstalled ? !hooks : user) return steps;
  std::string file;
  if (trust.file == TrustFile::Hooks) {
    file = path_to_text(hook_settings_path(host, scope, root).value_or(""));
  } else if (trust.file == TrustFile::Mcp) {
    file = path_to_text(mcp_config_path(host, scope, root).value_or(""));
  }
  steps.push_back(fmt::format(fmt::runtime(trust.text), file, path_to_text(root)) +
                  (user ? "" : std::string(trust.project_note)));
  return steps;
}

Result<JsonValue> check_install_record(const InstallRecord& record, const std::string& root,
                                       const std::optional<AgentPolicy>& policy) {
  std::vector<std::string> warnings;
  bool sound = true;
  // Why the record needs attention, in words, for the text form.
  std::vector<std::string> reasons;
  JsonValue files = JsonValue::array();
  for (const OwnedPath& owned : record.owned_paths) {
    auto expected = expected_owned_path(record.scope, record.host, owned, root);
    if (!expected) return fail(std::move(expected.error()));
    JsonValue entry = JsonValue::object();
    entry["kind"] = owned.kind;
    entry["path"] = owned.path;
    const bool exists = entry_exists_following(owned.path);
    entry["exists"] = exists;
    bool matches = false;
    std::optional<std::string> unreadable;
    if (!*expected) {
      entry["unexpected_path"] = true;
    } else if (exists) {
      auto bytes = platform::read_file(owned.path);
      if (bytes) {
        matches = sha256_hex(*bytes) == owned.sha256;
      } else {
        unreadable = bytes.error().chained();
      }
    }
    entry["owned_content_matches"] = matches;
    if (!*expected) {
      reasons.push_back(fmt::format("the recorded {} {} is not where install puts it", owned.kind,
                                    owned.path));
    } else if (unreadable) {
      reasons.push_back(
          fmt::format("the {} {} cannot be read: {}", owned.kind, owned.path, *unreadable));
    } else if (!exists) {
      reasons.push_back(fmt::format("the {} {} is missing", owned.kind, owned.path));
    } else if (!matches) {
      reasons.push_back(fmt::format("the {} {} differs from what install wrote", owned.kind,
                                    owned.path));
    }
    sound = sound && matches;
    files.push_back(std::move(entry));
  }
  for (const std::string& modified : record.modified_paths) {
    auto expected = hook_settings_path_matches(record.scope, record.host, modified, root);
    if (!expected) return fail(std::move(expected.error()));
    JsonValue entry = JsonValue::object();
    entry["kind"] = "host_settings";
    entry["path"] = modified;
    entry["exists"] = entry_exists_following(modified);
    JsonValue repeated = JsonValue::array();
    auto document = read_host_file(modified, record.host);
    const bool configured =
        *expected && hooks_configured(record, modified,
                                      document ? std::optional<JsonValue>(*document) : std::nullopt,
                                      repeated);
    if (!*expected) entry["unexpected_path"] = true;
    entry["configured"] = configured;
    entry["duplicate_hooks"] = repeated;
    for (const JsonValue& event : repeated) {
      warnings.push_back(fmt::format("{} holds more than one KestrelFin {} hook group: each "
                                     "session is recorded more than once; run `kestrelfin agent "
                                     "install` again to keep one",
                                     path_to_text(modified), event.get<std::string>()));
    }
    if (!*expected) {
      reasons.push_back(fmt::format("the recorded settings {} are not those {} reads", modified,
                                    host_display_name(record.host)));
    } else if (!document) {
      reasons.push_back(
          fmt::format("the settings file {} {}", modified, document.error().message()));
    } else if (!configured) {
      reasons.push_back(fmt::format("the KestrelFin hooks are missing from {} or were edited",
                                    modified));
    } else if (!repeated.empty()) {
      reasons.push_back(fmt::format("{} holds KestrelFin hook groups more than once", modified));
    }
    sound = sound && configured && repeated.empty();
    files.push_back(std::move(entry));
  }
  const bool automatic = !record.managed_hooks.empty();
  const bool policy_automatic = policy ? policy->captures_automatically() : automatic;
  const bool generic = record.host == AgentHost::Generic;
  const bool capture_consistent = generic || policy_automatic == automatic;
  const bool registered = mcp_registered(record, root);

  JsonValue hook_program = nullptr;
  if (automatic) {
    if (auto check = record_hook_program(record)) {
      hook_program = check->to_json_value();
      if (auto problem = hook_program_warning(*check, record.host)) warnings.push_back(*problem);
      sound = sound && check->path.has_value();
      if (!check->path) reasons.push_back("the program the hooks run is not found");
    }
  }
  if (!generic && !capture_consistent) {
    reasons.push_back(policy_automatic ? "the policy captures automatically, but no hooks are installed"
                                       : "hooks are installed, but the policy does not capture automatically");
  }
  if (!generic && !registered) {
    const auto path = mcp_config_path(record.host, record.scope, root);
    reasons.push_back("the kestrelfin MCP server is not registered in " +
                      path_to_text(path.value_or("")));
  }
  JsonValue mcp_server = nullptr;
  if (!generic) {
    if (auto found = find_executable_on_path(std::string(kMcpServerCommand))) {
      mcp_server = path_to_text(*found);
    } else if (registered) {
      warnings.push_back(*mcp_server_warning(record.host));
    }
  }
  for (std::string& step : host_trust_steps(record.host, record.scope, root, automatic)) {
    warnings.push_back(std::move(step));
  }

  JsonValue out = JsonValue::object();
  out["automatic_capture"] = automatic;
  out["capture_consistent"] = capture_consistent;
  out["capture_reason"] = nullptr;
  out["capture_status"] =
      !generic && record.host != AgentHost::Auto && automatic
          ? "complete_when_transcript_available"
          : "disabled";
  out["files"] = std::move(files);
  if (auto home = host_config_home(record.host, record.scope, root)) {
    JsonValue folder = JsonValue::object();
    folder["env"] = home->from_env ? JsonValue(std::string(*home->from_env)) : JsonValue(nullptr);
    folder["path"] = path_to_text(home->path);
    out["config_folder"] = std::move(folder);
  } else {
    out["config_folder"] = nullptr;
  }
  out["healthy"] = sound && (generic || (capture_consistent && registered));
  out["hook_program"] = std::move(hook_program);
  out["hook_trust_required"] = host_hooks_need_trust(record.host);
  out["host"] = std::string(as_str(record.host));
  out["installed_at"] = record.installed_at;
  out["mcp_registered"] = registered;
  out["mcp_server"] = std::move(mcp_server);
  out["mode"] = std::string(as_str(record.mode));
  out["policy_automatic_capture"] = policy_automatic;
  out["reasons"] = reasons;
  out["scope"] = std::string(as_str(record.scope));
  out["warnings"] = warnings;
  return out;
}

bool all_records_healthy(const std::vector<JsonValue>& entries) {
  for (const JsonValue& entry : entries) {
    auto healthy = entry.find("healthy");
    if (healthy == entry.end() || !healthy->is_boolean() || !healthy->get<bool>()) return false;
  }
  return true;
}

Status run_agent_status(AgentHost host, AgentScope scope, AgentReport& out) {
  auto root_result = resolve_scope_root(scope);
  if (!root_result) return fail(std::move(root_result.error()));
  const std::string root = std::move(*root_result);
  const std::string state_path = install_state_path(root);
  auto loaded = load_scope_install_state(ScopeRoot(root), state_path);
  if (!loaded) return fail(std::move(loaded.error()));

  auto policy_path = status_policy_path([&]() -> Result<std::string> {
    if (scope == AgentScope::User) return project_policy_path();
    return platform::join_path(root, "kestrelfin.toml");
  });
  if (!policy_path) return fail(std::move(policy_path.error()));
  auto [description, policy_error] = describe_policy_file(*policy_path);
  std::optional<AgentPolicy> policy;
  if (entry_exists_following(*policy_path)) {
    if (auto p = load_agent_policy(*policy_path)) policy = std::move(*p);
  }

  std::vector<JsonValue> entries;
  for (const InstallRecord& record :
       collect_matching_install_records(loaded->state.installations, host, scope)) {
    auto entry = check_install_record(record, root, policy);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  const bool installed = !entries.empty();
  const bool ok = !policy_error && !loaded->invalid;
  const bool healthy = ok && installed && all_records_healthy(entries);

  JsonValue report = JsonValue::object();
  report["command"] = "status";
  report["healthy"] = healthy;
  report["host"] = std::string(as_str(host));
  report["installations"] = entries;
  report["installed"] = installed;
  report["ok"] = ok;
  report["policy"] = std::move(description);
  report["root"] = path_to_text(root);
  report["schema_version"] = 1;
  report["scope"] = std::string(as_str(scope));
  report["state_path"] = path_to_text(state_path);
  std::vector<std::string> warnings;
  if (loaded->invalid) warnings.push_back("invalid installation state");
  std::string text =
      fmt::format("KestrelFin agent status\nScope: {}\nInstalled: {}\nHealthy: {}\nRecords: {}",
                  as_str(scope), installed, healthy, entries.size());
  for (const JsonValue& entry : entries) {
    text += fmt::format("\n- {}: {}", entry["host"].get<std::string>(),
                        entry["healthy"].get<bool>() ? "healthy" : "needs attention");
    if (!entry["healthy"].get<bool>() && !entry["reasons"].empty()) {
      std::vector<std::string> why;
      for (const JsonValue& r : entry["reasons"]) why.push_back(r.get<std::string>());
      text += " (" + text::join(why, "; ") + ")";
    }
    if (const JsonValue& folder = entry["config_folder"]; folder.is_object()) {
      text += "; reads " + folder["path"].get<std::string>();
      if (!folder["env"].is_null()) text += " (from " + folder["env"].get<std::string>() + ")";
    }
    if (const JsonValue& program = entry["hook_program"]; program.is_object()) {
      text += "; hooks run " + describe_program(program);
    }
    if (!entry["mcp_server"].is_null()) {
      text += "; kestrelfin-mcp is " + entry["mcp_server"].get<std::string>();
    }
    for (const JsonValue& w : entry["warnings"]) warnings.push_back(w.get<std::string>());
  }
  report["warnings"] = warnings;
  for (const std::string& w : warnings) text += "\nWarning: " + w;
  out = AgentReport{std::move(report), std::move(text)};
  return {};
}

Status run_agent_doctor(AgentReport& out) {
  auto cwd = platform::current_dir();
  if (!cwd) return fail(Error::with_cause("cannot determine current directory", cwd.error()));
  const std::string project_root = find_project_root(*cwd);

  auto policy_path = status_policy_path([] { return project_policy_path(); });
  if (!policy_path) return fail(std::move(policy_path.error()));
  auto [description, policy_error] = describe_policy_file(*policy_path);
  const bool policy_present = entry_exists_following(*policy_path);

  JsonValue image_policy = nullptr;
  JsonValue image_root = nullptr;
  if (auto image = platform::get_env("KESTRELFIN_IMAGE_ROOT"); image && text::is_valid_utf8(*image)) {
    image_root = *image;
    image_policy = describe_policy_file(platform::join_path(*image, "kestrelfin.toml")).first;
  }

  const std::array<HostDetection, 3> detections = probe_hosts(project_root);
  const AgentHost auto_host = select_auto_host(detections);

  const std::string state_path = install_state_path(project_root);
  auto loaded = load_scope_install_state(ScopeRoot(project_root), state_path);
  if (!loaded) return fail(std::move(loaded.error()));

  std::vector<std::string> warnings;
  if (loaded->invalid) warnings.push_back("installation state is invalid: " + path_to_text(state_path));
  if (!policy_present) {
    warnings.push_back("no project kestrelfin.toml; run `kestrelfin agent install`");
  }
  if (policy_error) warnings.push_back(*policy_error);

  auto exe = platform::executable_path();
  if (!exe) return fail(Error::with_cause("cannot resolve KestrelFin executable", exe.error()));
  auto abs_exe = absolute_path(*exe);
  if (!abs_exe) return fail(std::move(abs_exe.error()));
  const bool ok = !loaded->invalid && !policy_error;

  // Where each host reads its user-scope files, its own variable applied.
  JsonValue hosts = JsonValue::array();
  std::vector<std::string> folder_lines;
  auto user_root = resolve_scope_root(AgentScope::User);
  for (const HostDetection& d : detections) {
    JsonValue entry = d.to_json_value();
    entry["user_config_folder"] = nullptr;
    if (user_root) {
      if (auto home = host_config_home(d.host, AgentScope::User, *user_root)) {
        entry["user_config_folder"] = path_to_text(home->path);
        folder_lines.push_back(fmt::format("{} user files: {}{}", host_display_name(d.host),
                                           path_to_text(home->path),
                                           home->from_env ? " (from " + std::string(*home->from_env) + ")" : ""));
      }
    }
    hosts.push_back(std::move(entry));
  }
  JsonValue installations = JsonValue::array();
  for (const InstallRecord& record : loaded->state.installations) {
    installations.push_back(install_record_value(record));
  }

  // The programs the hosts will start: what the bare name finds, what each
  // installation's hooks run, and the MCP server.
  const JsonValue on_path = check_hook_program(kProgramName).to_json_value();
  const std::optional<std::string> mcp_server =
      find_executable_on_path(std::string(kMcpServerCommand));
  JsonValue hook_programs = JsonValue::array();
  std::vector<std::string> program_lines;
  bool mcp_registered = false;
  for (const InstallRecord& record : loaded->state.installations) {
    mcp_registered = mcp_registered || !record.managed_configs.empty();
    if (record.managed_hooks.empty()) continue;
    if (auto check = record_hook_program(record)) {
      JsonValue entry = check->to_json_value();
      entry["host"] = std::string(as_str(record.host));
      entry["scope"] = std::string(as_str(record.scope));
      program_lines.push_back(fmt::format("Hooks of {} ({} scope) run: {}", as_str(record.host),
                                          as_str(record.scope), describe_program(entry)));
      hook_programs.push_back(std::move(entry));
      if (auto problem = hook_program_warning(*check, record.host)) warnings.push_back(*problem);
    }
    for (std::string& step : host_trust_steps(record.host, record.scope, record.root, true)) {
      warnings.push_back(std::move(step));
    }
  }
  if (!mcp_server && mcp_registered) {
    for (const InstallRecord& record : loaded->state.installations) {
      if (record.managed_configs.empty()) continue;
      warnings.push_back(*mcp_server_warning(record.host));
      break;
    }
  }

  JsonValue report = JsonValue::object();
  report["auto_host"] = std::string(as_str(auto_host));
  report["command"] = "doctor";
  report["executable"] = path_to_text(*abs_exe);
  report["hook_programs"] = std::move(hook_programs);
  report["hosts"] = std::move(hosts);
  report["image_policy"] = std::move(image_policy);
  report["image_root"] = std::move(image_root);
  report["installations"] = std::move(installations);
  report["kestrelfin_on_path"] = on_path;
  report["mcp_server"] = mcp_server ? JsonValue(path_to_text(*mcp_server)) : JsonValue(nullptr);
  report["ok"] = ok;
  report["policy"] = std::move(description);
  report["project_root"] = path_to_text(project_root);
  report["schema_version"] = 1;
  report["version"] = std::string(kToolVersion);
  report["warnings"] = warnings;
  std::string text = fmt::format(
      "KestrelFin {}\nExecutable: {}\nProject: {}\nPolicy: {}\nAuto host: {}\nInstallations: "
      "{}\nStatus: {}\nkestrelfin on PATH: {}\nkestrelfin-mcp on PATH: {}",
      kToolVersion, path_to_text(*exe), path_to_text(project_root),
      policy_present ? "present" : "missing", as_str(auto_host),
      loaded->state.installations.size(), ok ? "ok" : "attention required",
      describe_program(on_path),
      mcp_server ? path_to_text(*mcp_server) : "none (it is installed separately)");
  for (const std::string& line : folder_lines) text += "\n" + line;
  for (const std::string& line : program_lines) text += "\n" + line;
  for (const std::string& w : warnings) text += "\nWarning: " + w;
  out = AgentReport{std::move(report), std::move(text)};
  return {};
}

}  // namespace kf::hosts
