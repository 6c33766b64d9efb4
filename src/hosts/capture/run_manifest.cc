/*
 * Folds one recorded event into the run's JSON summary. The update path reads the old text, parses
 * it where it can, lists the files present, builds a new value and writes it back whole; the
 * builder itself touches no files. The old manifest matters for whether the run had completed, for
 * its start time and, once completed, for its capture figures. Values taken from the old manifest
 * or the event line mostly stay raw JSON, so an unexpected kind is carried along instead of
 * stopping the update.
 */
#include "hosts/capture/run_manifest.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json/json_document.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/token_math.h"
#include "hosts/capture/hook_input.h"
#include "hosts/scope_root.h"
#include "ingest/json_access.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The files a manifest lists after "manifest.json", in this order.
constexpr std::array<std::string_view, 6> kRunFiles = {"events.jsonl",    "trace.json",
                                                       "report.json",     "findings.json",
                                                       "validation.json", "run-receipt.json"};

// A member of an object, or null when `v` is not an object or lacks it.
const JsonValue* manifest_member(const JsonValue& v, std::string_view key) {
  // Tested first, since get_ref on a value of another kind would throw. The pointer returned below
  // points into `v`, so it is valid only while that value lives unchanged.
  if (!v.is_object()) return nullptr;
  const auto& object = v.get_ref<const JsonObject&>();
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// A non-negative JSON integer (no fraction, no exponent), or none.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  // The unsigned kind goes first: read as signed, a number above 2^63 - 1 would come out negative
  // and be dropped as none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Catches a non-negative number held in the signed kind: 7 gives 7, -1 gives none. A value such
  // as 7.0 is a float and also ends as none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// The "policy" member: the policy the run was recorded under.
struct ManifestPolicyObject {
  CaptureMode capture = CaptureMode::Auto;
  bool enforcement_enabled = false;
  // manifest_policy leaves this false; only the enabled flag follows the policy.
  bool enforcement_executed = false;
  bool hermetic = true;
  std::uint64_t min_steps = 0;
  AgentMode mode = AgentMode::Coach;
  std::optional<std::string> path;  // null for the built-in default policy
  std::string verifier;
};

// The "ingest_quality" member of a run whose figures come from this event.
struct ManifestIngestQuality {
  std::vector<std::string> issues;
  double provider_token_coverage = 0.0;
  std::string status;
};

// The manifest. The capture figures are this event's, or, once a run has
// completed, those of the previous manifest as it holds them (any JSON value
// a hand-edited file has), so those members are values.
struct ManifestObject {
  JsonValue agent_id;
  JsonValue audit_trace_sha256;
  JsonValue capture_quality;
  JsonValue degraded_ingest;
  std::optional<std::string> ended_at;  // null until a terminal event
  // The builder changes neither this flag nor the two reasons below, so they are written with
  // these initial values for each event.
  bool enforcement_eligible = false;
  std::vector<std::string> enforcement_ineligible_reasons = {"task_outcome_not_verified",
                                                             "verifier_not_run"};
  std::uint64_t event_count = 0;
  JsonValue files;
  std::string framework;
  std::optional<std::string> framework_version;  // always null
  std::string host;
  std::optional<std::string> host_version;  // always null
  JsonValue ingest_quality;
  // Filled only by keep_previous_figures. On the other path the event's issues go into
  // ingest_quality and this list is written empty.
  std::vector<std::string> lifecycle_issues;
  JsonValue parent_agent_id;
  JsonValue persisted_trace_sha256;
  ManifestPolicyObject policy;
  PrivacyMode privacy = PrivacyMode::LocalRedacted;
  bool raw_content_persisted = false;
  JsonValue replayable;
  JsonValue run_id;
  std::string schema_version = "kestrelfin-run/v1";
  JsonValue session_id;
  JsonValue started_at;
  std::string status;
  std::uint64_t step_count = 0;
  std::uint32_t total_tokens = 0;
  JsonValue trace_id;
  std::string verification_mode;
};

}  // namespace
}  // namespace kf::hosts

