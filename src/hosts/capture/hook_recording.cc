#include "hosts/capture/hook_recording.h"

#include <chrono>
#include <cstring>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "hosts/capture/hook_completion.h"
#include "hosts/capture/run_context.h"
#include "hosts/capture/run_manifest.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// Counts the non-blank lines of a text handed over in pieces and checks
// that it is UTF-8. A line feed never falls inside a multi-byte sequence,
// so each complete line is checked on its own.
class SpoolLineCounter {
 public:
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(piece);
        return;
      }
      if (carry_.empty()) {
        take_line(piece.substr(0, nl));
      } else {
        carry_.append(piece.substr(0, nl));
        take_line(carry_);
        carry_.clear();
      }
      piece.remove_prefix(nl + 1);
    }
  }
  // Takes a last line without a line feed.
  void finish() {
    if (!carry_.empty()) take_line(carry_);
    carry_.clear();
  }
  std::uint64_t count() const { return count_; }
  bool valid_utf8() const { return valid_; }
  // The first non-blank line when it is at most kFirstLineLimit bytes long.
  std::string& first_line() { return first_line_; }

 private:
  // An event line holds identifiers and digests only, far below this.
  static constexpr std::size_t kFirstLineLimit = 65536;

  void take_line(std::string_view line) {
    bool ascii = true;
    for (const char c : line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii && !text::is_valid_utf8(line)) valid_ = false;
    // Most lines are JSON and start with a printable ASCII byte.
    const bool nonblank = !line.empty() && static_cast<unsigned char>(line.front()) > ' ' &&
                          static_cast<unsigned char>(line.front()) < 0x80;
    if (nonblank || !text::trim_white_space(line).empty()) {
      if (count_ == 0 && line.size() <= kFirstLineLimit) first_line_ = line;
      ++count_;
    }
  }

  std::string carry_;
  std::string first_line_;
  std::uint64_t count_ = 0;
  bool valid_ = true;
};

// What a hook needs of the event spool: its non-blank lines and the first.
struct SpoolSummary {
  std::uint64_t lines = 0;
  std::string first_line;
};

// The counter fed with the event spool at `path`, not yet finished (nothing
// fed when the file does not exist); read in pieces, since a long run's
// spool is large and only counted.
Result<SpoolLineCounter> read_event_spool(const ScopeRoot& root, const std::string& path) {
  SpoolLineCounter counter;
  auto read = root.read_in_chunks(path, "events spool",
                                  [&](std::string_view piece) { counter.feed(piece); });
  if (!read) return fail(std::move(read.error()));
  return counter;
}

// The summary of the spool `counter` was fed, finished on a copy so that
// more may be fed after.
Result<SpoolSummary> spool_summary(SpoolLineCounter counter) {
  counter.finish();
  if (!counter.valid_utf8()) return fail("stream did not contain valid UTF-8");
  return SpoolSummary{counter.count(), std::move(counter.first_line())};
}

// The trace id a run already holds: its manifest's, else that of its first
// recorded event (the manifest is written only after the event's audit,
// which a second event of the run may overtake); none at a run's first
// event.
std::optional<std::string> kept_run_trace_id(const ScopeRoot& root, const std::string& run_dir,
                                             std::string_view first_event_line) {
  if (auto recorded = read_manifest_trace_id(root, run_dir)) return recorded;
  if (first_event_line.empty()) return std::nullopt;
  auto event = json::read_json_document(first_event_line);
  if (!event) return std::nullopt;
  auto trace = input_string(*event, "trace_id");
  if (!trace || !is_hex_identifier(*trace, 32)) return std::nullopt;
  return trace;
}

// A SessionEnd that ends no session: a host that reads a transcript at it
// names one that does not exist, and no earlier event of the run was
// recorded (`claude mcp list` fires such a SessionEnd on every run).
bool session_end_ends_nothing(AgentHost host, HookEvent event, const JsonValue& input,
                              const ScopeRoot& root, const std::string& events) {
  if (event != HookEvent::SessionEnd) return false;
  if (!host_hands_over_transcript(host, HookEvent::SessionEnd)) return false;
  auto path = input_string(input, "transcript_path");
  if (!path) path = input_string(input, "transcriptPath");
  if (!path || text::trim_white_space(*path).empty()) return false;
  if (platform::lstat_kind(*path).value_or(platform::FileKind::missing) !=
      platform::FileKind::missing) {
    return false;
  }
  auto spool = root.kind(events, "events spool");
  return spool && *spool == platform::FileKind::missing;
}

