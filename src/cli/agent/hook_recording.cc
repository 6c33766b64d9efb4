/*
 * Turns one host hook call into a line in the run's event spool and an updated run manifest. The
 * context step settles the policy and the scope root first, and the recording step then reads the
 * payload from the console, derives the identifiers and works inside that run's directory. The
 * spool file is the state shared between hook processes: its count of nonblank lines supplies the
 * next sequence number, so it is read before the append and again after it. The outcome and the
 * manifest come last, built from what the spool then holds.
 */
#include "cli/agent/hook_recording.h"

#include <chrono>
#include <cstring>

#include "cli/agent/hook_completion.h"
#include "cli/agent/run_context.h"
#include "cli/agent/run_manifest.h"
#include "cli/agent/scope_root.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// Whether one line (without its line feed) holds anything but white space.
bool is_nonblank_line(std::string_view line) {
  // Most lines are JSON and start with a printable ASCII byte.
  if (!line.empty()) {
    // Only a first byte that is a space, a control character or part of a multi-byte character
    // needs the full trim below; any other first byte already settles the answer.
    const auto first = static_cast<unsigned char>(line.front());
    if (first > ' ' && first < 0x80) return true;
  }
  return !text::trim_white_space(line).empty();
}

// An empty optional is taken by run_agent_hook as a spool with zero events, not as an error.
Result<std::optional<std::string>> read_event_spool(const std::string& root,
                                                    const std::string& path) {
  return read_confined_file(root, path, "events spool");
}

// The cast gives the formatter nanoseconds whatever tick the clock's own time points use.
std::string event_timestamp(platform::Clock& clock) {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now()));
}

}  // namespace

// The environment variable wins over the project's policy path. The root follows from the choice:
// with a policy at /w/p/policy.json it is /w/p, and artifact paths are resolved and confined
// against that directory.
Result<HookContext> prepare_hook_context() {
  auto cwd = platform::current_dir();
  if (!cwd) return fail(Error::with_cause("cannot determine current directory", cwd.error()));
  std::string policy_path;
  if (auto from_env = read_env_var(kPolicyVar)) {
    auto abs = absolute_path(*from_env);
    if (!abs) return fail(std::move(abs.error()));
    policy_path = std::move(*abs);
  } else {
    auto found = project_policy_path();
    if (!found) return fail(std::move(found.error()));
    policy_path = std::move(*found);
  }
  // Without a policy file the hook still runs, on a default AgentPolicy and the project root found
  // from the working directory. The policy path stays empty, which distinguishes this case from a
  // loaded policy.
  auto kind = platform::stat_kind(policy_path);
  if (!kind || *kind == platform::FileKind::missing) {
    return HookContext{AgentPolicy{}, find_project_root(*cwd), std::nullopt};
  }
  auto policy = load_agent_policy(policy_path);
  if (!policy) return fail(std::move(policy.error()));
  std::string root = platform::parent_path(policy_path);
  if (root.empty()) root = *cwd;
  return HookContext{std::move(*policy), std::move(root), std::move(policy_path)};
}

// Blank lines are skipped, so "a\n\nb\n" counts 2 and the next event gets sequence 2. A last line
// without a line feed still counts.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = hit != nullptr ? static_cast<const char*>(hit) : end;
    if (is_nonblank_line(std::string_view(p, static_cast<std::size_t>(stop - p)))) ++count;
    p = stop + 1;
  }
  return count;
}

