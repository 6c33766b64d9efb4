/*
 * Turns a host's transcript into an audited run on disk. The transcript is read under strict file
 * checks, normalised into a trace, audited, and written as trace, report, findings and validation
 * files, followed by a receipt that ties them together. Two digests run through the code: one of
 * the full trace that was audited, one of the trace text that was stored, which differs once
 * content is redacted. The receipt is written last because it carries the digests of the trace and
 * report.
 */
#include "cli/agent/transcript_audit.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "cli/agent/artifact_redaction.h"
#include "cli/agent/host_transcript.h"
#include "cli/agent/scope_root.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/provenance/run_receipt.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"
#include "pipeline/audit_trace.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

Error transcript_too_large() {
  return Error("transcript exceeds " + std::to_string(kTranscriptByteLimit) + " byte limit");
}

// The fixed settings of every transcript audit: no history, the built-in
// weights, threshold 70, cost 3.0, bag-of-words, the policy's step floor.
AuditSettings transcript_audit_settings(const AgentPolicy& policy, const std::string& format) {
  AuditSettings settings;
  settings.min_steps = policy.min_steps;
  // The step floor is enforced earlier, in audit_host_transcript, which returns BelowMinSteps
  // before these settings are built.
  settings.gate = MinStepsGate::None;
  settings.analysis.weights = builtin_weights();
  settings.analysis.threshold = 70.0;
  settings.analysis.cost_per_million_tokens = 3.0;
  settings.history = AuditHistory::Hermetic;
  settings.record_manifest = true;
  settings.ingest_label = format;
  return settings;
}

// The normaliser's codes joined to the assessed warnings, sorted and unique;
// the ingest then counts as degraded.
void merge_normaliser_warnings(IngestQuality& quality, const std::vector<std::string>& codes) {
  // With no codes the quality is left exactly as the audit assessed it, including flags it may
  // already have set.
  if (codes.empty()) return;
  quality.degraded = true;
  quality.degraded_ingest = true;
  quality.warnings.insert(quality.warnings.end(), codes.begin(), codes.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first: "b", "a" joined
  // with "b" ends as "a", "b".
  std::sort(quality.warnings.begin(), quality.warnings.end());
  quality.warnings.erase(std::unique(quality.warnings.begin(), quality.warnings.end()),
                         quality.warnings.end());
}

// The signature of `receipt` with KESTRELFIN_SIGNING_KEY when it is set; the
// error says why a set key did not sign.
Status sign_receipt_with_env_key(RunReceiptV1& receipt) {
  auto key = platform::get_env("KESTRELFIN_SIGNING_KEY");
  // Having no key is a normal case: the call succeeds and the receipt simply stays unsigned.
  if (!key || !text::is_valid_utf8(*key)) return {};
  auto seed = parse_hex_32(*key);
  if (!seed) return fail(Error::with_cause(std::string(kBadSigningKeyMessage), seed.error()));
  return receipt.sign(*seed);
}

std::string receipt_created_at() {
  return text::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      platform::system_clock().utc_now()));
}

Status write_run_artifact(const ScopeRoot& root, const std::string& run_dir,
                          std::string_view name, std::string_view bytes, std::string_view label) {
  return root.write_file(platform::join_path(run_dir, name), bytes, label);
}

}  // namespace