namespace kf::json {
// These lists stand between the structs and the first record_to_value call, which is why the hosts
// namespace is closed and reopened around them. They name the members again, so a field added to a
// struct needs an entry here too.
KF_JSON_RECORD_NAMED(hosts::ManifestPolicyObject, "ManifestPolicy", KF_REQUIRED(capture),
                     KF_REQUIRED(enforcement_enabled), KF_REQUIRED(enforcement_executed),
                     KF_REQUIRED(hermetic), KF_REQUIRED(min_steps), KF_REQUIRED(mode),
                     KF_REQUIRED(path), KF_REQUIRED(verifier));
KF_JSON_RECORD(hosts::ManifestIngestQuality, KF_REQUIRED(issues),
               KF_REQUIRED(provider_token_coverage), KF_REQUIRED(status));
// The order is alphabetical and the same as in the struct, which makes a missing member easy to
// spot.
KF_JSON_RECORD_NAMED(hosts::ManifestObject, "RunManifest", KF_REQUIRED(agent_id),
                     KF_REQUIRED(audit_trace_sha256), KF_REQUIRED(capture_quality),
                     KF_REQUIRED(degraded_ingest), KF_REQUIRED(ended_at),
                     KF_REQUIRED(enforcement_eligible), KF_REQUIRED(enforcement_ineligible_reasons),
                     KF_REQUIRED(event_count), KF_REQUIRED(files), KF_REQUIRED(framework),
                     KF_REQUIRED(framework_version), KF_REQUIRED(host), KF_REQUIRED(host_version),
                     KF_REQUIRED(ingest_quality), KF_REQUIRED(lifecycle_issues),
                     KF_REQUIRED(parent_agent_id), KF_REQUIRED(persisted_trace_sha256),
                     KF_REQUIRED(policy), KF_REQUIRED(privacy), KF_REQUIRED(raw_content_persisted),
                     KF_REQUIRED(replayable), KF_REQUIRED(run_id), KF_REQUIRED(schema_version),
                     KF_REQUIRED(session_id), KF_REQUIRED(started_at), KF_REQUIRED(status),
                     KF_REQUIRED(step_count), KF_REQUIRED(total_tokens), KF_REQUIRED(trace_id),
                     KF_REQUIRED(verification_mode));
}  // namespace kf::json