// Records that the event happened, not what it contained: the payload appears only as its digest,
// and the content, tool and task members are null.
JsonValue build_lifecycle_event(AgentHost host, HookEvent event, const HookIdentifiers& ids,
                                const AgentPolicy& policy, std::string_view payload,
                                std::string_view timestamp, std::uint64_t sequence) {
  auto optional_id = [](const std::optional<std::string>& v) {
    return v ? JsonValue(*v) : JsonValue(nullptr);
  };
  const std::string host_text(as_str(host));
  JsonValue capture = JsonValue::object();
  capture["issues"] = JsonValue::array({"lifecycle_only"});
  capture["privacy"] = std::string(as_str(policy.privacy));
  capture["quality"] = "partial";
  JsonValue metadata = JsonValue::object();
  metadata["lifecycle_event"] = std::string(lifecycle_event_text(event));
  metadata["payload_sha256"] = sha256_hex(payload);
  // These zeros are not measurements; the "missing" provenance tells a reader that no token
  // figures were taken from the payload.
  JsonValue tokens = JsonValue::object();
  for (const char* key : {"cache_read", "cache_write", "input", "output", "reasoning", "total"}) {
    tokens[key] = 0u;
  }
  tokens["provenance"] = "missing";

  JsonValue line = JsonValue::object();
  line["agent_id"] = ids.agent_id;
  line["capture"] = std::move(capture);
  // Written as explicit nulls so that each line carries the same set of keys.
  for (const char* key : {"content", "content_sha256", "framework_version", "host_version",
                          "input_context", "input_context_sha256", "output", "output_sha256",
                          "task", "tool"}) {
    line[key] = nullptr;
  }
  line["event_id"] = generate_id("event");
  line["event_type"] = std::string(event_type_text(event));
  line["framework"] = host_text;
  line["host"] = host_text;
  line["metadata"] = std::move(metadata);
  line["parent_agent_id"] = optional_id(ids.parent_agent_id);
  line["parent_span_id"] = optional_id(ids.parent_span_id);
  line["run_id"] = ids.run_id;
  line["schema_version"] = "kestrelfin-event/v1";
  line["sequence"] = sequence;
  line["session_id"] = ids.session_id;
  line["span_id"] = ids.span_id;
  line["timestamp"] = std::string(timestamp);
  line["tokens"] = std::move(tokens);
  line["trace_id"] = ids.trace_id;
  return line;
}

Status append_event_line(const std::string& root, const std::string& path, std::string_view line) {
  const std::string parent = platform::parent_path(path);
  if (!parent.empty()) {
    if (auto st = platform::create_dirs(parent); !st) return st;
  }
  // Confinement and the link check both come before the write, so a path leading out of the root
  // fails with nothing appended.
  if (auto st = confine_to_scope_root(root, path, "events spool"); !st) return st;
  if (auto st = ensure_not_symlink(path, "events spool"); !st) return st;
  // Line and line feed go out in one append call, so the terminator is not a separate write that
  // could fail on its own.
  std::string bytes(line);
  bytes += '\n';
  return platform::append_file(path, bytes, platform::FinalLink::refuse);
}

// Every failure returns at once. A failure after the append, such as in the manifest update,
// leaves the event line in the spool.
Status run_agent_hook(AgentHost host, HookEvent event, const HookContext& context,
                      Console& console, platform::Clock& clock) {
  auto raw = console.read_input();
  if (!raw) return fail(std::move(raw.error()));
  if (!text::is_valid_utf8(*raw)) return fail("stream did not contain valid UTF-8");
  auto input = parse_hook_input(*raw);
  if (!input) return fail(std::move(input.error()));
  const HookIdentifiers ids = resolve_hook_identifiers(event, *input, clock);

  auto artifacts = resolve_artifact_dir(context.root, context.policy.artifact_dir);
  if (!artifacts) return fail(std::move(artifacts.error()));
  // The run id results from the hook input, so the joined path is confined to the root before any
  // directory is created for it.
  const std::string run_dir = platform::join_path(*artifacts, ids.run_id);
  if (auto st = confine_to_scope_root(context.root, run_dir, "run artifacts"); !st) return st;
  if (auto st = platform::create_dirs(run_dir); !st) return st;

  const std::string timestamp = event_timestamp(clock);
  const std::string events = platform::join_path(run_dir, "events.jsonl");
  auto before = read_event_spool(context.root, events);
  if (!before) return fail(std::move(before.error()));
  // Counting before the append makes sequence numbers start at 0: with three lines present this
  // event gets 3, and the recount below gives 4 if nothing else wrote meanwhile.
  const std::uint64_t sequence = *before ? count_lines(**before) : 0;
  const JsonValue line = build_lifecycle_event(host, event, ids, context.policy, *raw, timestamp,
                                               sequence);
  if (auto st = append_event_line(context.root, events, json::to_compact_text(line)); !st) {
    return st;
  }
  auto after = read_event_spool(context.root, events);
  if (!after) return fail(std::move(after.error()));
  const std::uint64_t event_count = *after ? count_lines(**after) : 0;

  const HookOutcome outcome = complete_hook_event(host, event, *input, run_dir, ids,
                                                  context.policy, context.root, console);
  // Positional initialisation: the order here must follow the member order of ManifestUpdate.
  const ManifestUpdate update{host,        event,   line,           timestamp,
                              event_count, outcome, context.policy, context.policy_path};
  return update_agent_run_manifest(context.root, run_dir, update);
}

}  // namespace kf::cli
