#include "hosts/capture/run_manifest.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "hosts/capture/hook_input.h"
#include "hosts/scope_root.h"
#include "core/json/json_document.h"
#include "core/model/token_math.h"
#include "core/json/json_writer.h"
#include "ingest/json_access.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The files a manifest lists after "manifest.json", in this order.
constexpr std::array<std::string_view, 6> kRunFiles = {
    "events.jsonl",    "trace.json",       "report.json",
    "findings.json",   "validation.json",  "run-receipt.json"};

// A member of an object, or null when `v` is not an object or lacks it.
const JsonValue* manifest_member(const JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& object = v.get_ref<const JsonObject&>();
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// A non-negative JSON integer (no fraction, no exponent), or none.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

JsonValue optional_text(const std::optional<std::string>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

JsonValue policy_object(const AgentPolicy& policy, const std::optional<std::string>& path) {
  JsonValue out = JsonValue::object();
  out["capture"] = std::string(as_str(policy.capture));
  out["enforcement_enabled"] = policy.enforcement.enabled;
  out["enforcement_executed"] = false;
  out["hermetic"] = policy.hermetic;
  out["min_steps"] = policy.min_steps;
  out["mode"] = std::string(as_str(policy.mode));
  out["path"] = path ? JsonValue(path_to_text(*path)) : JsonValue(nullptr);
  out["verifier"] = policy.quality.verifier;
  return out;
}

JsonValue copied_or_null(const JsonValue* v) { return v != nullptr ? *v : JsonValue(nullptr); }

JsonValue run_files(const ScopeRoot& root, const std::string& run_dir) {
  JsonValue files = JsonValue::array({"manifest.json"});
  for (const std::string_view name : kRunFiles) {
    auto kind = root.kind(platform::join_path(run_dir, name), "run artifacts");
    if (kind && *kind != platform::FileKind::missing) files.push_back(std::string(name));
  }
  return files;
}

}  // namespace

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
  std::sort(issues.begin(), issues.end());
  issues.erase(std::unique(issues.begin(), issues.end()), issues.end());

  JsonValue m = JsonValue::object();
  if (!prev_completed || now_completed) {
    m["step_count"] = outcome.step_count;
    m["total_tokens"] = outcome.total_tokens;
    m["capture_quality"] = now_completed ? outcome.capture_quality : std::string("partial");
    m["degraded_ingest"] = !(now_completed && outcome.capture_quality == "complete");
    JsonValue quality = JsonValue::object();
    quality["issues"] = string_array(issues);
    quality["provider_token_coverage"] = outcome.provider_token_coverage;
    quality["status"] = outcome.capture_quality;
    m["ingest_quality"] = std::move(quality);
    m["lifecycle_issues"] = JsonValue::array();
    m["replayable"] = outcome.replayable;
    m["audit_trace_sha256"] = optional_text(outcome.audit_trace_sha256);
    m["persisted_trace_sha256"] = optional_text(outcome.persisted_trace_sha256);
  } else {
    const JsonValue& p = *previous;
    m["step_count"] = non_negative_integer(manifest_member(p, "step_count")).value_or(0);
    m["total_tokens"] =
        tokens::from_u64(non_negative_integer(manifest_member(p, "total_tokens")).value_or(0));
    const JsonValue* quality = manifest_member(p, "capture_quality");
    m["capture_quality"] =
        quality != nullptr && quality->is_string() ? *quality : JsonValue("degraded");
    const JsonValue* degraded = manifest_member(p, "degraded_ingest");
    m["degraded_ingest"] = degraded != nullptr && degraded->is_boolean() ? *degraded : JsonValue(true);
    if (const JsonValue* ingest = manifest_member(p, "ingest_quality")) {
      m["ingest_quality"] = *ingest;
    } else {
      JsonValue fallback = JsonValue::object();
      fallback["issues"] = JsonValue::array({"prior_capture_metadata_missing"});
      fallback["provider_token_coverage"] = 0.0;
      fallback["status"] = "degraded";
      m["ingest_quality"] = std::move(fallback);
    }
    m["lifecycle_issues"] = string_array(issues);
    const JsonValue* replayable = manifest_member(p, "replayable");
    m["replayable"] = replayable != nullptr && replayable->is_boolean() ? *replayable : JsonValue(false);
    m["audit_trace_sha256"] = copied_or_null(manifest_member(p, "audit_trace_sha256"));
    m["persisted_trace_sha256"] = copied_or_null(manifest_member(p, "persisted_trace_sha256"));
  }

  const std::string host(as_str(update.host));
  for (const char* key : {"run_id", "trace_id", "session_id", "agent_id", "parent_agent_id"}) {
    m[key] = copied_or_null(manifest_member(update.event_line, key));
  }
  m["status"] = prev_completed ? std::string("completed") : outcome.status;
  const JsonValue* started = previous ? manifest_member(*previous, "started_at") : nullptr;
  m["started_at"] = started != nullptr ? *started : JsonValue(update.timestamp);
  m["ended_at"] = is_terminal(update.event) ? JsonValue(update.timestamp) : JsonValue(nullptr);
  m["enforcement_eligible"] = false;
  m["enforcement_ineligible_reasons"] =
      JsonValue::array({"task_outcome_not_verified", "verifier_not_run"});
  m["event_count"] = update.event_count;
  m["files"] = files;
  m["framework"] = host;
  m["framework_version"] = nullptr;
  m["host"] = host;
  m["host_version"] = nullptr;
  m["policy"] = policy_object(update.policy, update.policy_path);
  m["privacy"] = std::string(as_str(update.policy.privacy));
  m["raw_content_persisted"] = update.policy.persist_raw_content;
  m["schema_version"] = "kestrelfin-run/v1";
  m["verification_mode"] =
      m["replayable"] == true ? "hermetic_replay" : "non_replayable_receipt";
  return m;
}

std::optional<std::string> read_manifest_trace_id(const ScopeRoot& root,
                                                  const std::string& run_dir) {
  auto text = root.read_text(platform::join_path(run_dir, "manifest.json"), "run manifest");
  if (!text || !*text) return std::nullopt;
  auto parsed = json::read_json_document(**text);
  if (!parsed) return std::nullopt;
  const JsonValue* trace = manifest_member(*parsed, "trace_id");
  if (trace == nullptr || !trace->is_string()) return std::nullopt;
  std::string id = trace->get<std::string>();
  if (!is_hex_identifier(id, 32)) return std::nullopt;
  return id;
}

Status update_agent_run_manifest(const ScopeRoot& root, const std::string& run_dir,
                                 const ManifestUpdate& update) {
  const std::string path = platform::join_path(run_dir, "manifest.json");
  auto text = root.read_text(path, "run manifest");
  if (!text) return fail(std::move(text.error()));
  std::optional<JsonValue> previous;
  if (*text) {
    if (auto parsed = json::read_json_document(**text)) previous = std::move(*parsed);
  }
  const JsonValue manifest = build_agent_run_manifest(previous, update, run_files(root, run_dir));
  return root.write_file(path, json::to_pretty_text(manifest), "run manifest");
}

}  // namespace kf::hosts
