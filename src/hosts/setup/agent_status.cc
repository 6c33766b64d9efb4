/*
 * Builds two reports on this program's installation in agent hosts, a status and a doctor's
 * report, each as a JSON value and as text. The status checks every matching installation record
 * against the disk, the host's settings and the policy, and gathers reasons and warnings per
 * record. The doctor probes the known hosts and lists the programs they would start, without
 * judging the health of a record. Both fill a report struct, derive the text from the same data,
 * and assign the caller's output as their last step, so a run that fails leaves it untouched.
 */
#include "hosts/setup/agent_status.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "core/json/json_record.h"
#include "core/provenance/digest.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "hosts/capture/run_context.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "hosts/setup/hook_settings.h"
#include "hosts/setup/mcp_registration.h"
#include "hosts/setup/settings_text.h"
#include "pipeline/audit_options.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// A host file as the host reads it, or why it cannot be read as such (it is
// missing, a link, or not one document in the host's syntax).
Result<JsonValue> read_host_file(const std::string& path, AgentHost host) {
  // The error texts are verb phrases because settings_file_entry puts them right after the path,
  // as in "the settings file PATH is missing". This test follows links, so a link whose target is
  // gone is reported as missing and not as a link.
  if (!entry_exists_following(path)) return fail("is missing");
  auto link = platform::lstat_kind(path);
  if (!link || *link == platform::FileKind::symlink) return fail("is a symbolic link");
  auto text = platform::read_utf8_file(path);
  if (!text) return fail("cannot be read: " + text.error().chained());
  // The syntax depends on the host, so the same bytes may be a valid document for one host and an
  // error for another.
  auto value = json::read_json_document(*text, settings_syntax(host));
  if (!value) {
    return fail(fmt::format("cannot be read as {} reads it: {}", host_display_name(host),
                            value.error().chained()));
  }
  return std::move(*value);
}

