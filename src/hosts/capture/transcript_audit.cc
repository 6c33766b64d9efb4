/*
 * Turns a host transcript into the artifacts of a captured run. One entry point reads the file
 * under strict checks; the other takes the normalised transcript through the step gate, the audit,
 * the artifact texts, four writes and the receipt. The first four texts and their digests are
 * complete before the first write, so a failure in the audit or the redaction writes nothing. The
 * receipt comes last and carries digests of the trace and report. Signing trouble becomes a
 * warning, while other failures end the audit.
 */
#include "hosts/capture/transcript_audit.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/provenance/run_receipt.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "hosts/capture/artifact_redaction.h"
#include "hosts/host_transcript.h"
#include "hosts/scope_root.h"
#include "ingest/json_access.h"
#include "pipeline/audit_trace.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// Shared by the size check before the read and the second look after a failed read, so both report
// an oversized file in the same words.
Error transcript_too_large() {
  return Error("transcript exceeds " + std::to_string(kTranscriptByteLimit) + " byte limit");
}

// The fixed settings of every transcript audit: no history, the built-in
// weights, threshold 70, the default cost, bag-of-words, the policy's step floor.
AuditSettings transcript_audit_settings(const AgentPolicy& policy, const std::string& format) {
  AuditSettings settings;
  settings.min_steps = policy.min_steps;
  // No gate is needed in the pipeline: audit_normalized turns away short traces before it uses
  // these settings.
  settings.gate = MinStepsGate::None;
  settings.analysis.weights = builtin_weights();
  settings.analysis.threshold = 70.0;
  settings.history = AuditHistory::Hermetic;
  // audit_normalized dereferences the report's manifest, so this must stay on.
  settings.record_manifest = true;
  settings.ingest_label = format;
  return settings;
}

// The normaliser's codes joined to the assessed warnings, sorted and unique;
// the ingest then counts as degraded.
void merge_normaliser_warnings(IngestQuality& quality, const std::vector<std::string>& codes) {
  // Without codes the assessed quality stays untouched; with codes the flags are only ever raised,
  // never cleared.
  if (codes.empty()) return;
  quality.degraded = true;
  quality.degraded_ingest = true;
  quality.warnings.insert(quality.warnings.end(), codes.begin(), codes.end());
  // Sorted first because std::unique removes only neighbours: warnings {"b"} with codes {"a", "b"}
  // become {"a", "b"}.
  std::sort(quality.warnings.begin(), quality.warnings.end());
  quality.warnings.erase(std::unique(quality.warnings.begin(), quality.warnings.end()),
                         quality.warnings.end());
}

// The signature of `receipt` with KESTRELFIN_SIGNING_KEY when it is set; the
// error says why a set key did not sign.
Status sign_receipt_with_env_key(RunReceiptV1& receipt) {
  auto key = platform::get_env("KESTRELFIN_SIGNING_KEY");
  // An unset key, or one that is not UTF-8, counts as no key and gives success. An OK status
  // therefore does not mean that the receipt is signed.
  if (!key || !text::is_valid_utf8(*key)) return {};
  auto seed = parse_hex_32(*key);
  // The parser's reason travels as the cause, and build_run_receipt prints the whole chain in its
  // warning.
  if (!seed) return fail(Error::with_cause(std::string(kBadSigningKeyMessage), seed.error()));
  return receipt.sign(*seed);
}

std::string receipt_created_at() {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
}

Status write_run_artifact(const ScopeRoot& root, const std::string& run_dir, std::string_view name,
                          std::string_view bytes, std::string_view label) {
  return root.write_file(platform::join_path(run_dir, name), bytes, label);
}

// A transcript normalised and audited, before anything is written.
struct AuditedTranscript {
  AuditOutcome audited;
  // The trace text the audit hashed and its digest.
  std::string audit_text;
  // Digest of the text before redaction. It can differ from the persisted digest, which covers the
  // text that goes to disk.
  std::string audit_sha256;
};

// The texts of the first four artifacts, redacted unless the policy
// persists raw content, and the digests the receipt binds.
struct RunArtifacts {
  std::string trace_text;
  std::string report_text;
  std::string findings_text;
  std::string validation_text;
  std::string persisted_sha256;
  bool replayable = false;
};

using AuditedOrBelow = std::variant<AuditedTranscript, BelowMinSteps>;