std::string event_timestamp(platform::Clock& clock) {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now()));
}

}  // namespace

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
  auto kind = platform::stat_kind(policy_path);
  if (!kind || *kind == platform::FileKind::missing) {
    return HookContext{AgentPolicy{}, ScopeRoot(find_project_root(*cwd)), std::nullopt};
  }
  auto policy = load_agent_policy(policy_path);
  if (!policy) return fail(std::move(policy.error()));
  std::string root = platform::parent_path(policy_path);
  if (root.empty()) root = *cwd;
  return HookContext{std::move(*policy), ScopeRoot(root), std::move(policy_path)};
}

std::uint64_t count_lines(std::string_view text) {
  SpoolLineCounter counter;
  counter.feed(text);
  counter.finish();
  return counter.count();
}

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
  JsonValue tokens = JsonValue::object();
  for (const char* key : {"cache_read", "cache_write", "input", "output", "reasoning", "total"}) {
    tokens[key] = 0u;
  }
  tokens["provenance"] = "missing";

  JsonValue line = JsonValue::object();
  line["agent_id"] = ids.agent_id;
  line["capture"] = std::move(capture);
  for (const char* key :
       {"content", "content_sha256", "framework_version", "host_version", "input_context",
        "input_context_sha256", "output", "output_sha256", "task", "tool"}) {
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

namespace {

// Appends `line` and a line feed to the event spool at `path` in one
// O_APPEND write, creating the file and its missing parents, refusing a
// path outside `root` or a symbolic link ("events spool"); flushed to disk.
Status append_event_line(const ScopeRoot& root, const std::string& path, std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  return root.append_file(path, bytes, "events spool");
}

}  // namespace

Status run_agent_hook(AgentHost host, HookEvent event, const HookContext& context,
                      std::string_view raw, std::vector<std::string>& warnings,
                      platform::Clock& clock) {
  if (!text::is_valid_utf8(raw)) return fail("stream did not contain valid UTF-8");
  auto input = parse_hook_input(raw);
  if (!input) return fail(std::move(input.error()));
  HookIdentifiers ids = resolve_hook_identifiers(event, *input, clock);

  const ScopeRoot& root = context.root;
  auto artifacts = root.artifact_dir(context.policy.artifact_dir);
  if (!artifacts) return fail(std::move(artifacts.error()));
  const std::string run_dir = platform::join_path(*artifacts, ids.run_id);
  const std::string events = platform::join_path(run_dir, "events.jsonl");
  if (session_end_ends_nothing(host, event, *input, root, events)) return {};
  if (auto st = root.create_dirs(run_dir, "run artifacts"); !st) return st;

  const std::string timestamp = event_timestamp(clock);
  auto counter = read_event_spool(root, events);
  if (!counter) return fail(std::move(counter.error()));
  auto spool = spool_summary(*counter);
  if (!spool) return fail(std::move(spool.error()));
  // A run's trace id is drawn at its first event only: a later event
  // without a trace context keeps it, so the receipt of a completed run
  // still matches the manifest that later events rewrite.
  if (ids.trace_id_drawn) {
    if (auto kept = kept_run_trace_id(root, run_dir, spool->first_line)) {
      ids.trace_id = std::move(*kept);
      ids.trace_id_drawn = false;
    }
  }
  const JsonValue line =
      build_lifecycle_event(host, event, ids, context.policy, raw, timestamp, spool->lines);
  const std::string text = json::to_compact_text(line);
  if (auto st = append_event_line(root, events, text); !st) return st;
  // The spool as it is now: what was read, then the line just appended.
  counter->feed(text);
  counter->feed("\n");
  auto event_count = spool_summary(std::move(*counter));
  if (!event_count) return fail(std::move(event_count.error()));

  const HookOutcome outcome =
      complete_hook_event(host, event, *input, run_dir, ids, context.policy, root, warnings);
  const ManifestUpdate update{host,
                              event,
                              line,
                              timestamp,
                              event_count->lines,
                              outcome,
                              context.policy,
                              context.policy_path};
  return update_agent_run_manifest(root, run_dir, update);
}

}  // namespace kf::hosts