// The same read with the reason dropped, for callers that treat a missing, linked or malformed
// file alike. A caller that has to explain the failure uses read_host_file.
std::optional<JsonValue> read_host_document(const std::string& path, AgentHost host) {
  auto value = read_host_file(path, host);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Whether the settings document holds, for every managed hook of the record
// at `path`, a group with its fingerprint; the events with more than one
// group of ours go to `repeated`.
bool hooks_configured(const InstallRecord& record, const std::string& path,
                      const std::optional<JsonValue>& settings,
                      std::vector<std::string>& repeated) {
  // Stays false when the record has no managed hook at `path`. The result is then false, so a
  // listed settings file without a recorded hook does not count as configured.
  bool any = false;
  bool found_all = true;
  for (const ManagedHook& hook : record.managed_hooks) {
    if (hook.path != path) continue;
    any = true;
    if (!settings) return false;
    // Counted before the fingerprints are compared, so an event with repeated groups is noted even
    // when none of them matches what was recorded.
    if (count_agent_hook_groups(*settings, record.host, hook.event) > 1) {
      repeated.push_back(hook.event);
    }
    auto hooks = settings->find("hooks");
    bool found = false;
    if (hooks != settings->end() && hooks->is_object()) {
      auto groups = hooks->find(hook.event);
      if (groups != hooks->end() && groups->is_array()) {
        for (const JsonValue& group : *groups) {
          // The whole group is fingerprinted, so a group of ours whose content was edited no
          // longer matches and counts as not found.
          found = found || json_fingerprint(group) == hook.fingerprint;
        }
      }
    }
    // The loop goes on after a miss so that `repeated` is complete. With two hooks, the first
    // edited and the second present twice, the result is false and `repeated` still names the
    // second event.
    found_all = found_all && found;
  }
  return any && found_all;
}

// Looks in the host's own configuration file, not in the record, for a server entry named
// kestrelfin whose command is kMcpServerCommand. Other keys of the entry are not compared. A file
// that is missing, a link or malformed gives false and no error.
bool mcp_registered(const InstallRecord& record, const std::string& root) {
  auto path = mcp_config_path(record.host, record.scope, root);
  if (!path || !entry_exists_following(*path)) return false;
  if (host_facts(record.host)->mcp_format == McpFormat::CodexToml) {
    // The TOML branch does not go through read_host_file, so it has to repeat the refusal of links
    // that the JSON branch gets from there.
    auto link = platform::lstat_kind(*path);
    if (!link || *link == platform::FileKind::symlink) return false;
    auto text = platform::read_utf8_file(*path);
    if (!text) return false;
    // toml::parse reports bad syntax by throwing here, and the catch turns that into "not
    // registered" so the exception does not leave the function.
    try {
      const toml::table document = toml::parse(*text);
      // Indexing a missing table or key in toml++ gives an empty view, and value() gives an empty
      // optional for it or for a value that is not a string. One comparison therefore covers every
      // absent level.
      return document["mcp_servers"]["kestrelfin"]["command"].value<std::string>() ==
             std::string(kMcpServerCommand);
    } catch (const toml::parse_error&) {
      return false;
    }
  }
  // JSON needs each level tested by hand, because find() is only useful on an object and
  // get<std::string>() needs a string.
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
  // The first readable file that yields a program decides. Later files are not consulted, and
  // unreadable ones are skipped without a word, since settings_file_entry reports those for the
  // status.
  for (const std::string& path : record.modified_paths) {
    auto settings = read_host_document(path, record.host);
    if (!settings) continue;
    if (auto word = agent_hook_program(*settings, record.host)) return check_hook_program(*word);
  }
  return std::nullopt;
}

// KESTRELFIN_POLICY made absolute, else `fallback`'s result.
template <class Fallback>
Result<std::string> status_policy_path(Fallback&& fallback) {
  // A set variable wins outright: `fallback` is not called, and a failure to make the value
  // absolute is returned, not replaced by the default path.
  if (auto from_env = read_env_var(kPolicyVar)) return absolute_path(*from_env);
  return fallback();
}

// A program the host will start, as the reports show it.
struct ProgramObject {
  // What the host's configuration names, which may be a bare name or a full path; `path` is what
  // that was resolved to.
  std::string command;
  std::optional<std::string> path;  // null when nothing is found
  bool this_program = false;
};

// The program one installation's hooks run.
struct HookProgramObject {
  // Same facts as ProgramObject plus the host and scope, since the doctor lists the programs of
  // all records in one flat array. doctor_programs fills it by position, so the field order
  // matters.
  std::string command;
  AgentHost host = AgentHost::Generic;
  std::optional<std::string> path;
  AgentScope scope = AgentScope::Project;
  bool this_program = false;
};

// One file of a record in the status: an owned file (with whether its
// content is what install wrote) or a settings file (with whether our hook
// groups are there, and the events that hold more than one).
struct StatusFile {
  // Set for settings files only, so an owned file leaves the key out of the JSON.
  std::optional<bool> configured;
  // Set for every settings file, and an empty list means no repeats. check_install_record
  // dereferences it without a test.
  std::optional<std::vector<std::string>> duplicate_hooks;
  bool exists = false;
  std::string kind;
  // Set for every owned file, including a missing or unexpected one, where it is false.
  // check_install_record relies on that.
  std::optional<bool> owned_content_matches;
  std::string path;
  std::optional<bool> unexpected_path;  // only when true
};

// The folder a host reads, and the variable that moved it.
struct ConfigFolderObject {
  // Null when the folder was not moved by a variable.
  std::optional<std::string> env;
  std::string path;
};

// The health entry of one installation record.
struct StatusEntry {
  // Whether the record holds managed hooks. It is taken from the record alone, so it stays true
  // when the hooks have since vanished from the settings.
  bool automatic_capture = false;
  // Whether hooks and policy agree on automatic capture; always true for the generic host.
  bool capture_consistent = false;
  std::optional<std::string> capture_reason;  // always null
  std::string capture_status;
  std::optional<ConfigFolderObject> config_folder;
  std::vector<StatusFile> files;
  bool healthy = false;
  std::optional<ProgramObject> hook_program;
  bool hook_trust_required = false;
  AgentHost host = AgentHost::Generic;
  std::string installed_at;
  bool mcp_registered = false;
  std::optional<std::string> mcp_server;
  AgentMode mode = AgentMode::Coach;
  bool policy_automatic_capture = false;
  // Why the entry needs attention; printed in its status line only while the entry is unhealthy.
  std::vector<std::string> reasons;
  AgentScope scope = AgentScope::Project;
  // Things to tell the user. run_agent_status copies them into the report's own list as well, so
  // they appear in both places of the JSON.
  std::vector<std::string> warnings;
};

// `ok` speaks of the inputs (policy and installation state), `healthy` of the installations too.
// With nothing installed and valid inputs, `ok` is true while `healthy` and `installed` are false.
struct StatusReport {
  std::string command = "status";
  bool healthy = false;
  AgentHost host = AgentHost::Auto;
  std::vector<StatusEntry> installations;
  bool installed = false;
  bool ok = false;
  JsonValue policy;
  std::string root;
  std::uint32_t schema_version = 1;
  AgentScope scope = AgentScope::Project;
  std::string state_path;
  std::vector<std::string> warnings;
};

// One probed host in the doctor's report.
struct DoctorHost {
  bool detected = false;
  std::optional<std::string> executable;
  AgentHost host = AgentHost::Generic;
  bool project_config = false;
  std::optional<std::string> user_config_folder;
};

// `installations` holds the records themselves as JSON, not health entries as in StatusReport, and
// `ok` covers only the policy and the installation state. Missing programs show up as nulls and
// warnings.
struct DoctorReport {
  AgentHost auto_host = AgentHost::Generic;
  std::string command = "doctor";
  std::string executable;
  std::vector<HookProgramObject> hook_programs;
  std::vector<DoctorHost> hosts;
  JsonValue image_policy;
  std::optional<std::string> image_root;
  std::vector<JsonValue> installations;
  ProgramObject kestrelfin_on_path;
  std::optional<std::string> mcp_server;
  bool ok = false;
  JsonValue policy;
  std::string project_root;
  std::uint32_t schema_version = 1;
  std::string version;
  std::vector<std::string> warnings;
};

}  // namespace
}  // namespace kf::hosts