namespace kf::hosts {
namespace {

// Reduces the policy to the settings a reader needs to interpret the figures. An absent path stays
// null and is not turned into empty text, so the built-in policy remains distinguishable.
ManifestPolicyObject manifest_policy(const AgentPolicy& policy,
                                     const std::optional<std::string>& path) {
  ManifestPolicyObject out;
  out.capture = policy.capture;
  out.enforcement_enabled = policy.enforcement.enabled;
  out.hermetic = policy.hermetic;
  out.min_steps = policy.min_steps;
  out.mode = policy.mode;
  if (path) out.path = path_to_text(*path);
  out.verifier = policy.quality.verifier;
  return out;
}

// Makes a full copy, because the source belongs to the previous manifest or the event line. A
// missing member and one holding JSON null give the same result.
JsonValue copied_or_null(const JsonValue* v) { return v != nullptr ? *v : JsonValue(nullptr); }

JsonValue optional_text(const std::optional<std::string>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

// Asks the file system for each name. The manifest itself is listed unprobed, since at the first
// event it is not written yet. A directory holding events.jsonl and trace.json gives
// ["manifest.json", "events.jsonl", "trace.json"].
JsonValue run_files(const ScopeRoot& root, const std::string& run_dir) {
  JsonValue files = JsonValue::array({"manifest.json"});
  for (const std::string_view name : kRunFiles) {
    auto kind = root.kind(platform::join_path(run_dir, name), "run artifacts");
    // A probe that fails leaves the name out just as a missing file does, so listing never fails
    // the update.
    if (kind && *kind != platform::FileKind::missing) files.push_back(std::string(name));
  }
  return files;
}

// The capture figures of this event's outcome.
void set_event_figures(ManifestObject& m, const HookOutcome& outcome, bool completed,
                       std::vector<std::string> issues) {
  m.step_count = outcome.step_count;
  m.total_tokens = outcome.total_tokens;
  // Until the run completes this reads "partial" whatever the outcome says, while
  // ingest_quality.status below keeps the outcome's own word. A completed outcome of "complete"
  // gives degraded_ingest false; a completed "degraded" one, or one not completed, gives true.
  m.capture_quality = completed ? outcome.capture_quality : std::string("partial");
  m.degraded_ingest = !(completed && outcome.capture_quality == "complete");
  ManifestIngestQuality quality;
  quality.issues = std::move(issues);
  quality.provider_token_coverage = outcome.provider_token_coverage;
  quality.status = outcome.capture_quality;
  m.ingest_quality = json::record_to_value(quality);
  m.replayable = outcome.replayable;
  m.audit_trace_sha256 = optional_text(outcome.audit_trace_sha256);
  m.persisted_trace_sha256 = optional_text(outcome.persisted_trace_sha256);
}

// The capture figures a completed run's previous manifest `p` holds (what a
// member of the wrong kind or a missing one stands for where it must be
// read), with this event's issues listed apart.
void keep_previous_figures(ManifestObject& m, const JsonValue& p, std::vector<std::string> issues) {
  // Text, a negative number or a fraction counts as 0 here, because step_count is a plain integer
  // and cannot carry the odd value along.
  m.step_count = non_negative_integer(manifest_member(p, "step_count")).value_or(0);
  m.total_tokens =
      tokens::from_u64(non_negative_integer(manifest_member(p, "total_tokens")).value_or(0));
  // From here a member of the wrong kind falls to the cautious side: quality "degraded", degraded
  // ingest true and, further down, replayable false.
  const JsonValue* quality = manifest_member(p, "capture_quality");
  m.capture_quality = quality != nullptr && quality->is_string() ? *quality : JsonValue("degraded");
  const JsonValue* degraded = manifest_member(p, "degraded_ingest");
  m.degraded_ingest = degraded != nullptr && degraded->is_boolean() ? *degraded : JsonValue(true);
  // Only presence is checked, so even a null or a string is kept as it is. The fallback, with its
  // own issue code and coverage 0.0, serves a manifest that lacks the member altogether.
  if (const JsonValue* ingest = manifest_member(p, "ingest_quality")) {
    m.ingest_quality = *ingest;
  } else {
    ManifestIngestQuality fallback;
    fallback.issues = {"prior_capture_metadata_missing"};
    fallback.status = "degraded";
    m.ingest_quality = json::record_to_value(fallback);
  }
  // This event's issues stay out of the kept ingest_quality, which describes the completed capture
  // and not what came after it.
  m.lifecycle_issues = std::move(issues);
  const JsonValue* replayable = manifest_member(p, "replayable");
  m.replayable = replayable != nullptr && replayable->is_boolean() ? *replayable : JsonValue(false);
  m.audit_trace_sha256 = copied_or_null(manifest_member(p, "audit_trace_sha256"));
  m.persisted_trace_sha256 = copied_or_null(manifest_member(p, "persisted_trace_sha256"));
}

}  // namespace

// Works from its arguments alone, so the same input gives the same manifest. The previous
// completion state and this event's status decide which figures are used; identifiers, policy and
// event count come from the update in either case.
JsonValue build_agent_run_manifest(const std::optional<JsonValue>& previous,
                                   const ManifestUpdate& update, const JsonValue& files) {
  const HookOutcome& outcome = update.outcome;
  const JsonValue* prev_status = previous ? manifest_member(*previous, "status") : nullptr;
  const bool prev_completed =
      prev_status != nullptr && prev_status->is_string() && *prev_status == "completed";
  const bool now_completed = outcome.status == "completed";

  std::vector<std::string> issues = outcome.issues;
  if (outcome.primary_issue &&
      std::find(issues.begin(), issues.end(), *outcome.primary_issue) == issues.end()) {
    issues.push_back(*outcome.primary_issue);
  }
  // Sorting comes before std::unique, which drops only neighbouring duplicates. Issues {"b", "a",
  // "b"} with primary issue "a" end as {"a", "b"}.
  std::sort(issues.begin(), issues.end());
  issues.erase(std::unique(issues.begin(), issues.end()), issues.end());

  ManifestObject m;
  // An open run takes this event's figures, and so does a completed run that completes again. Only
  // a completed run met by an event that does not complete it keeps the old ones; there `previous`
  // must hold a value, as prev_completed was read from it.
  if (!prev_completed || now_completed) {
    set_event_figures(m, outcome, now_completed, std::move(issues));
  } else {
    keep_previous_figures(m, *previous, std::move(issues));
  }
  const JsonValue& line = update.event_line;
  m.agent_id = copied_or_null(manifest_member(line, "agent_id"));
  m.parent_agent_id = copied_or_null(manifest_member(line, "parent_agent_id"));
  m.run_id = copied_or_null(manifest_member(line, "run_id"));
  m.session_id = copied_or_null(manifest_member(line, "session_id"));
  m.trace_id = copied_or_null(manifest_member(line, "trace_id"));
  // Completion is sticky: once the old status is "completed", no later outcome replaces it.
  m.status = prev_completed ? std::string("completed") : outcome.status;
  const JsonValue* started = previous ? manifest_member(*previous, "started_at") : nullptr;
  // The first event's time survives each rewrite. An old value of any kind is kept, and this
  // event's time is used only when the member is absent.
  m.started_at = started != nullptr ? *started : JsonValue(update.timestamp);
  if (is_terminal(update.event)) m.ended_at = update.timestamp;
  m.event_count = update.event_count;
  m.files = files;
  m.framework = std::string(as_str(update.host));
  m.host = m.framework;
  m.policy = manifest_policy(update.policy, update.policy_path);
  m.privacy = update.policy.privacy;
  m.raw_content_persisted = update.policy.persist_raw_content;
  // replayable is a JSON value, but both branches above leave a boolean in it, so the comparison
  // with true decides cleanly between the two modes.
  m.verification_mode = m.replayable == true ? "hermetic_replay" : "non_replayable_receipt";
  return json::record_to_value(m);
}

std::optional<std::string> read_manifest_trace_id(const ScopeRoot& root,
                                                  const std::string& run_dir) {
  auto text = root.read_text(platform::join_path(run_dir, "manifest.json"), "run manifest");
  // The first test covers a failed read, the second a missing file; the caller gets none for both
  // and cannot tell them apart.
  if (!text || !*text) return std::nullopt;
  auto parsed = json::read_json_document(**text);
  if (!parsed) return std::nullopt;
  const JsonValue* trace = manifest_member(*parsed, "trace_id");
  if (trace == nullptr || !trace->is_string()) return std::nullopt;
  std::string id = trace->get<std::string>();
  // The file may have been edited by hand, so the text must have the form of a trace id before it
  // is passed on; one of 31 digits gives none.
  if (!is_hex_identifier(id, 32)) return std::nullopt;
  return id;
}

Status update_agent_run_manifest(const ScopeRoot& root, const std::string& run_dir,
                                 const ManifestUpdate& update) {
  const std::string path = platform::join_path(run_dir, "manifest.json");
  auto text = root.read_text(path, "run manifest");
  // Returning before the build keeps an unreadable manifest from being replaced as though the run
  // were new.
  if (!text) return fail(std::move(text.error()));
  std::optional<JsonValue> previous;
  if (*text) {
    // Text that does not parse is treated as no manifest: the run then starts at this event's
    // time, and an earlier completion is no longer known.
    if (auto parsed = json::read_json_document(**text)) previous = std::move(*parsed);
  }
  // The file list shows what exists at this moment, so the event's artifacts must be written
  // before this call to appear in it.
  const JsonValue manifest = build_agent_run_manifest(previous, update, run_files(root, run_dir));
  return root.write_file(path, json::to_pretty_text(manifest), "run manifest");
}

}  // namespace kf::hosts
