// Report verification against a trace: signature, trace hash, the re-score
// decision and the comparison of re-scored values.
#include "pipeline/verify_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/version.h"
#include "semantic/embedding_index.h"
#include "support/test_data.h"

namespace kf {
namespace {

// Sixty-four hex digits make the 32 bytes of an Ed25519 seed. The signing test dereferences the
// parsed result directly, so any replacement must still parse.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// A deterministic stand-in for the bag-of-words backend: the audit and the
// re-score use the same one, so the values reproduce.
double length_similarity(std::string_view a, std::string_view b) {
  // Without this, two empty strings would reach 0.0 / 0.0 and give NaN, which compares unequal
  // even to itself.
  if (a.empty() || b.empty()) return 0.0;
  const double x = static_cast<double>(a.size()), y = static_cast<double>(b.size());
  // The shorter length goes over the longer, so the result stays within 0 to 1 and does not depend
  // on argument order: lengths 3 and 12 give 0.25 either way.
  return x < y ? x / y : y / x;
}

std::string trace_text() { return test::read_test_data("analysis/small_trace.json"); }

// The report of a hermetic audit of `text` as the export writes it.
TraceReport audit(const std::string& text) {
  auto trace = Trace::from_json_text(text);
  EXPECT_TRUE(trace.has_value());
  AnalysisOptions options;
  auto report = analyze_trace(*trace, length_similarity, options);
  EXPECT_TRUE(report.has_value());
  // The digest is taken over the raw text, not the parsed trace. The manifest names kBowBackend
  // although length_similarity did the scoring, because a different backend name makes
  // verification skip the re-score.
  auto manifest = build_run_manifest(sha256_hex(text), kToolVersion, std::string(kBowBackend),
                                     options, 5, true, assess_trace_ingest_quality(*trace));
  EXPECT_TRUE(manifest.has_value());
  report->manifest = std::move(*manifest);
  return std::move(*report);
}

std::string compact(const TraceReport& report) {
  std::string out;
  report.write_json(out);
  return out;
}

// Passes the same similarity function that audit() used, so an unedited report re-scores to its
// own values. With `pinned` left out, no particular signing key is demanded.
std::expected<VerifiedReport, VerifyError> verify(
    std::string_view report_text, std::string_view trace,
    std::optional<Ed25519PublicKeyBytes> pinned = std::nullopt) {
  return verify_report_against_trace(report_text, trace, pinned, length_similarity);
}

template <class V>
bool is(const std::expected<VerifiedReport, VerifyError>& r) {
  // A successful result counts as false, and the short circuit keeps error() from being called on
  // it.
  return !r && std::holds_alternative<V>(r.error().value);
}

// The report text with one value of its tree replaced (or removed).
std::string edited(const std::string& text, void (*edit)(JsonValue&)) {
  // Editing the JSON tree instead of a TraceReport lets a case drop a member, add an unknown key
  // or store a whole number where the score is normally fractional.
  auto value = json::from_json_text<JsonValue>(text);
  EXPECT_TRUE(value.has_value());
  edit(*value);
  return json::to_json_text(*value);
}

TEST(VerifyReport, UnsignedAndSignedReportsReproduce) {
  const std::string trace = trace_text();
  TraceReport report = audit(trace);
  auto plain = verify(compact(report), trace);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->is_signed);
  EXPECT_EQ(plain->trace_sha256, sha256_hex(trace));
  // get_if yields null for any other status, so the assertion below must come before the
  // dereference.
  const auto* reproduced = std::get_if<RescoreStatus::Reproduced>(&plain->rescore.value);
  ASSERT_NE(reproduced, nullptr);
  EXPECT_DOUBLE_EQ(reproduced->recomputed_tas, report.score.score);

  const Ed25519Seed seed = *parse_hex_32(kSeedHex);
  // Signing changes `report` in place, so the unsigned check above has to run first.
  ASSERT_TRUE(sign_report(report, seed).has_value());
  std::string pretty;
  // The signed report is written pretty while the unsigned one was compact, so the signature is
  // shown to hold for text with this layout too.
  report.write_json_pretty(pretty);
  auto signed_result = verify(pretty, trace, ed25519_public_key(seed));
  ASSERT_TRUE(signed_result.has_value()) << signed_result.error().message();
  EXPECT_TRUE(signed_result->is_signed);
  EXPECT_TRUE(std::holds_alternative<RescoreStatus::Reproduced>(signed_result->rescore.value));