// Gates and audits the normalised transcript.
Result<AuditedOrBelow> audit_normalized(NormalizedTranscript normalized, const HookIdentifiers& ids,
                                        const AgentPolicy& policy) {
  // The floor itself passes: with a minimum of 3, two steps stop here and three go on. A minimum
  // of 0 lets even an empty transcript through.
  if (normalized.trace.steps.size() < policy.min_steps) return BelowMinSteps{};

  Trace& trace = normalized.trace;
  // Set before the text is written out, so the run id is part of what gets hashed and, later,
  // persisted.
  trace.trace_id = ids.run_id;
  AuditedTranscript out;
  // Taken before the analysis, which adds step flags.
  trace.write_json_pretty(out.audit_text);
  out.audit_sha256 = sha256_hex(out.audit_text);
  // Only the trace member is moved from, so normalized.format and, below, normalized.warnings can
  // still be read. From here on the trace to use is the one inside the audit's outcome.
  auto audited = audit_parsed_trace(std::move(trace), out.audit_text,
                                    transcript_audit_settings(policy, normalized.format));
  if (!audited) return fail(std::move(audited.error().error));
  out.audited = std::move(*audited);
  RunManifest& manifest = *out.audited.report->manifest;
  // The policy's flag is recorded; the audit itself never reads history.
  manifest.hermetic = policy.hermetic;
  // Merged into the manifest inside the report, so the codes reach both the report artifact and
  // the figures returned at the end.
  merge_normaliser_warnings(*manifest.ingest_quality, normalized.warnings);
  return AuditedOrBelow(std::move(out));
}

// Builds texts in memory and writes nothing. The audit is read only; redaction works on fresh JSON
// values, so the trace and report held there keep their content.
Result<RunArtifacts> build_run_artifacts(const AuditedTranscript& audit, const HookIdentifiers& ids,
                                         const AgentPolicy& policy) {
  const TraceReport& report = *audit.audited.report;
  const bool raw = policy.persist_raw_content;
  RunArtifacts out;
  if (raw) {
    out.trace_text = audit.audit_text;
  } else {
    // Redaction starts from the hashed text and not from the audited trace, which by now may carry
    // the step flags added by the analysis.
    auto value = json::read_json_document(audit.audit_text);
    if (!value) return fail(std::move(value.error()));
    redact_trace_json(*value);
    out.trace_text = json::to_pretty_text(*value);
  }
  // Hashed after the redaction, so the digest matches the text that is written.
  out.persisted_sha256 = sha256_hex(out.trace_text);
  // Needs the raw setting as well as equal digests: a redacted trace stays non-replayable even
  // when the redaction happened to change nothing.
  out.replayable = raw && out.persisted_sha256 == audit.audit_sha256;

  JsonValue report_value = report.to_json_value();
  // Must come before the text is made, since the receipt later hashes report_text as it stands.
  if (!raw) redact_sensitive_fields(report_value);
  out.report_text = json::to_pretty_text(report_value);

  JsonValue findings = JsonValue::array();
  for (const Fix& fix : report.fixes) findings.push_back(fix.to_json_value());
  // The findings are built anew from the report's fixes, not taken from the redacted report value,
  // so they need a redaction of their own.
  if (!raw) redact_sensitive_fields(findings);
  JsonValue findings_artifact = JsonValue::object();
  // The wrapper's run id and schema version are added after the redaction and so are not subject
  // to it.
  findings_artifact["findings"] = std::move(findings);
  findings_artifact["run_id"] = ids.run_id;
  findings_artifact["schema_version"] = "kestrelfin-findings/v1";
  out.findings_text = json::to_pretty_text(findings_artifact);

  // Records that no verifier ran: the status, the executed flag and the quality flag are
  // constants. The rest comes from the run id and the policy, with no transcript content, so this
  // value is not redacted.
  JsonValue validation = JsonValue::object();
  validation["enforcement"] = {{"enabled", policy.enforcement.enabled}, {"executed", false}};
  validation["run_id"] = ids.run_id;
  validation["schema_version"] = "kestrelfin-validation/v1";
  validation["status"] = "not_run";
  validation["task_quality_verified"] = false;
  validation["verifier"] =
      policy.quality.verifier.empty() ? JsonValue(nullptr) : JsonValue(policy.quality.verifier);
  out.validation_text = json::to_pretty_text(validation);
  return out;
}

// The receipt binding the artifacts, signed when the environment's key can
// sign; a key that cannot adds a warning line and leaves it unsigned.
RunReceiptV1 build_run_receipt(const AuditedTranscript& audit, const RunArtifacts& artifacts,
                               const HookIdentifiers& ids, const AgentPolicy& policy,
                               std::vector<std::string>& warnings) {
  // The digests bound here are those of the trace before and after redaction and of the report
  // text. Both trace digests are needed, because a receipt for a redacted run must name what was
  // audited as well as what was kept.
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
  receipt.replayable = artifacts.replayable;
  receipt.verification_mode = artifacts.replayable ? "hermetic_replay" : "non_replayable_receipt";
  receipt.audit_trace_sha256 = audit.audit_sha256;
  receipt.persisted_trace_sha256 = artifacts.persisted_sha256;
  receipt.report_sha256 = sha256_hex(artifacts.report_text);
  // Signing follows the last assignment; a field changed after it could not be reflected in the
  // signature.
  if (auto st = sign_receipt_with_env_key(receipt); !st) {
    warnings.push_back("KestrelFin run receipt signing warning: " + st.error().chained() +
                       "; receipt is explicitly unsigned");
    // Both members are reset so that nothing a failed attempt may have set makes the receipt look
    // signed.
    receipt.is_signed = false;
    receipt.signature.reset();
  }
  return receipt;
}