// Reads the transcript only after its path, kind and size have been checked, in that order; a
// relative path is rejected before the file system is touched. The result is valid UTF-8 of at
// most kTranscriptByteLimit bytes.
Result<std::string> read_host_transcript(const std::string& path) {
  if (!platform::is_absolute_path(path)) return fail("transcript path must be absolute");
  // A link is refused before the status below would follow it.
  auto link = platform::lstat_kind(path);
  if (!link) return fail(std::move(link.error()));
  if (*link == platform::FileKind::symlink) {
    return fail("refusing to read symlinked host transcript at " + path_to_text(path));
  }
  auto status = platform::file_status(path);
  if (!status) {
    return fail(Error::with_cause("cannot inspect transcript " + path, std::move(status.error())));
  }
  // Directories, pipes and devices stop here; opening a pipe for reading could otherwise block the
  // process.
  if (status->kind != platform::FileKind::regular) {
    return fail("transcript is not a regular file: " + path);
  }
  // The limit itself is allowed: a file of exactly kTranscriptByteLimit bytes passes, one byte
  // more fails.
  if (status->size > kTranscriptByteLimit) return fail(transcript_too_large());
  // The read refuses a link put in place after the check above, and stops
  // one byte past the limit, which shows a file that grew since.
  auto text = platform::read_file(path, kTranscriptByteLimit, platform::FinalLink::refuse);
  if (!text) {
    // The read error alone does not tell growth from other failures, so the size is taken again to
    // choose the fitting message.
    auto now = platform::file_status(path);
    if (now && now->size > kTranscriptByteLimit) return fail(transcript_too_large());
    return fail(Error::with_cause("cannot open transcript " + path, std::move(text.error())));
  }
  if (!text::is_valid_utf8(*text)) {
    return fail(Error::with_cause("transcript is not valid UTF-8: " + path,
                                  Error("stream did not contain valid UTF-8")));
  }
  return std::move(*text);
}