  // A changed covered value breaks the signature before the trace is looked at.
  const std::string changed =
      edited(pretty, [](JsonValue& v) { v["score"]["metric_normalised"]["srr"] = 0.123; });
  EXPECT_TRUE(is<VerifyError::SignatureInvalid>(verify(changed, "not the trace")));
  // Another key pinned: invalid, although the report's own key verifies.
  EXPECT_TRUE(
      is<VerifyError::SignatureInvalid>(verify(pretty, trace, ed25519_public_key(Ed25519Seed{}))));
}

TEST(VerifyReport, TraceHashMismatchNamesTheManifestDigestFirst) {
  const std::string trace = trace_text();
  const std::string report = compact(audit(trace));
  // A trailing newline leaves the JSON meaning the same but changes the bytes, which is enough to
  // fail the hash check.
  const std::string other = trace + "\n";
  auto r = verify(report, other);
  ASSERT_TRUE(is<VerifyError::TraceHashMismatch>(r));
  const auto& e = std::get<VerifyError::TraceHashMismatch>(r.error().value);
  EXPECT_FALSE(e.is_signed);
  EXPECT_EQ(r.error().message(), "trace file hash does not match the manifest (manifest " +
                                     sha256_hex(trace) + ", on disk " + sha256_hex(other) + ")");
}

// In each case verification itself succeeds, and only the re-score status tells that the values
// were not recomputed. These edits leave the trace hash intact, so the hash check still passes.
TEST(VerifyReport, ManifestSettingsThatPreventARescore) {
  const std::string trace = trace_text();
  const TraceReport base = audit(trace);
  struct Case {
    const char* name;
    void (*edit)(RunManifest&);
    // Position of the expected alternative in the status variant; reordering those alternatives
    // means renumbering the cases.
    std::size_t expected_index;
  } cases[] = {
      {"tool version", [](RunManifest& m) { m.tool_version = "1.0.9"; }, 1},
      {"backend", [](RunManifest& m) { m.similarity_backend = "embeddings:small"; }, 2},
      {"sequences", [](RunManifest& m) { m.n_historical_sequences = 3; }, 3},
      {"baseline", [](RunManifest& m) { m.baseline_tokens = 1500; }, 3},
      {"median", [](RunManifest& m) { m.historical_median_steps = 12.0; }, 3},
      // The tool version is tested first.
      {"version and backend",
       [](RunManifest& m) {
         m.tool_version = "2.0.0";
         m.similarity_backend = "x";
       },
       1},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit does not carry over into the next.
    TraceReport report = base;
    c.edit(*report.manifest);
    auto r = verify(compact(report), trace);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->rescore.value.index(), c.expected_index) << c.name;
  }
  // Two of the three history settings are filled and the median is left unset, to show that the
  // status reports each as the manifest has it, including the absent one.
  TraceReport report = base;
  report.manifest->n_historical_sequences = 3;
  report.manifest->baseline_tokens = 1500;
  auto r = verify(compact(report), trace);
  ASSERT_TRUE(r.has_value());
  const auto& s = std::get<RescoreStatus::UsedStoreBaselines>(r->rescore.value);
  EXPECT_EQ(s.n_historical_sequences, 3u);
  EXPECT_EQ(s.baseline_tokens, std::optional<std::uint32_t>(1500));
  EXPECT_FALSE(s.historical_median_steps.has_value());
}