// Writes the four artifacts into `run_dir`, in order; the first failure
// ends it.
Status write_run_artifacts(const ScopeRoot& root, const std::string& run_dir,
                           const RunArtifacts& artifacts) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"trace.json", "trace artifact"},
      {"report.json", "report artifact"},
      {"findings.json", "findings artifact"},
      {"validation.json", "validation artifact"}};
  // Paired with `files` by index. The loop runs to the size of `files`, so an entry added there
  // needs its text at the same position here.
  const std::string_view texts[] = {artifacts.trace_text, artifacts.report_text,
                                    artifacts.findings_text, artifacts.validation_text};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    if (auto st = write_run_artifact(root, run_dir, files[i].first, texts[i], files[i].second);
        !st) {
      // Earlier files stay in place: a failure at findings.json leaves trace.json and report.json
      // written and validation.json not attempted.
      return st;
    }
  }
  return {};
}

// The figures of the audit that the run's outcome records.
TranscriptAudit transcript_audit_figures(const AuditedTranscript& audit,
                                         const RunArtifacts& artifacts) {
  // Read after merge_normaliser_warnings has run, so one normaliser code is enough to make the
  // capture "degraded" below.
  const IngestQuality& quality = *audit.audited.report->manifest->ingest_quality;
  TranscriptAudit out;
  out.warnings = quality.warnings;
  out.audit_trace_sha256 = audit.audit_sha256;
  out.persisted_trace_sha256 = artifacts.persisted_sha256;
  out.capture_quality = quality.degraded_ingest ? "degraded" : "complete";
  out.step_count = audit.audited.trace.steps.size();
  out.token_coverage = quality.token_coverage;
  out.total_tokens = total_tokens(audit.audited.trace);
  out.replayable = artifacts.replayable;
  return out;
}

}  // namespace

// The cheap checks on path, kind and size come before the content is loaded, and UTF-8 is checked
// last because it needs the bytes.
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
  if (status->kind != platform::FileKind::regular) {
    return fail("transcript is not a regular file: " + path);
  }
  // A file of exactly 67108864 bytes passes; one byte more is refused without being read.
  if (status->size > kTranscriptByteLimit) return fail(transcript_too_large());
  // The read refuses a link put in place after the check above, and stops
  // one byte past the limit, which shows a file that grew since.
  auto text = platform::read_file(path, kTranscriptByteLimit, platform::FinalLink::refuse);
  // The failed read does not say here whether size was the reason, so the file is measured again:
  // one now over the limit gets the size message, anything else the read error as cause.
  if (!text) {
    auto now = platform::file_status(path);
    if (now && now->size > kTranscriptByteLimit) return fail(transcript_too_large());
    return fail(Error::with_cause("cannot open transcript " + path, std::move(text.error())));
  }
  if (!text::is_valid_utf8(*text)) {
    return fail(Error::with_cause("transcript is not valid UTF-8: " + path,
                                  Error("stream did not contain valid UTF-8")));
  }
  // The move is spelled out because `*text` is not a plain local variable, and without it a large
  // transcript would be copied.
  return std::move(*text);
}

// Takes the transcript by value and uses it up. The caller must handle two kinds of success, full
// figures or BelowMinSteps, besides the error.
Result<TranscriptAuditOutcome> audit_host_transcript(
    NormalizedTranscript transcript, const std::string& run_dir, const HookIdentifiers& ids,
    const AgentPolicy& policy, const ScopeRoot& root, std::vector<std::string>& warnings) {
  auto audited = audit_normalized(std::move(transcript), ids, policy);
  if (!audited) return fail(std::move(audited.error()));
  if (std::holds_alternative<BelowMinSteps>(*audited)) return BelowMinSteps{};
  // Refers into `audited`, which therefore has to stay alive and unmoved until the figures are
  // returned.
  const AuditedTranscript& audit = std::get<AuditedTranscript>(*audited);
  auto artifacts = build_run_artifacts(audit, ids, policy);
  if (!artifacts) return fail(std::move(artifacts.error()));
  // Done before the receipt is built, so a failed write here means that this call writes no
  // receipt for an incomplete set.
  if (auto st = write_run_artifacts(root, run_dir, *artifacts); !st) return fail(st.error());
  const RunReceiptV1 receipt = build_run_receipt(audit, *artifacts, ids, policy, warnings);
  if (auto st = write_run_artifact(root, run_dir, "run-receipt.json", receipt.write_json_pretty(),
                                   "run receipt");
      !st) {
    return fail(st.error());
  }
  // Reached only after the fifth write, so returned figures imply a full set of artifacts. An
  // unsigned receipt still counts as success.
  return transcript_audit_figures(audit, *artifacts);
}

}  // namespace kf::hosts