namespace kf::json {
// The JSON name given here differs from the C++ type, as ProgramCheck is also the C++ type that
// program_object converts from. The report types sit in an unnamed namespace, which is why it is
// closed above and reopened below, yet `hosts::` still finds them within this source file.
KF_JSON_RECORD_NAMED(hosts::ProgramObject, "ProgramCheck", KF_REQUIRED(command), KF_REQUIRED(path),
                     KF_REQUIRED(this_program));
KF_JSON_RECORD_NAMED(hosts::HookProgramObject, "HookProgram", KF_REQUIRED(command),
                     KF_REQUIRED(host), KF_REQUIRED(path), KF_REQUIRED(scope),
                     KF_REQUIRED(this_program));
// The optional keys tell the two kinds of file apart: owned files carry owned_content_matches,
// settings files carry configured and duplicate_hooks.
KF_JSON_RECORD(hosts::StatusFile, KF_OPTIONAL(configured, Omit::WhenAbsent),
               KF_OPTIONAL(duplicate_hooks, Omit::WhenAbsent), KF_REQUIRED(exists),
               KF_REQUIRED(kind), KF_OPTIONAL(owned_content_matches, Omit::WhenAbsent),
               KF_REQUIRED(path), KF_OPTIONAL(unexpected_path, Omit::WhenAbsent));
KF_JSON_RECORD_NAMED(hosts::ConfigFolderObject, "ConfigFolder", KF_REQUIRED(env),
                     KF_REQUIRED(path));
KF_JSON_RECORD(hosts::StatusEntry, KF_REQUIRED(automatic_capture), KF_REQUIRED(capture_consistent),
               KF_REQUIRED(capture_reason), KF_REQUIRED(capture_status), KF_REQUIRED(config_folder),
               KF_REQUIRED(files), KF_REQUIRED(healthy), KF_REQUIRED(hook_program),
               KF_REQUIRED(hook_trust_required), KF_REQUIRED(host), KF_REQUIRED(installed_at),
               KF_REQUIRED(mcp_registered), KF_REQUIRED(mcp_server), KF_REQUIRED(mode),
               KF_REQUIRED(policy_automatic_capture), KF_REQUIRED(reasons), KF_REQUIRED(scope),
               KF_REQUIRED(warnings));
KF_JSON_RECORD(hosts::StatusReport, KF_REQUIRED(command), KF_REQUIRED(healthy), KF_REQUIRED(host),
               KF_REQUIRED(installations), KF_REQUIRED(installed), KF_REQUIRED(ok),
               KF_REQUIRED(policy), KF_REQUIRED(root), KF_REQUIRED(schema_version),
               KF_REQUIRED(scope), KF_REQUIRED(state_path), KF_REQUIRED(warnings));
KF_JSON_RECORD(hosts::DoctorHost, KF_REQUIRED(detected), KF_REQUIRED(executable), KF_REQUIRED(host),
               KF_REQUIRED(project_config), KF_REQUIRED(user_config_folder));
KF_JSON_RECORD(hosts::DoctorReport, KF_REQUIRED(auto_host), KF_REQUIRED(command),
               KF_REQUIRED(executable), KF_REQUIRED(hook_programs), KF_REQUIRED(hosts),
               KF_REQUIRED(image_policy), KF_REQUIRED(image_root), KF_REQUIRED(installations),
               KF_REQUIRED(kestrelfin_on_path), KF_REQUIRED(mcp_server), KF_REQUIRED(ok),
               KF_REQUIRED(policy), KF_REQUIRED(project_root), KF_REQUIRED(schema_version),
               KF_REQUIRED(version), KF_REQUIRED(warnings));
}  // namespace kf::json

