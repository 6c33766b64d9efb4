/*
 * Checks the record that ties an analysis run to its inputs: trace hash, tool version, weights,
 * limits, creation time and, when given, history and ingest quality. The tests set up a fake clock
 * and options, go through the build helper and read the manifest's fields. Clock and trace hash
 * are fixed, so the record is repeatable, which the golden comparison needs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/provenance/digest.h"
#include "support/fake_clock.h"
#include "support/golden.h"

namespace kf {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-15T09:30:00 UTC.
const std::chrono::system_clock::time_point kNoon{seconds(1'797'327'000)};

const std::string kSha(64, 'a');

// Holds the remaining arguments constant, among them 2 for min_steps and true for hermetic, so
// that tests vary just the options, the clock and the quality.
RunManifest build(const AnalysisOptions& options, test::FakeClock& clock,
                  std::optional<IngestQuality> quality = std::nullopt) {
  auto m = build_run_manifest(kSha, "1.1.0", "bow", options, 2, true, std::move(quality), clock);
  EXPECT_TRUE(m) << m.error().chained();
  return *m;
}

// Without history the baseline and the median must be absent rather than zero, while the sequence
// count is a plain 0.
TEST(RunManifest, DefaultsWithoutHistory) {
  test::FakeClock clock(kNoon);
  const AnalysisOptions options;
  const RunManifest m = build(options, clock);
  EXPECT_EQ(m.trace_sha256, kSha);
  EXPECT_EQ(m.tool_version, "1.1.0");
  EXPECT_EQ(m.created_at, "2026-12-15T09:30:00+00:00");
  EXPECT_EQ(m.similarity_backend, "bow");
  EXPECT_EQ(m.weights, builtin_weights());
  EXPECT_EQ(m.threshold, 70.0);
  EXPECT_EQ(m.cost_per_million_tokens, 3.0);
  EXPECT_EQ(m.min_steps, 2u);
  EXPECT_TRUE(m.hermetic);
  EXPECT_FALSE(m.baseline_tokens.has_value());
  EXPECT_FALSE(m.historical_median_steps.has_value());
  EXPECT_EQ(m.n_historical_sequences, 0u);
  EXPECT_FALSE(m.ingest_quality.has_value());
  EXPECT_FALSE(m.signature.has_value());
  EXPECT_FALSE(m.signing_key_pub.has_value());
  test::expect_golden_record("analysis/manifest/defaults", m);
}

// The digest is the SHA-256 of this text, so its form matters: an added space, or 0 in place of
// 0.0, would change the hash for equal weights.
TEST(RunManifest, WeightsDigestCoversTheCompactText) {
  const std::string text = weights_digest_text(builtin_weights());
  EXPECT_TRUE(text.starts_with("{\"srr\":")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  Weights zero = builtin_weights();
  zero.ldi = 0.0;
  EXPECT_NE(weights_digest_text(zero).find("\"ldi\":0.0,"), std::string::npos);

  test::FakeClock clock(kNoon);
  AnalysisOptions options;
  const RunManifest a = build(options, clock);
  const RunManifest b = build(options, clock);
  EXPECT_EQ(a.weights_sha256, sha256_hex(text));
  EXPECT_EQ(a.weights_sha256, b.weights_sha256);
  // Moves csd to the next representable double, so the digest differs only if the text carries the
  // weight at full precision.
  options.weights.csd = std::nextafter(options.weights.csd, 1.0);
  EXPECT_NE(build(options, clock).weights_sha256, a.weights_sha256);
}

// The fraction is left out at zero and otherwise takes 3, 6 or 9 digits, as few as hold the value:
// 120 ms needs three, 120.5 ms six, 1 ns nine.
TEST(RunManifest, CreatedAtFraction) {
  struct Case {
    nanoseconds past_second;
    const char* text;
  } cases[] = {{nanoseconds(0), "2026-12-15T09:30:00+00:00"},
               {milliseconds(120), "2026-12-15T09:30:00.120+00:00"},
               {nanoseconds(120'500'000), "2026-12-15T09:30:00.120500+00:00"},
               {nanoseconds(1), "2026-12-15T09:30:00.000000001+00:00"}};
  for (const Case& c : cases) {
    // The cast goes to the clock's own tick, so the 1 ns row needs a system_clock that counts
    // nanoseconds; a coarser tick would truncate it to zero.
    test::FakeClock clock(
        kNoon + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.past_second));
    EXPECT_EQ(build(AnalysisOptions{}, clock).created_at, c.text) << c.text;
  }
}

// Values other than the defaults show that the options reach the manifest. The two sequences are
// recorded as a count, and a trace without steps is enough to yield a quality record to pass
// through.
TEST(RunManifest, HistoryAndIngestQuality) {
  test::FakeClock clock(kNoon);
  AnalysisOptions options;
  options.historical_median_steps = 7.5;
  options.historical_sequences = {{{"search"}, 100}, {{"fetch", "search"}, 200}};
  options.baseline_tokens = 900;
  options.threshold = 80.0;
  options.cost_per_million_tokens = 15.0;
  Trace t;
  t.framework = "langfuse";
  const IngestQuality q = assess_trace_ingest_quality(t);
  const RunManifest m = build(options, clock, q);
  EXPECT_EQ(m.historical_median_steps, 7.5);
  EXPECT_EQ(m.n_historical_sequences, 2u);
  EXPECT_EQ(m.baseline_tokens, 900u);
  EXPECT_EQ(m.threshold, 80.0);
  EXPECT_EQ(m.cost_per_million_tokens, 15.0);
  EXPECT_EQ(m.ingest_quality, q);
  EXPECT_FALSE(m.signature.has_value());
}

}  // namespace
}  // namespace kf