// Only the report text is edited, while its manifest keeps the right trace hash, so verification
// gets as far as comparing values.
TEST(VerifyReport, MismatchLines) {
  const std::string trace = trace_text();
  const TraceReport report = audit(trace);
  const std::string text = compact(report);
  // The case that erases the fixes expects a count going from 0 to the real number; with no fixes
  // in the audit there would be no difference to find.
  ASSERT_FALSE(report.fixes.empty());
  const std::string tas = text::format_plain(report.score.score);
  struct Case {
    const char* name;
    void (*edit)(JsonValue&);
    // An empty list means the report must still verify: blanks around the summary, an empty
    // summary and an extra normalised key are not counted as differences.
    std::vector<std::string> lines;
  } cases[] = {
      {"tas", [](JsonValue& v) { v["score"]["score"] = 12.5; }, {"TAS 12.5 -> " + tas}},
      {"whole tas", [](JsonValue& v) { v["score"]["score"] = 72; }, {"TAS 72 -> " + tas}},
      {"fixes missing",
       [](JsonValue& v) { v.erase("fixes"); },
       {fmt::format("fixes count 0 -> {}", report.fixes.size())}},
      {"tokens saved",
       [](JsonValue& v) { v["savings"]["tokens_saved"] = 999999u; },
       {fmt::format("savings.tokens_saved 999999 -> {}", report.savings.tokens_saved)}},
      {"summary", [](JsonValue& v) { v["summary"] = "something else"; }, {"summary text differs"}},
      {"summary blanks",
       [](JsonValue& v) { v["summary"] = "  \n" + v["summary"].get<std::string>() + " \t"; },
       {}},
      {"summary empty", [](JsonValue& v) { v["summary"] = ""; }, {}},
      {"extra normalised key",
       [](JsonValue& v) { v["score"]["metric_normalised"]["zzz"] = 5; },
       {}},
  };
  for (const auto& c : cases) {
    auto r = verify(edited(text, c.edit), trace);
    if (c.lines.empty()) {
      // error() may only be read on failure, hence the conditional inside the message.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_TRUE(is<VerifyError::RescoreMismatch>(r)) << c.name;
    const auto& e = std::get<VerifyError::RescoreMismatch>(r.error().value);
    // The whole list is compared, so a stray second line fails the case as well as a wrong one.
    EXPECT_EQ(e.mismatches, c.lines) << c.name;
    // The recomputed score comes from the trace, so it equals the audit's value even where the
    // report's own score was edited to 12.5.
    EXPECT_DOUBLE_EQ(e.recomputed_tas, report.score.score) << c.name;
  }

  // A normalised value that changed gives its key, old and new value.
  const double srr = report.score.metric_normalised.at("srr");
  auto r = verify(edited(text, [](JsonValue& v) { v["score"]["metric_normalised"]["srr"] = 0.5; }),
                  trace);
  ASSERT_TRUE(is<VerifyError::RescoreMismatch>(r));
  EXPECT_EQ(std::get<VerifyError::RescoreMismatch>(r.error().value).mismatches,
            std::vector<std::string>{"srr 0.5 -> " + text::format_plain(srr)});
}

TEST(VerifyReport, MalformedMissingAndOperational) {
  // The trace can be empty here because the report is rejected before the trace matters.
  auto not_json = verify("{nope", "");
  ASSERT_TRUE(is<VerifyError::MalformedReport>(not_json));
  EXPECT_TRUE(not_json.error().message().starts_with(
      "report JSON does not match the TraceReport schema: report is not valid JSON: "));

  // Valid JSON of the wrong shape gives the same error kind, but the message must not blame the
  // JSON syntax.
  auto array = verify("[1, 2]", "");
  ASSERT_TRUE(is<VerifyError::MalformedReport>(array));
  EXPECT_EQ(array.error().message().find("not valid JSON"), std::string::npos);

  const std::string trace = trace_text();
  TraceReport report = audit(trace);
  TraceReport bare = report;
  bare.manifest.reset();
  EXPECT_TRUE(is<VerifyError::MissingManifest>(verify(compact(bare), trace)));

  // Signature and key must come together.
  TraceReport half = report;
  // 128 hex digits is the full length of an Ed25519 signature, so the missing public key is what
  // makes this invalid, not a short value.
  half.manifest->signature = std::string(128, 'a');
  EXPECT_TRUE(is<VerifyError::SignatureInvalid>(verify(compact(half), trace)));

  const std::string one_step =
      R"({"trace_id":"t","agent_name":"a","framework":"native","steps":[{"id":1,"type":"reasoning","content":"x","tokens":3}]})";
  TraceReport short_report = report;
  // The digest is moved to the replacement trace, here and in the two cases below; otherwise each
  // would stop at a hash mismatch.
  short_report.manifest->trace_sha256 = sha256_hex(one_step);
  // One step is not below a floor of 0, so the refusal shows that meeting the manifest's floor
  // does not by itself make a trace scorable.
  short_report.manifest->min_steps = 0;
  auto floor = verify(compact(short_report), one_step);
  ASSERT_TRUE(is<VerifyError::Operational>(floor));
  EXPECT_EQ(floor.error().message(),
            "trace has 1 steps but the manifest floor is 0 \u2014 nothing to re-score");

  // Neither byte can occur in UTF-8, yet their digest matches, so the encoding check is what
  // fails.
  const std::string bad_utf8 = "\xff\xfe";
  short_report.manifest->trace_sha256 = sha256_hex(bad_utf8);
  auto utf8 = verify(compact(short_report), bad_utf8);
  ASSERT_TRUE(is<VerifyError::Operational>(utf8));
  EXPECT_EQ(utf8.error().message(), "trace is not valid UTF-8");

  const std::string not_a_trace = "{}";
  short_report.manifest->trace_sha256 = sha256_hex(not_a_trace);
  auto unparsed = verify(compact(short_report), not_a_trace);
  ASSERT_TRUE(is<VerifyError::Operational>(unparsed));
  EXPECT_EQ(unparsed.error().message(), "failed to parse trace for re-score");
  // At least two entries means the parser's own error is kept beneath the outer message.
  EXPECT_GE(unparsed.error().to_error().chain().size(), 2u);
}

}  // namespace
}  // namespace kf