namespace kf::hosts {
namespace {

// Turns the path into text for the reports; an unresolved program keeps its command and has no
// path.
ProgramObject program_object(const ProgramCheck& check) {
  ProgramObject out;
  out.command = check.command;
  if (check.path) out.path = path_to_text(*check.path);
  out.this_program = check.this_program;
  return out;
}

// "CMD (PATH, this program)".
std::string describe_program(const std::string& command, const std::optional<std::string>& path,
                             bool self) {
  // Tested first, so `self` has no effect when no path is known.
  if (!path) return command + " (not found)";
  // Avoids printing a path twice. The command /opt/kestrelfin found at that same path gives
  // "/opt/kestrelfin (this program)", while the bare kestrelfin gives "kestrelfin
  // (/opt/kestrelfin, this program)".
  if (*path == command) return command + (self ? " (this program)" : " (not this program)");
  return fmt::format("{} ({}, {})", command, *path, self ? "this program" : "not this program");
}

std::string describe_program(const ProgramObject& program) {
  return describe_program(program.command, program.path, program.this_program);
}

// The entry of an owned file; its reason, when it needs attention, to
// `reasons`.
StatusFile owned_file_entry(const OwnedPath& owned, bool expected,
                            std::vector<std::string>& reasons) {
  StatusFile entry;
  entry.kind = owned.kind;
  entry.path = owned.path;
  entry.exists = entry_exists_following(owned.path);
  bool matches = false;
  std::optional<std::string> unreadable;
  // A file recorded at an unexpected place is not read or hashed. It keeps `matches` false, so it
  // still counts against the record's health.
  if (!expected) {
    entry.unexpected_path = true;
  } else if (entry.exists) {
    auto bytes = platform::read_file(owned.path);
    if (bytes) {
      // The hash covers the raw bytes, so even a change of line endings counts as a difference.
      matches = sha256_hex(*bytes) == owned.sha256;
    } else {
      unreadable = bytes.error().chained();
    }
  }
  entry.owned_content_matches = matches;
  // At most one reason per file, the most basic one first. `unreadable` is only set for a file
  // that exists, so testing it before the missing case cannot hide a missing file.
  if (!expected) {
    reasons.push_back(
        fmt::format("the recorded {} {} is not where install puts it", owned.kind, owned.path));
  } else if (unreadable) {
    reasons.push_back(
        fmt::format("the {} {} cannot be read: {}", owned.kind, owned.path, *unreadable));
  } else if (!entry.exists) {
    reasons.push_back(fmt::format("the {} {} is missing", owned.kind, owned.path));
  } else if (!matches) {
    reasons.push_back(
        fmt::format("the {} {} differs from what install wrote", owned.kind, owned.path));
  }
  return entry;
}

// The entry of a settings file install modified; its reason to `reasons`,
// a warning for each event that holds our group more than once to
// `warnings`.
StatusFile settings_file_entry(const InstallRecord& record, const std::string& modified,
                               bool expected, std::vector<std::string>& reasons,
                               std::vector<std::string>& warnings) {
  StatusFile entry;
  entry.kind = "host_settings";
  entry.path = modified;
  entry.exists = entry_exists_following(modified);
  std::vector<std::string> repeated;
  // Read through read_host_file and not read_host_document, because the error text is needed for
  // the reason below.
  auto document = read_host_file(modified, record.host);
  const bool configured =
      expected &&
      hooks_configured(record, modified,
                       document ? std::optional<JsonValue>(*document) : std::nullopt, repeated);
  // For an unexpected path hooks_configured was not called, so `configured` is false and
  // `repeated` is empty: the reason names the wrong place and nothing about hooks.
  if (!expected) entry.unexpected_path = true;
  entry.configured = configured;
  // Repeats are warned about whether or not the hooks matched. The reasons below name them only
  // when nothing more basic is wrong.
  for (const std::string& event : repeated) {
    warnings.push_back(
        fmt::format("{} holds more than one KestrelFin {} hook group: each "
                    "session is recorded more than once; run `kestrelfin agent "
                    "install` again to keep one",
                    path_to_text(modified), event));
  }
  if (!expected) {
    reasons.push_back(fmt::format("the recorded settings {} are not those {} reads", modified,
                                  host_display_name(record.host)));
  } else if (!document) {
    // The message begins with a verb, so it follows the path directly.
    reasons.push_back(fmt::format("the settings file {} {}", modified, document.error().message()));
  } else if (!configured) {
    reasons.push_back(
        fmt::format("the KestrelFin hooks are missing from {} or were edited", modified));
  } else if (!repeated.empty()) {
    reasons.push_back(fmt::format("{} holds KestrelFin hook groups more than once", modified));
  }
  // Moved last, because the loop and the reasons above still read `repeated`. The field is set
  // even when the list is empty.
  entry.duplicate_hooks = std::move(repeated);
  return entry;
}

// The capture, hook program and MCP server of the record into `out`, whose
// files are checked; whether all of it is sound.
bool check_record_capture(const InstallRecord& record, const std::string& root,
                          const std::optional<AgentPolicy>& policy, StatusEntry& out) {
  bool sound = true;
  const bool automatic = !record.managed_hooks.empty();
  // Without a loaded policy the record's own state stands in for it, so the two agree and no
  // mismatch is reported.
  const bool policy_automatic = policy ? policy->captures_automatically() : automatic;
  const bool generic = record.host == AgentHost::Generic;
  out.automatic_capture = automatic;
  out.policy_automatic_capture = policy_automatic;
  // The generic host is exempt here and from the MCP checks below; only the file checks and the
  // hook program can make its entry unhealthy.
  out.capture_consistent = generic || policy_automatic == automatic;
  out.mcp_registered = mcp_registered(record, root);
  if (automatic) {
    // When the settings yield no program, `sound` stays true: this step judges only a program that
    // was named. Hooks missing from a listed settings file are caught by settings_file_entry.
    if (auto check = record_hook_program(record)) {
      out.hook_program = program_object(*check);
      if (auto problem = hook_program_warning(*check, record.host)) {
        out.warnings.push_back(*problem);
      }
      // Only a program that cannot be found is unsound. One that is found but draws a warning,
      // such as another copy, leaves the health alone.
      sound = check->path.has_value();
      if (!check->path) out.reasons.push_back("the program the hooks run is not found");
    }
  }
  if (!generic && !out.capture_consistent) {
    out.reasons.push_back(
        policy_automatic ? "the policy captures automatically, but no hooks are installed"
                         : "hooks are installed, but the policy does not capture automatically");
  }
  if (!generic && !out.mcp_registered) {
    // The reason is still given when no configuration path can be worked out; the path at its end
    // is then empty.
    const auto path = mcp_config_path(record.host, record.scope, root);
    out.reasons.push_back("the kestrelfin MCP server is not registered in " +
                          path_to_text(path.value_or("")));
  }
  if (!generic) {
    // A server program that is not on PATH is a warning and not a reason: registration counts
    // towards health, the presence of the program does not. Nothing is said when the server is not
    // registered either.
    if (auto found = find_executable_on_path(std::string(kMcpServerCommand))) {
      out.mcp_server = path_to_text(*found);
    } else if (out.mcp_registered) {
      out.warnings.push_back(*mcp_server_warning(record.host));
    }
  }
  // Trust steps are reminders for the user. They are listed as warnings whatever the health of the
  // record.
  for (std::string& step : host_trust_steps(record.host, record.scope, root, automatic)) {
    out.warnings.push_back(std::move(step));
  }
  // Says what the installation is set up to do, not whether it works: the program and settings
  // checks above have no part in it.
  out.capture_status = !generic && record.host != AgentHost::Auto && automatic
                           ? "complete_when_transcript_available"
                           : "disabled";
  return sound && (generic || (out.capture_consistent && out.mcp_registered));
}

// The health entry of one record against the disk and the policy (none when
// no policy loaded): its files, its hook groups (present, not repeated), the
// program its hooks run, whether `kestrelfin-mcp` is on PATH, and its
// "warnings". Fails when an ownership or settings-path decision fails.
Result<StatusEntry> check_install_record(const InstallRecord& record, const std::string& root,
                                         const std::optional<AgentPolicy>& policy) {
  StatusEntry out;
  bool sound = true;
  // Kept apart from out.warnings so that it can be handed to settings_file_entry while
  // `out.reasons` is filled, then moved over in one step.
  std::vector<std::string> file_warnings;
  for (const OwnedPath& owned : record.owned_paths) {
    auto expected = expected_owned_path(record.scope, record.host, owned, root);
    // Not being able to decide where a file belongs ends the whole status with an error. A file in
    // the wrong place is only a finding in the entry.
    if (!expected) return fail(std::move(expected.error()));
    out.files.push_back(owned_file_entry(owned, *expected, out.reasons));
    // The entry is added before `sound` is updated, so every file is listed even after an earlier
    // one failed.
    sound = sound && *out.files.back().owned_content_matches;
  }
  for (const std::string& modified : record.modified_paths) {
    auto expected = hook_settings_path_matches(record.scope, record.host, modified, root);
    if (!expected) return fail(std::move(expected.error()));
    out.files.push_back(
        settings_file_entry(record, modified, *expected, out.reasons, file_warnings));
    const StatusFile& entry = out.files.back();
    // Two conditions, since a file can hold the right group and a copy of it: `configured` is then
    // true and the repeat alone makes the record unsound.
    sound = sound && *entry.configured && entry.duplicate_hooks->empty();
  }
  // Has to come before check_record_capture, which appends to out.warnings; assigning afterwards
  // would throw its warnings away.
  out.warnings = std::move(file_warnings);
  // Called into a variable and not inside the final &&, because it fills many fields of `out` that
  // are needed even when a file is already unsound.
  const bool capture_sound = check_record_capture(record, root, policy, out);
  if (auto home = host_config_home(record.host, record.scope, root)) {
    ConfigFolderObject folder;
    if (home->from_env) folder.env = std::string(*home->from_env);
    folder.path = path_to_text(home->path);
    out.config_folder = std::move(folder);
  }
  out.healthy = sound && capture_sound;
  out.hook_trust_required = host_hooks_need_trust(record.host);
  out.host = record.host;
  out.installed_at = record.installed_at;
  out.mode = record.mode;
  out.scope = record.scope;
  return out;
}

// The status line of one entry: its health, why it needs attention, the
// folder its host reads, the program its hooks run and the MCP server.
std::string status_entry_line(const StatusEntry& entry) {
  // Each entry brings its own leading line break, as the text before it ends without one. A full
  // line reads "- HOST: needs attention (REASON; REASON); reads FOLDER (from VARIABLE); hooks run
  // PROGRAM; kestrelfin-mcp is PATH", with absent parts left out.
  std::string text =
      fmt::format("\n- {}: {}", as_str(entry.host), entry.healthy ? "healthy" : "needs attention");
  if (!entry.healthy && !entry.reasons.empty()) {
    text += " (" + text::join(entry.reasons, "; ") + ")";
  }
  if (entry.config_folder) {
    text += "; reads " + entry.config_folder->path;
    if (entry.config_folder->env) text += " (from " + *entry.config_folder->env + ")";
  }
  if (entry.hook_program) text += "; hooks run " + describe_program(*entry.hook_program);
  if (entry.mcp_server) text += "; kestrelfin-mcp is " + *entry.mcp_server;
  return text;
}
// Probes one host: its executable on the search path and `directory` under
// `root` (any entry, links followed).
HostDetection probe_host(const std::string& root, AgentHost host, const std::string& name,
                         const std::string& directory) {
  HostDetection d;
  d.host = host;
  if (auto found = find_executable_on_path(name)) d.executable = path_to_text(*found);
  d.project_config = entry_exists_following(platform::join_path(root, directory));
  // Either sign is enough: a host with its folder in the project but no executable on the path
  // still counts as detected.
  d.detected = d.executable.has_value() || d.project_config;
  return d;
}

}  // namespace

// Row i of kHostTable gives element i of the result. The assertion ties the table to the array
// size, so a fourth host does not compile until the size is raised here and in the functions that
// take the array.
std::array<HostDetection, 3> probe_hosts(const std::string& root) {
  std::array<HostDetection, 3> out;
  static_assert(std::size(kHostTable) == out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const HostFacts& row = kHostTable[i];
    out[i] = probe_host(root, row.host, std::string(row.executable), std::string(row.folder));
  }
  return out;
}

// The table is the outer loop, so its order sets the priority even if the detections come in
// another order. If the second and third rows are detected, the second wins; with none detected
// the result is Generic.
AgentHost select_auto_host(const std::array<HostDetection, 3>& detections) {
  // The first detected host in the table's order.
  for (const HostFacts& row : kHostTable) {
    for (const HostDetection& d : detections) {
      if (d.host == row.host && d.detected) return row.host;
    }
  }
  return AgentHost::Generic;
}

// Gives no step or exactly one, built from the host's row in the table. A host without a row has
// nothing to trust and gives an empty list.
std::vector<std::string> host_trust_steps(AgentHost host, AgentScope scope, const std::string& root,
                                          bool hooks) {
  std::vector<std::string> steps;
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return steps;
  const TrustStep& trust = row->trust;
  const bool user = scope == AgentScope::User;
  // The condition picks which input matters. A step of the HooksInstalled kind is dropped when
  // there are no hooks, at either scope; any other kind is dropped at the user scope, whether or
  // not there are hooks.
  if (trust.when == TrustWhen::HooksInstalled ? !hooks : user) return steps;
  // Stays empty when the step names neither file; the text is then formatted with an empty first
  // argument.
  std::string file;
  if (trust.file == TrustFile::Hooks) {
    file = path_to_text(hook_settings_path(host, scope, root).value_or(""));
  } else if (trust.file == TrustFile::Mcp) {
    file = path_to_text(mcp_config_path(host, scope, root).value_or(""));
  }
  // The text comes from the table at run time, so fmt cannot check it while compiling, and a
  // malformed one throws. Its first argument is the file and its second the root; the project note
  // is appended as it is, without formatting.
  steps.push_back(fmt::format(fmt::runtime(trust.text), file, path_to_text(root)) +
                  (user ? "" : std::string(trust.project_note)));
  return steps;
}

Status run_agent_status(AgentHost host, AgentScope scope, AgentReport& out) {
  auto root_result = resolve_scope_root(scope);
  if (!root_result) return fail(std::move(root_result.error()));
  const std::string root = std::move(*root_result);
  const std::string state_path = install_state_path(root);
  auto loaded = load_scope_install_state(ScopeRoot(root), state_path);
  if (!loaded) return fail(std::move(loaded.error()));

  // KESTRELFIN_POLICY overrides both scopes. Otherwise the user scope is checked against the
  // current project's policy, and the project scope against the file in its own root.
  auto policy_path = status_policy_path([&]() -> Result<std::string> {
    if (scope == AgentScope::User) return project_policy_path();
    return platform::join_path(root, "kestrelfin.toml");
  });
  if (!policy_path) return fail(std::move(policy_path.error()));
  auto [description, policy_error] = describe_policy_file(*policy_path);
  std::optional<AgentPolicy> policy;
  // A file that is absent or does not load leaves `policy` empty, and the records are then checked
  // without one. Errors from describing the file reach the report through `policy_error` instead.
  if (entry_exists_following(*policy_path)) {
    if (auto p = load_agent_policy(*policy_path)) policy = std::move(*p);
  }

  StatusReport report;
  for (const InstallRecord& record :
       collect_matching_install_records(loaded->state.installations, host, scope)) {
    // One record that cannot be checked fails the whole command, and the entries gathered so far
    // are dropped.
    auto entry = check_install_record(record, root, policy);
    if (!entry) return fail(std::move(entry.error()));
    report.installations.push_back(std::move(*entry));
  }
  report.installed = !report.installations.empty();
  report.ok = !policy_error && !loaded->invalid;
  // `installed` is part of the condition because all_of is true for an empty list, which would
  // otherwise make a scope without installations healthy.
  report.healthy =
      report.ok && report.installed &&
      std::ranges::all_of(report.installations, [](const StatusEntry& e) { return e.healthy; });
  report.host = host;
  report.policy = std::move(description);
  report.root = path_to_text(root);
  report.scope = scope;
  report.state_path = path_to_text(state_path);
  if (loaded->invalid) report.warnings.push_back("invalid installation state");
  std::string text =
      fmt::format("KestrelFin agent status\nScope: {}\nInstalled: {}\nHealthy: {}\nRecords: {}",
                  as_str(scope), report.installed, report.healthy, report.installations.size());
  for (const StatusEntry& entry : report.installations) {
    text += status_entry_line(entry);
    // Copied, not moved, since the entry keeps its own list in the JSON. The warnings are printed
    // after all entry lines, with those of the report first.
    report.warnings.insert(report.warnings.end(), entry.warnings.begin(), entry.warnings.end());
  }
  for (const std::string& w : report.warnings) text += "\nWarning: " + w;
  out = AgentReport{json::record_to_value(report), std::move(text)};
  return {};
}

namespace {

// The hosts the doctor probed, each with the folder it reads at the user
// scope (its own variable applied), and a line naming that folder to
// `folder_lines`.
std::vector<DoctorHost> doctor_hosts(const std::array<HostDetection, 3>& detections,
                                     std::vector<std::string>& folder_lines) {
  std::vector<DoctorHost> hosts;
  // A user root that cannot be resolved is not an error for the doctor: the hosts are still
  // listed, with no folder and no folder line.
  auto user_root = resolve_scope_root(AgentScope::User);
  for (const HostDetection& d : detections) {
    // Filled by position, so the values must keep the field order of DoctorHost.
    DoctorHost entry{d.detected, d.executable, d.host, d.project_config, std::nullopt};
    if (user_root) {
      if (auto home = host_config_home(d.host, AgentScope::User, *user_root)) {
        entry.user_config_folder = path_to_text(home->path);
        folder_lines.push_back(
            fmt::format("{} user files: {}{}", host_display_name(d.host), path_to_text(home->path),
                        home->from_env ? " (from " + std::string(*home->from_env) + ")" : ""));
      }
    }
    hosts.push_back(std::move(entry));
  }
  return hosts;
}

// The programs each installation's hooks run into `report` (a line each to
// `program_lines`), with their warnings and the host trust steps, and the
// warning that the MCP server a registration starts is missing.
void doctor_programs(const InstallState& state, DoctorReport& report,
                     std::vector<std::string>& program_lines) {
  bool mcp_registered = false;
  for (const InstallRecord& record : state.installations) {
    // Judged by the record's managed configs, unlike the function of the same name, which reads
    // the host's file. It is set before the `continue`, so a record with a registration but no
    // hooks still counts.
    mcp_registered = mcp_registered || !record.managed_configs.empty();
    if (record.managed_hooks.empty()) continue;
    if (auto check = record_hook_program(record)) {
      const ProgramObject program = program_object(*check);
      report.hook_programs.push_back(
          {program.command, record.host, program.path, record.scope, program.this_program});
      program_lines.push_back(fmt::format("Hooks of {} ({} scope) run: {}", as_str(record.host),
                                          as_str(record.scope), describe_program(program)));
      if (auto problem = hook_program_warning(*check, record.host)) {
        report.warnings.push_back(*problem);
      }
    }
    // Passes true for the hooks because records without any were skipped above, and uses the
    // record's own root for the paths in the text.
    for (std::string& step : host_trust_steps(record.host, record.scope, record.root, true)) {
      report.warnings.push_back(std::move(step));
    }
  }
  // Needs report.mcp_server to be filled already; run_agent_doctor looks it up before this call.
  if (!report.mcp_server && mcp_registered) {
    for (const InstallRecord& record : state.installations) {
      if (record.managed_configs.empty()) continue;
      report.warnings.push_back(*mcp_server_warning(record.host));
      // One warning is enough, as the same program is missing for every host. Its text is made for
      // the first record that has a registration.
      break;
    }
  }
}

}  // namespace

Status run_agent_doctor(AgentReport& out) {
  auto cwd = platform::current_dir();
  if (!cwd) return fail(Error::with_cause("cannot determine current directory", cwd.error()));
  const std::string project_root = find_project_root(*cwd);

  auto policy_path = status_policy_path([] { return project_policy_path(); });
  if (!policy_path) return fail(std::move(policy_path.error()));
  auto [description, policy_error] = describe_policy_file(*policy_path);
  const bool policy_present = entry_exists_following(*policy_path);

  DoctorReport report;
  report.image_policy = nullptr;
  // A value that is not valid UTF-8 is treated as unset, because it goes into the report as JSON
  // text. Both image fields are then null.
  if (auto image = platform::get_env("KESTRELFIN_IMAGE_ROOT");
      image && text::is_valid_utf8(*image)) {
    report.image_root = *image;
    // Only the description is kept. An error in the image's policy does not become a warning here
    // and does not affect `ok`.
    report.image_policy =
        describe_policy_file(platform::join_path(*image, "kestrelfin.toml")).first;
  }

  const std::array<HostDetection, 3> detections = probe_hosts(project_root);
  report.auto_host = select_auto_host(detections);

  const std::string state_path = install_state_path(project_root);
  auto loaded = load_scope_install_state(ScopeRoot(project_root), state_path);
  if (!loaded) return fail(std::move(loaded.error()));

  // An invalid state does not stop the doctor. It warns, clears `ok` below, and goes on with the
  // installations that were loaded.
  if (loaded->invalid)
    report.warnings.push_back("installation state is invalid: " + path_to_text(state_path));
  if (!policy_present) {
    report.warnings.push_back("no project kestrelfin.toml; run `kestrelfin agent install`");
  }
  if (policy_error) report.warnings.push_back(*policy_error);

  auto exe = platform::executable_path();
  if (!exe) return fail(Error::with_cause("cannot resolve KestrelFin executable", exe.error()));
  auto abs_exe = absolute_path(*exe);
  if (!abs_exe) return fail(std::move(abs_exe.error()));
  // The warnings have no say in this: missing programs or open trust steps can be listed while the
  // status line reads "ok".
  report.ok = !loaded->invalid && !policy_error;

  std::vector<std::string> folder_lines;
  report.hosts = doctor_hosts(detections, folder_lines);
  for (const InstallRecord& record : loaded->state.installations) {
    report.installations.push_back(install_record_value(record));
  }
  // The programs the hosts will start: what the bare name finds, what each
  // installation's hooks run, and the MCP server.
  report.kestrelfin_on_path = program_object(check_hook_program(kProgramName));
  // Must stay ahead of doctor_programs, which takes an empty mcp_server to mean that the program
  // was not found.
  if (auto found = find_executable_on_path(std::string(kMcpServerCommand))) {
    report.mcp_server = path_to_text(*found);
  }
  std::vector<std::string> program_lines;
  doctor_programs(loaded->state, report, program_lines);

  report.executable = path_to_text(*abs_exe);
  report.policy = std::move(description);
  report.project_root = path_to_text(project_root);
  report.version = std::string(kToolVersion);
  std::string text = fmt::format(
      "KestrelFin {}\nExecutable: {}\nProject: {}\nPolicy: {}\nAuto host: {}\nInstallations: "
      "{}\nStatus: {}\nkestrelfin on PATH: {}\nkestrelfin-mcp on PATH: {}",
      kToolVersion, path_to_text(*exe), path_to_text(project_root),
      policy_present ? "present" : "missing", as_str(report.auto_host),
      loaded->state.installations.size(), report.ok ? "ok" : "attention required",
      describe_program(report.kestrelfin_on_path),
      report.mcp_server ? *report.mcp_server : "none (it is installed separately)");
  // The extra lines follow in a fixed order: user folders, hook programs, then warnings, each with
  // its own leading line break.
  for (const std::string& line : folder_lines) text += "\n" + line;
  for (const std::string& line : program_lines) text += "\n" + line;
  for (const std::string& w : report.warnings) text += "\nWarning: " + w;
  out = AgentReport{json::record_to_value(report), std::move(text)};
  return {};
}

}  // namespace kf::hosts
