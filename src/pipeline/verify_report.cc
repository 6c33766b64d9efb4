/*
 * Checks a stored report against trace bytes and, where its manifest permits, repeats the audit
 * and compares the results. The report is read twice: as a typed record for the manifest and
 * signature, and as a generic tree for the comparison, where an absent member can be told from a
 * zero. Control runs through a chain of early returns. Failures leave as a VerifyError, while a
 * re-score that cannot be done is still a success whose status says why.
 */
#include "pipeline/verify_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "ingest/json_access.h"
#include "ingest/parse_trace.h"
#include "pipeline/audit_trace.h"
#include "semantic/embedding_index.h"

namespace kf {
namespace {

constexpr double kTolerance = 1e-9;

std::unexpected<VerifyError> verify_fail(auto variant) {
  return std::unexpected<VerifyError>(VerifyError{std::move(variant)});
}

std::unexpected<VerifyError> operational(Error error) {
  return verify_fail(VerifyError::Operational{std::move(error)});
}

// Any JSON number as a double; anything else (a missing member included) as
// NaN, so that it never differs by more than the tolerance.
double number_or_nan(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return v->get<double>();
}

// Null in gives null out, so lookups can be nested without a check at each level. The result
// points into `object` and lasts no longer than it does.
const JsonValue* member(const JsonValue* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// NaN on either side is never a difference.
bool differs(double old_value, double new_value) {
  // The form of this test matters: a comparison with NaN is false, so writing it as a negated <=
  // would report every absent number as a difference.
  return std::fabs(old_value - new_value) > kTolerance;
}

// Gives one line per difference, in a fixed order; an empty list means the report was reproduced.
std::vector<std::string> compare_rescore(const JsonValue& old_report, const TraceReport& fresh) {
  std::vector<std::string> lines;
  const JsonValue* old_score = member(&old_report, "score");

  const double old_tas = number_or_nan(member(old_score, "score"));
  if (differs(old_tas, fresh.score.score)) {
    lines.push_back(fmt::format("TAS {} -> {}", text::format_plain(old_tas),
                                text::format_plain(fresh.score.score)));
  }

  // Held in a named local because new_norm points into it throughout the loop below.
  const JsonValue new_score = fresh.score.to_json_value();
  const JsonValue* old_norm = member(old_score, "metric_normalised");
  const JsonValue* new_norm = member(&new_score, "metric_normalised");
  if (old_norm != nullptr && old_norm->is_object() && new_norm != nullptr &&
      new_norm->is_object()) {
    // The value tree keeps object keys in ascending byte order.
    for (const auto& [key, value] : old_norm->items()) {
      const double before = number_or_nan(&value);
      const double after = number_or_nan(member(new_norm, key.c_str()));
      if (differs(before, after)) {
        lines.push_back(
            fmt::format("{} {} -> {}", key, text::format_plain(before), text::format_plain(after)));
      }
    }
  }

  const JsonValue* old_agf = member(member(&old_report, "agf"), "score");
  if (old_agf != nullptr && old_agf->is_number() && fresh.agf) {
    const double before = old_agf->get<double>();
    if (differs(before, fresh.agf->score)) {
      lines.push_back(fmt::format("agf.score {} -> {}", text::format_fixed(before, 6),
                                  text::format_fixed(fresh.agf->score, 6)));
    }
  }

  const JsonValue* old_saved = member(member(&old_report, "savings"), "tokens_saved");
  // Token counts are integers and are compared exactly, without the tolerance. A value of another
  // type is passed over.
  if (old_saved != nullptr && old_saved->is_number_unsigned()) {
    const auto before = old_saved->get<std::uint64_t>();
    if (before != fresh.savings.tokens_saved) {
      lines.push_back(
          fmt::format("savings.tokens_saved {} -> {}", before, fresh.savings.tokens_saved));
    }
  }

  const JsonValue* old_fixes = member(&old_report, "fixes");
  // An absent or non-array list counts as zero, so a fresh audit with two fixes then gives "fixes
  // count 0 -> 2".
  const std::size_t old_count =
      old_fixes != nullptr && old_fixes->is_array() ? old_fixes->size() : 0;
  if (old_count != fresh.fixes.size()) {
    lines.push_back(fmt::format("fixes count {} -> {}", old_count, fresh.fixes.size()));
  }

  const JsonValue* old_summary = member(&old_report, "summary");
  const std::string old_text =
      old_summary != nullptr && old_summary->is_string() ? old_summary->get<std::string>() : "";
  const std::string_view old_trimmed = text::trim_white_space(old_text);
  // White space at either end does not count, and a report whose summary is absent or blank is not
  // compared on it.
  if (!old_trimmed.empty() && old_trimmed != text::trim_white_space(fresh.summary)) {
    lines.push_back("summary text differs");
  }
  return lines;
}

}  // namespace

std::expected<VerifiedReport, VerifyError> verify_report_against_trace(
    std::string_view report_text, std::string_view trace_bytes,
    const std::optional<Ed25519PublicKeyBytes>& pinned_key,
    std::optional<SimilarityFn> similarity) {
  // One byte-order mark is skipped, as the trace readers skip one.
  report_text = ingest::skip_bom(report_text);
  auto generic = json::from_json_text<JsonValue>(report_text);
  if (!generic) {
    return verify_fail(
        VerifyError::MalformedReport{"report is not valid JSON: " + generic.error().chained()});
  }
  auto report = TraceReport::from_json_text(report_text);
  if (!report) return verify_fail(VerifyError::MalformedReport{report.error().chained()});
  if (!report->manifest) return verify_fail(VerifyError::MissingManifest{});
  const RunManifest& manifest = *report->manifest;

  // An error ends the verification here. A status other than Valid goes on as unsigned, and the
  // flag is carried into the later errors and the result.
  auto status = verify_report_signature(*report, pinned_key);
  if (!status) return std::unexpected<VerifyError>(std::move(status.error()));
  const bool is_signed = *status == SignatureStatus::Valid;

  // The hash is taken over the raw bytes before any decoding, so even a changed line ending is a
  // mismatch.
  std::string actual = sha256_hex(trace_bytes);
  if (actual != manifest.trace_sha256) {
    return verify_fail(VerifyError::TraceHashMismatch{is_signed, manifest.trace_sha256, actual});
  }

  // From here on the trace is known to be the one the manifest names. The three returns below are
  // successes that carry the reason for not re-scoring.
  VerifiedReport out{is_signed, actual, {}};
  if (manifest.tool_version != kToolVersion) {
    out.rescore.value = RescoreStatus::ToolVersionDiffers{manifest.tool_version};
    return out;
  }
  if (manifest.similarity_backend != kBowBackend) {
    out.rescore.value = RescoreStatus::BackendDiffers{manifest.similarity_backend};
    return out;
  }
  // One of these values is enough to stop: the audit below is given no history, so its results
  // could differ for that reason alone.
  if (manifest.historical_median_steps || manifest.baseline_tokens ||
      manifest.n_historical_sequences != 0) {
    out.rescore.value = RescoreStatus::UsedStoreBaselines{manifest.historical_median_steps,
                                                          manifest.baseline_tokens,
                                                          manifest.n_historical_sequences};
    return out;
  }

  if (!text::is_valid_utf8(trace_bytes)) return operational(Error("trace is not valid UTF-8"));
  auto parsed = parse_trace(trace_bytes, TraceFormat::Auto);
  if (!parsed) {
    return operational(
        Error::with_cause("failed to parse trace for re-score", std::move(parsed.error())));
  }
  // The floor is at least two steps: a min_steps of 0 gives 2, a min_steps of 5 stays 5.
  const std::uint64_t floor = std::max<std::uint64_t>(manifest.min_steps, 2);
  if (parsed->steps.size() < floor) {
    return operational(Error(
        fmt::format("trace has {} steps but the manifest floor is {} \u2014 nothing to re-score",
                    parsed->steps.size(), manifest.min_steps)));
  }

  AuditSettings settings;
  // The step floor was applied above, so the audit's own gate is turned off.
  settings.gate = MinStepsGate::None;
  settings.record_manifest = false;
  settings.analysis.weights = manifest.weights;
  settings.analysis.threshold = manifest.threshold;
  settings.analysis.cost_per_million_tokens = manifest.cost_per_million_tokens;
  if (similarity) {
    settings.similarity = std::move(*similarity);
    settings.similarity_backend = std::string(kBowBackend);
  }
  auto audited = audit_parsed_trace(std::move(*parsed), trace_bytes, std::move(settings));
  if (!audited) return operational(std::move(audited.error().error));
  // Refers into `audited`, which must therefore stay alive until the comparison and the returned
  // score are done.
  const TraceReport& fresh = *audited->report;

  std::vector<std::string> lines = compare_rescore(*generic, fresh);
  if (!lines.empty()) {
    return verify_fail(VerifyError::RescoreMismatch{is_signed, std::move(out.trace_sha256),
                                                    fresh.score.score, std::move(lines)});
  }
  out.rescore.value = RescoreStatus::Reproduced{fresh.score.score};
  return out;
}

}  // namespace kf