Result<TranscriptAuditOutcome> audit_host_transcript(AgentHost host,
                                                     const std::string& transcript_path,
                                                     const std::string& run_dir,
                                                     const HookIdentifiers& ids,
                                                     const AgentPolicy& policy,
                                                     const ScopeRoot& root, Console& console) {
  auto text = read_host_transcript(transcript_path);
  // The tag becomes part of the chained error text, by which callers tell this failure from an
  // unsupported format; changing its spelling breaks that.
  if (!text) return fail(Error::with_cause("transcript_read_error", std::move(text.error())));
  auto normalized = normalize_host_transcript(host, *text);
  // Swapping with an empty temporary releases the transcript's buffer at once, where clear() may
  // keep the capacity. Nothing below may read the text again.
  std::string().swap(*text);
  if (!normalized) {
    return fail(Error::with_cause("unsupported_transcript_format", std::move(normalized.error())));
  }
  // With a minimum of 3, a trace of 2 steps ends here and one of 3 goes on. No artifact has been
  // written at this point.
  if (normalized->trace.steps.size() < policy.min_steps) return BelowMinSteps{};

  Trace& trace = normalized->trace;
  // Set before the trace is serialised, so the digest and the stored trace both carry the run id.
  // The receipt takes its trace_id from the hook identifiers instead.
  trace.trace_id = ids.run_id;
  // Taken before the analysis, which adds step flags.
  std::string audit_text;
  trace.write_json_pretty(audit_text);
  const std::string audit_sha256 = sha256_hex(audit_text);

  // The trace is moved away here, so later code must read audited->trace. The format and warnings
  // of the normalised transcript are separate members and stay usable.
  auto audited = audit_parsed_trace(std::move(trace), audit_text,
                                    transcript_audit_settings(policy, normalized->format));
  if (!audited) return fail(std::move(audited.error().error));
  TraceReport& report = *audited->report;
  RunManifest& manifest = *report.manifest;
  // The policy's flag is recorded; the audit itself never reads history.
  manifest.hermetic = policy.hermetic;
  // A reference into the report's manifest: the merge has to happen before the report is turned
  // into JSON below, or report.json would lack the normaliser's warnings.
  IngestQuality& quality = *manifest.ingest_quality;
  merge_normaliser_warnings(quality, normalized->warnings);

  const bool raw = policy.persist_raw_content;
  std::string persisted_text;
  if (raw) {
    persisted_text = audit_text;
  } else {
    // Redaction works on a parsed copy of the audited text, so the audit digest taken above still
    // describes the trace before redaction.
    auto value = ingest::read_json_document(audit_text);
    if (!value) return fail(std::move(value.error()));
    redact_trace_json(*value);
    persisted_text = json::to_pretty_text(*value);
  }
  const std::string persisted_sha256 = sha256_hex(persisted_text);
  // In raw mode the stored text is a copy of the audited text, so the digests match. A redacted
  // trace is not replayable, even when redaction happened to change nothing.
  const bool replayable = raw && persisted_sha256 == audit_sha256;

  JsonValue report_value = report.to_json_value();
  if (!raw) redact_sensitive_fields(report_value);
  const std::string report_text = json::to_pretty_text(report_value);

  JsonValue findings = JsonValue::array();
  for (const Fix& fix : report.fixes) findings.push_back(fix.to_json_value());
  // The findings are serialised again from report.fixes, which the redaction of report_value did
  // not touch, so they need their own pass.
  if (!raw) redact_sensitive_fields(findings);
  JsonValue findings_artifact = JsonValue::object();
  findings_artifact["findings"] = std::move(findings);
  findings_artifact["run_id"] = ids.run_id;
  findings_artifact["schema_version"] = "kestrelfin-findings/v1";

  JsonValue validation = JsonValue::object();
  // No verifier runs here: the file records what the policy asks for, with "executed" false and
  // the status "not_run". A policy that names no verifier gives null.
  validation["enforcement"] = {{"enabled", policy.enforcement.enabled}, {"executed", false}};
  validation["run_id"] = ids.run_id;
  validation["schema_version"] = "kestrelfin-validation/v1";
  validation["status"] = "not_run";
  validation["task_quality_verified"] = false;
  validation["verifier"] = policy.quality.verifier.empty()
                               ? JsonValue(nullptr)
                               : JsonValue(policy.quality.verifier);

  // The artifacts are written one after another, and the first failure ends the call. Files
  // written before it stay in the run directory, but no receipt is written for them.
  if (auto st = write_run_artifact(root, run_dir, "trace.json", persisted_text, "trace artifact");
      !st) {
    return fail(st.error());
  }
  if (auto st = write_run_artifact(root, run_dir, "report.json", report_text, "report artifact");
      !st) {
    return fail(st.error());
  }
  if (auto st = write_run_artifact(root, run_dir, "findings.json",
                                   json::to_pretty_text(findings_artifact), "findings artifact");
      !st) {
    return fail(st.error());
  }
  if (auto st = write_run_artifact(root, run_dir, "validation.json",
                                   json::to_pretty_text(validation), "validation artifact");
      !st) {
    return fail(st.error());
  }

  RunReceiptV1 receipt;
  receipt.schema_version = std::string(kRunReceiptSchema);
  receipt.run_id = ids.run_id;
  receipt.trace_id = ids.trace_id;
  receipt.session_id = ids.session_id;
  receipt.agent_id = ids.agent_id;
  receipt.parent_agent_id = ids.parent_agent_id;
  receipt.created_at = receipt_created_at();
  receipt.privacy = policy.privacy == PrivacyMode::Raw ? "raw" : "local-redacted";
  receipt.hermetic = policy.hermetic;
  receipt.replayable = replayable;
  receipt.verification_mode = replayable ? "hermetic_replay" : "non_replayable_receipt";
  receipt.audit_trace_sha256 = audit_sha256;
  receipt.persisted_trace_sha256 = persisted_sha256;
  // Taken over the very string written to report.json, so the digest can be checked against the
  // file's bytes.
  receipt.report_sha256 = sha256_hex(report_text);
  // Signing waits until the fields above are filled in, so that the signature is made over the
  // finished receipt.
  if (auto st = sign_receipt_with_env_key(receipt); !st) {
    console.err_line("KestrelFin run receipt signing warning: " + st.error().chained() +
                     "; receipt is explicitly unsigned");
    // A key that cannot sign costs the signature, not the audit: the user is warned and both
    // signing fields are cleared, so the stored receipt cannot look signed.
    receipt.is_signed = false;
    receipt.signature.reset();
  }
  if (auto st = write_run_artifact(root, run_dir, "run-receipt.json",
                                   receipt.write_json_pretty(), "run receipt");
      !st) {
    return fail(st.error());
  }

  TranscriptAudit out;
  out.warnings = quality.warnings;
  out.audit_trace_sha256 = audit_sha256;
  out.persisted_trace_sha256 = persisted_sha256;
  out.capture_quality = quality.degraded_ingest ? "degraded" : "complete";
  out.step_count = audited->trace.steps.size();
  out.token_coverage = quality.token_coverage;
  out.total_tokens = total_tokens(audited->trace);
  out.replayable = replayable;
  return out;
}

}  // namespace kf::cli
