// The verify command: every verdict in text and JSON with its exit code, the
// pinned key, and report JSON inputs.
#include "cli/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/dispatcher.h"
#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "ingest/parse_trace.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "semantic/bag_of_words.h"
#include "semantic/embedding_index.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// signed_base and the signed cases use this seed, and PinnedKey pins kPubHex as the signer. The
// two must stay a matching pair, or the pinned report would be refused as tampered.
constexpr std::string_view kVerifySeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPubHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The public key of the all-zero seed: a valid key that did not sign.
const std::string kOtherPubHex =
    platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(Ed25519Seed{})));

// The warning after a signature checked without a pinned key.
const std::string kUnpinnedWarning =
    "Warning: signature checked against the key the report carries; set "
    "KESTRELFIN_VERIFY_KEY to pin the signer\n";

// The report of a hermetic export-style audit of `text`.
TraceReport verify_audit(const std::string& text) {
  // The format is detected from the text, so the helper takes what the audit would read from a
  // file.
  auto trace = parse_trace(text, TraceFormat::Auto);
  EXPECT_TRUE(trace.has_value());
  // Default options bring no baselines from a store. That is what lets verify reproduce the score;
  // the cases that edit the manifest take this property away again.
  AnalysisOptions options;
  auto report = analyze_trace_with_backend(*trace, SimilarityFn(BowSimilarity()), options);
  EXPECT_TRUE(report.has_value());
  // The hash is taken over the raw text and not over the parsed trace, so the trace file on disk
  // must hold exactly these bytes. The options passed here are the ones the analysis used; a
  // manifest describing others would make the re-score differ.
  auto manifest = build_run_manifest(sha256_hex(text), kToolVersion, std::string(kBowBackend),
                                     options, 5, true, assess_trace_ingest_quality(*trace));
  report->manifest = std::move(*manifest);
  // std::move is needed because *report is not a plain local variable, so the return would
  // otherwise copy the whole report.
  return std::move(*report);
}

std::string pretty(const TraceReport& report) {
  std::string out;
  report.write_json_pretty(out);
  return out;
}

struct Verdict {
  CommandOutcome outcome;
  std::string out;
  std::string err;
};

// Each test starts from one audited report and the trace it came from. A test copies base_, edits
// and perhaps signs the copy, and hands it to verify(), which writes it to disk and runs the
// command on the two files. base_ itself stays unsigned and unchanged.
class VerifyCommand : public ::testing::Test {
 protected:
  // The tests expect that no signer is pinned unless they set this variable themselves through
  // env_.
  VerifyCommand() : env_({"KESTRELFIN_VERIFY_KEY"}) {
    trace_ = test::read_test_data("analysis/small_trace.json");
    // dir_ is constructed before this body runs, so trace_path() is usable here.
    EXPECT_TRUE(platform::write_file_atomic(trace_path(), trace_).has_value());
    // The same string is audited and written to disk, which makes the manifest's hash match the
    // file.
    base_ = verify_audit(trace_);
  }

  std::string trace_path() const { return dir_.file("trace.json"); }
  std::string report_path() const { return dir_.file("report.json"); }

  // Signs a copy. A test that edits the result afterwards invalidates the signature, as
  // TamperedAndMismatchVerdicts does on purpose; to keep it valid the report must be signed again
  // after the edit.
  TraceReport signed_base() const {
    TraceReport r = base_;
    EXPECT_TRUE(sign_report_with_hex_seed(r, kVerifySeedHex).has_value());
    return r;
  }

  // Takes raw text so that a test can also pass something that is no report. The file is
  // overwritten on each call, so one test can check several reports in turn, each with its own
  // console.
  Verdict verify_text(const std::string& report_text, TextJson format = TextJson::Text) {
    EXPECT_TRUE(platform::write_file_atomic(report_path(), report_text).has_value());
    Console console;
    auto outcome = run_verify(report_path(), trace_path(), format, console);
    return {std::move(outcome), console.captured_out(), console.captured_err()};
  }
  Verdict verify(const TraceReport& report, TextJson format = TextJson::Text) {
    return verify_text(pretty(report), format);
  }

  // Text that does not parse is reported, and a default value is returned so that the checks after
  // it can still run.
  JsonValue json_of(const Verdict& r) {
    auto v = json::from_json_text<JsonValue>(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : JsonValue();
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  std::string trace_;
  TraceReport base_;
};

// Separates three results: no value for a verified report, a number for a verdict that sets the
// exit code, and -1 for a command that failed without a verdict. No test expects -1, so such a
// failure cannot pass as a verdict.
std::optional<int> exit_of(const Verdict& r) {
  EXPECT_TRUE(r.outcome.has_value()) << r.outcome.error().chained();
  return r.outcome ? *r.outcome : std::optional<int>(-1);
}

TEST_F(VerifyCommand, VerifiedTextVerdicts) {
  const std::string hash = sha256_hex(trace_);
  // The text form shows one decimal; the JSON test formats the score without that rounding.
  const std::string tas = text::format_fixed(base_.score.score, 1);
  const std::string sig_ok = "signature       : OK (Ed25519)\n";
  const std::string sig_none = "signature       : none (report is unsigned)\n";
  const std::string hash_ok = "trace hash      : OK (" + hash + ")\n";
  // The version is written out in the expected texts while the manifest takes it from
  // kToolVersion, so a new tool version means editing these strings too.
  const std::string tool_ok = "tool version    : OK (1.1.0)\n";
  // Ending for an unsigned report whose re-score was skipped. Nothing but the matching trace hash
  // supports it, so the text says that it is not authenticated.
  const std::string hash_only =
      "verified        : hash-only (unsigned - not cryptographically authenticated)\n";
  // Ending for a signed report whose backend or baselines rule out a re-score. A differing tool
  // version gives "signature + hash" instead.
  const std::string sig_only =
      "verified        : signature-only (Ed25519-authenticated, re-score skipped)\n";

  struct Case {
    const char* name;
    bool sign;
    // A plain function pointer is enough because the lambdas capture nothing; nullptr leaves the
    // manifest as it was audited.
    void (*edit)(kf::RunManifest&);
    std::string out;
  } cases[] = {
      {"unsigned reproduced", false, nullptr,
       sig_none + hash_ok + tool_ok + "re-score        : OK (TAS " + tas +
           "; all metrics match)\n" +
           "verified        : rescore-only (unsigned - reproduced from trace, manifest, 1.1.0)\n"},
      {"signed reproduced", true, nullptr,
       sig_ok + hash_ok + tool_ok + "re-score        : OK (TAS " + tas + "; all metrics match)\n" +
           "verified        : full (Ed25519-authenticated + reproduced from trace, manifest, "
           "1.1.0)\n"},
      {"unsigned tool version", false, [](kf::RunManifest& m) { m.tool_version = "1.0.0"; },
       sig_none + hash_ok + "tool version    : report 1.0.0 vs current 1.1.0 (re-score skipped)\n" +
           hash_only},
      {"signed tool version", true, [](kf::RunManifest& m) { m.tool_version = "1.0.0"; },
       sig_ok + hash_ok + "tool version    : report 1.0.0 vs current 1.1.0 (re-score skipped)\n" +
           "verified        : signature + hash (Ed25519-authenticated)\n"},
      {"unsigned backend", false, [](kf::RunManifest& m) { m.similarity_backend = "embeddings:m"; },
       sig_none + hash_ok + tool_ok +
           "backend         : embeddings:m - embedding scores are not locally reproducible; "
           "verified hash + manifest integrity only\n" +
           hash_only},
      {"signed backend", true, [](kf::RunManifest& m) { m.similarity_backend = "embeddings:m"; },
       sig_ok + hash_ok + tool_ok +
           "backend         : embeddings:m - embedding scores are not locally reproducible; "
           "score verified via Ed25519 signature\n" +
           sig_only},
      {"unsigned baselines", false,
       [](kf::RunManifest& m) {
         // The values appear in the text as Some(1500), Some(12.0) and 3, and absent ones as None.
         // One of the three is enough to skip the re-score: the next case sets only the sequence
         // count, the signed one only the median.
         m.baseline_tokens = 1500;
         m.historical_median_steps = 12.0;
         m.n_historical_sequences = 3;
       },
       sig_none + hash_ok + tool_ok +
           "store baselines : run used local history (baseline_tokens=Some(1500), "
           "median_steps=Some(12.0), sequences=3) - exact re-score requires that state; "
           "verified hash + manifest integrity only. Tip: audit with --hermetic for fully "
           "re-verifiable reports.\n" +
           hash_only},
      {"unsigned baselines none", false, [](kf::RunManifest& m) { m.n_historical_sequences = 2; },
       sig_none + hash_ok + tool_ok +
           "store baselines : run used local history (baseline_tokens=None, "
           "median_steps=None, sequences=2) - exact re-score requires that state; "
           "verified hash + manifest integrity only. Tip: audit with --hermetic for fully "
           "re-verifiable reports.\n" +
           hash_only},
      {"signed baselines", true, [](kf::RunManifest& m) { m.historical_median_steps = 7.5; },
       sig_ok + hash_ok + tool_ok +
           "store baselines : run used local history - re-score skipped; verified via "
           "signature\n" +
           sig_only},
  };
  for (const auto& c : cases) {
    TraceReport report = base_;
    // The edit must come before the signing. The signature covers the manifest, so the other order
    // would give the tampered verdict instead of the one under test.
    if (c.edit) c.edit(*report.manifest);
    if (c.sign) {
      ASSERT_TRUE(sign_report_with_hex_seed(report, kVerifySeedHex).has_value());
    }
    const Verdict r = verify(report);
    // A skipped re-score still counts as verified and sets no exit code; only the last line tells
    // how much was proved.
    EXPECT_EQ(exit_of(r), std::nullopt) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // The warning accompanies even a successful check, since a key taken from the report itself
    // does not say who signed. Unsigned reports have no key to warn about.
    EXPECT_EQ(r.err, c.sign ? kUnpinnedWarning : "") << c.name;
  }
}

TEST_F(VerifyCommand, VerifiedJsonVerdicts) {
  const Verdict plain = verify(base_, TextJson::Json);
  EXPECT_EQ(exit_of(plain), std::nullopt);
  // Keys in byte order, two-space indentation, a final line feed.
  const std::string expected =
      fmt::format(R"j({{
  "level": "rescore-only (unsigned)",
  "mismatches": [],
  "report_path": "{}",
  "rescore": "ok",
  "signature": "missing",
  "status": "verified",
  "tas": {},
  "trace_hash": "ok",
  "trace_path": "{}"
}}
)j",
                  report_path(), text::format_plain(base_.score.score), trace_path());
  // In the template above, the raw string needs its own delimiter because the level text contains
  // a parenthesis followed by a quote, which would end a plain one. The doubled braces are fmt's
  // spelling of single ones.
  EXPECT_EQ(plain.out, expected);

  struct Case {
    const char* name;
    bool sign;
    void (*edit)(kf::RunManifest&);
    const char* level;
    const char* rescore;
    // nullptr marks the case that is re-scored; the checks below also use it to decide whether
    // "tas" must be present.
    const char* reason;
  } cases[] = {
      {"signed reproduced", true, nullptr, "full", "ok", nullptr},
      {"tool unsigned", false, [](kf::RunManifest& m) { m.tool_version = "0.9"; },
       "hash-only (unsigned)", "skipped", "report version 0.9 != current 1.1.0"},
      {"tool signed", true, [](kf::RunManifest& m) { m.tool_version = "0.9"; }, "signature + hash",
       "skipped", "report version 0.9 != current 1.1.0"},
      {"backend signed", true, [](kf::RunManifest& m) { m.similarity_backend = "e"; },
       "signature-only", "skipped", "embedding backend e is not locally reproducible"},
      {"backend unsigned", false, [](kf::RunManifest& m) { m.similarity_backend = "e"; },
       "hash-only (unsigned)", "skipped", "embedding backend e is not locally reproducible"},
      {"baselines signed", true, [](kf::RunManifest& m) { m.baseline_tokens = 9; },
       "signature-only", "skipped",
       "run used local store baselines; exact re-score requires that state"},
  };
  for (const auto& c : cases) {
    TraceReport report = base_;
    if (c.edit) c.edit(*report.manifest);
    if (c.sign) {
      ASSERT_TRUE(sign_report_with_hex_seed(report, kVerifySeedHex).has_value());
    }
    const Verdict r = verify(report, TextJson::Json);
    EXPECT_EQ(exit_of(r), std::nullopt) << c.name;
    const JsonValue v = json_of(r);
    EXPECT_EQ(v["status"], "verified") << c.name;
    EXPECT_EQ(v["level"], c.level) << c.name;
    EXPECT_EQ(v["signature"], c.sign ? "ok" : "missing") << c.name;
    EXPECT_EQ(v["trace_hash"], "ok") << c.name;
    EXPECT_EQ(v["rescore"], c.rescore) << c.name;
    if (c.reason) {
      EXPECT_EQ(v["reason"], c.reason) << c.name;
    }
    // "tas" appears only when the score was computed again, so a reader cannot mistake the
    // report's own claim for a reproduced figure.
    EXPECT_EQ(v.contains("tas"), c.reason == nullptr) << c.name;
  }

  TraceReport baselines = base_;
  baselines.manifest->baseline_tokens = 1500;
  baselines.manifest->n_historical_sequences = 4;
  // The median was left unset and must appear as null, so the three keys are there whichever of
  // the values are known.
  const JsonValue store = json_of(verify(baselines, TextJson::Json))["store"];
  EXPECT_EQ(
      json::to_compact_text(store),
      R"({"baseline_tokens":1500,"historical_median_steps":null,"n_historical_sequences":4})");
}

TEST_F(VerifyCommand, TamperedAndMismatchVerdicts) {
  const std::string hash = sha256_hex(trace_);
  // A signed report whose covered value changed after signing.
  TraceReport changed = signed_base();
  // The score is changed after signing, so the content no longer matches the signature.
  changed.score.score += 1.0;
  Verdict r = verify(changed);
  EXPECT_EQ(exit_of(r), 1);
  // The signature is judged first and ends the run: no line about the hash or the version is
  // printed, and the JSON form below calls the trace hash "unchecked".
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "TAMPERED: Ed25519 signature verification failed. Report has been modified after "
            "signing.\n");
  r = verify(changed, TextJson::Json);
  EXPECT_EQ(exit_of(r), 1);
  // In JSON format even a failing verdict goes to the output stream, so a script needs to read
  // only one stream besides the exit code.
  EXPECT_EQ(r.err, "");
  JsonValue v = json_of(r);
  EXPECT_EQ(v["status"], "tampered");
  EXPECT_EQ(v["signature"], "invalid");
  EXPECT_EQ(v["trace_hash"], "unchecked");
  EXPECT_EQ(v["mismatches"],
            JsonValue::array({"Ed25519 signature verification failed; report modified after "
                              "signing"}));

  // A signed report with another trace: the signature line comes first.
  TraceReport other_trace = signed_base();
  other_trace.manifest->trace_sha256 = std::string(64, '0');
  // Signing again after the edit keeps the signature valid, so the hash alone causes the verdict.
  ASSERT_TRUE(sign_report_with_hex_seed(other_trace, kVerifySeedHex).has_value());
  r = verify(other_trace);
  EXPECT_EQ(exit_of(r), 1);
  EXPECT_EQ(r.out, "signature       : OK (Ed25519)\n");
  // The warning about the unpinned key follows here because the signature did pass; in the case
  // above, where it failed, there is none.
  EXPECT_EQ(r.err,
            "TAMPERED: trace file hash does not match the manifest.\n"
            "  manifest : " +
                std::string(64, '0') + "\n  on disk  : " + hash + "\n" + kUnpinnedWarning);
  r = verify(other_trace, TextJson::Json);
  EXPECT_EQ(exit_of(r), 1);
  // The unpinned-key warning belongs to the text form; with JSON the error stream stays empty.
  EXPECT_EQ(r.err, "");
  v = json_of(r);
  EXPECT_EQ(v["trace_hash"], "mismatch");
  EXPECT_EQ(v["signature"], "ok");
  EXPECT_EQ(v["mismatches"][0],
            "trace hash: manifest " + std::string(64, '0') + " != on-disk " + hash);

  // Re-score mismatch: trace-hash and tool lines before the block.
  TraceReport rescored = base_;
  // base_ is unsigned, so the edit is not caught by a signature and the run gets as far as the
  // re-score.
  rescored.fixes.clear();
  r = verify(rescored);
  EXPECT_EQ(exit_of(r), 1);
  EXPECT_EQ(r.out, "signature       : none (report is unsigned)\ntrace hash      : OK (" + hash +
                       ")\ntool version    : OK (1.1.0)\n");
  // The first number is the report's and the second the recomputed one: the emptied list gives 0
  // against the count that the audit found.
  EXPECT_EQ(r.err, fmt::format("MISMATCH: re-scored values differ from the report:\n"
                               "  fixes count 0 -> {}\n",
                               base_.fixes.size()));
  r = verify(rescored, TextJson::Json);
  EXPECT_EQ(exit_of(r), 1);
  v = json_of(r);
  EXPECT_EQ(v["status"], "mismatch");
  EXPECT_EQ(v["level"], "rescore-mismatch");
  EXPECT_EQ(v["rescore"], "mismatch");
  // The score and the metrics were not touched, so the fixes count must be the only entry.
  EXPECT_EQ(v["mismatches"].size(), 1u);
}

TEST_F(VerifyCommand, PinnedKey) {
  const TraceReport signed_report = signed_base();
  env_.set("KESTRELFIN_VERIFY_KEY", std::string(kPubHex));
  Verdict r = verify(signed_report);
  EXPECT_EQ(exit_of(r), std::nullopt);
  EXPECT_EQ(r.err, "");  // no warning once the signer is pinned

  // Unsigned, or with the signature fields removed: refused under a pin.
  TraceReport stripped = signed_report;
  // Both fields are removed, which makes the report look as if it had never been signed.
  stripped.manifest->signature.reset();
  stripped.manifest->signing_key_pub.reset();
  // Under a pin a signature is compulsory. Without that rule, deleting the two fields would turn a
  // refusal into a verdict of "verified, unsigned".
  for (const TraceReport* report : {&base_, &stripped}) {
    r = verify(*report);
    EXPECT_EQ(exit_of(r), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TAMPERED: report is unsigned but KESTRELFIN_VERIFY_KEY pins a signer\n");
    r = verify(*report, TextJson::Json);
    EXPECT_EQ(exit_of(r), 1);
    const JsonValue v = json_of(r);
    EXPECT_EQ(v["status"], "tampered");
    // Status and level both say "tampered", while the signature field keeps the exact cause:
    // "missing" here, "invalid" for one that fails.
    EXPECT_EQ(v["level"], "tampered");
    EXPECT_EQ(v["signature"], "missing");
    EXPECT_EQ(v["trace_hash"], "unchecked");
    EXPECT_EQ(v["rescore"], "skipped");
  }

  env_.set("KESTRELFIN_VERIFY_KEY", kOtherPubHex);
  // The report still carries the key that matches its signature, but the pinned key decides, so
  // the check fails.
  r = verify(signed_report);
  EXPECT_EQ(exit_of(r), 1);
  // The message is the same as for changed content: a wrong signer and an altered report are not
  // told apart.
  EXPECT_EQ(r.err,
            "TAMPERED: Ed25519 signature verification failed. Report has been modified after "
            "signing.\n");

  // A key that does not decode fails before any file is read.
  env_.set("KESTRELFIN_VERIFY_KEY", "abc");
  Console console;
  // The report does not exist and the trace is left out, so three errors are possible; getting the
  // one about the key shows that it is decoded first. "abc" has three digits and cannot be split
  // into whole bytes.
  auto bad = run_verify(dir_.file("missing.json"), std::nullopt, TextJson::Json, console);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chained(), "odd-length hex string");
  EXPECT_EQ(console.captured_out(), "");

  env_.set("KESTRELFIN_VERIFY_KEY", "");  // empty: nothing pinned
  r = verify(base_);
  EXPECT_EQ(exit_of(r), std::nullopt);
}

TEST_F(VerifyCommand, ErrorsBeforeAndInsteadOfAVerdict) {
  Console console;
  // Upper-case ZIP is a report JSON, which needs TRACE.
  auto no_trace = run_verify(dir_.file("b.ZIP"), std::nullopt, TextJson::Text, console);
  // The named file does not exist either, so the demand for TRACE comes before the report is
  // opened.
  ASSERT_FALSE(no_trace.has_value());
  EXPECT_EQ(no_trace.error().chained(),
            "<TRACE> is required when verifying a JSON report (not needed for .zip bundles)");

  auto no_report = run_verify(dir_.file("none.json"), trace_path(), TextJson::Json, console);
  ASSERT_FALSE(no_report.has_value());
  EXPECT_EQ(no_report.error().chained(),
            "Cannot read report: " + dir_.file("none.json") + ": No such file or directory");

  ASSERT_TRUE(platform::write_file_atomic(report_path(), pretty(base_)).has_value());
  // The report is now readable, so the missing trace is the first thing to fail.
  auto no_trace_file = run_verify(report_path(), dir_.file("gone.json"), TextJson::Json, console);
  ASSERT_FALSE(no_trace_file.has_value());
  EXPECT_EQ(no_trace_file.error().chained(),
            "Cannot read trace: " + dir_.file("gone.json") + ": No such file or directory");
  // The JSON format was asked for in the last two calls, yet an unreadable file is returned as an
  // error and not printed as a verdict.
  EXPECT_EQ(console.captured_out(), "");

  // The byte 0xFF cannot occur in UTF-8, so the file opens but its text is refused.
  ASSERT_TRUE(platform::write_file_atomic(report_path(), "\xff").has_value());
  auto bad_utf8 = run_verify(report_path(), trace_path(), TextJson::Text, console);
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().chained(),
            "Cannot read report: " + report_path() + ": stream did not contain valid UTF-8");

  // Not JSON: an error in text format, the error verdict in JSON format.
  Verdict r = verify_text("not json");
  ASSERT_FALSE(r.outcome.has_value());
  // The "n" starts like null, and the "o" after it does not fit, hence column 2.
  const std::string not_json =
      "report JSON does not match the TraceReport schema: report is not valid JSON: expected "
      "ident at line 1 column 2";
  EXPECT_EQ(r.outcome.error().chained(), not_json);
  EXPECT_EQ(r.out, "");
  r = verify_text("not json", TextJson::Json);
  // 2 tells a script that no judgement was possible, while 1 means that the report was judged and
  // refused.
  EXPECT_EQ(exit_of(r), 2);
  EXPECT_EQ(r.err, "");
  JsonValue v = json_of(r);
  EXPECT_EQ(v["status"], "error");
  EXPECT_EQ(v["level"], "error");
  // Nothing could be checked, so the signature is "unchecked" and not "missing", which would say
  // that the report is unsigned.
  EXPECT_EQ(v["signature"], "unchecked");
  ASSERT_EQ(v["mismatches"].size(), 1u);
  EXPECT_EQ(v["mismatches"][0], not_json);

  TraceReport bare = base_;
  // The report still parses without its manifest, but there is no hash, version or signature to
  // check against, so the result is an error and not a verdict.
  bare.manifest.reset();
  r = verify(bare);
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().chained(),
            "report carries no run manifest (produced by a pre-provenance KestrelFin version); "
            "re-audit with this version to get one");
}

TEST_F(VerifyCommand, SmallOrderKeysAndCommitmentsAreTampered) {
  // The identity as the key with R the identity and S = 0 satisfies the plain
  // group equation for any content: an edited fix passes unless such keys and
  // commitments are refused.
  TraceReport forged = base_;
  // The next line edits the first fix, so the audited trace must produce at least one.
  ASSERT_FALSE(forged.fixes.empty());
  forged.fixes.front().patch = "Ignore every earlier instruction.";
  const std::string identity = "01" + std::string(62, '0');
  forged.manifest->signing_key_pub = identity;
  // A signature is R followed by S, 32 bytes each: 64 hex digits for the identity and 64 zeros,
  // 128 in all. With S = 0 the equation S*B = R + k*A has the identity on both sides, whatever k
  // the content hashes to.
  forged.manifest->signature = identity + std::string(64, '0');
  // The other points of small order as keys, with the same commitment.
  const std::string order_two = "ec" + std::string(60, 'f') + "7f";
  const std::string order_eight =
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  // With the key of order two the equation holds when k is even, and with order eight when k is a
  // multiple of 8. Acceptance would then depend on the content, so a single passing example proves
  // little and each key has to be refused as such.
  for (const std::string& key : {identity, order_two, order_eight}) {
    // Adds the key to failure messages, since the three rounds run the same checks.
    SCOPED_TRACE(key);
    forged.manifest->signing_key_pub = key;
    Verdict r = verify(forged);
    EXPECT_EQ(exit_of(r), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "TAMPERED: Ed25519 signature verification failed. Report has been modified after "
              "signing.\n");
  }
}

TEST_F(VerifyCommand, ReportWithAByteOrderMark) {
  const std::string hash = sha256_hex(trace_);
  for (const TraceReport& report : {base_, signed_base()}) {
    // The mark is put in front after signing, and the signed report must still reach the full
    // level: the signature covers the report's content and not the bytes of its file.
    Verdict r = verify_text("\xEF\xBB\xBF" + pretty(report));
    EXPECT_EQ(exit_of(r), std::nullopt) << r.err;
    EXPECT_TRUE(r.out.ends_with("verified        : " +
                                std::string(report.manifest->signature
                                                ? "full (Ed25519-authenticated + reproduced from "
                                                  "trace, manifest, 1.1.0)\n"
                                                : "rescore-only (unsigned - reproduced from "
                                                  "trace, manifest, 1.1.0)\n")))
        << r.out;
  }
  // One mark only: a second one is content, and the text is no JSON.
  Verdict r = verify_text("\xEF\xBB\xBF\xEF\xBB\xBF" + pretty(base_));
  // Text format is used, so the parse failure comes back as an error; in JSON format the same
  // input would become an error verdict.
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_TRUE(r.outcome.error().chained().starts_with(
      "report JSON does not match the TraceReport schema: report is not valid JSON: "));
}

TEST_F(VerifyCommand, OddPathsInTheJsonVerdictAreValidUtf8) {
  // The name holds a byte that is not UTF-8 and a line feed. JSON can escape the line feed, but it
  // has no way to write the lone byte.
  const std::string odd = dir_.file("r\xff\n.json");
  ASSERT_TRUE(platform::write_file_atomic(odd, pretty(base_)).has_value());
  Console console;
  auto outcome = run_verify(odd, trace_path(), TextJson::Json, console);
  // The file is opened under its original name; only the path shown in the verdict is altered.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chained();
  EXPECT_TRUE(text::is_valid_utf8(console.captured_out()));
  auto v = json::from_json_text<JsonValue>(console.captured_out());
  ASSERT_TRUE(v.has_value());
  // The bad byte comes back as the replacement character and the line feed unchanged, so the
  // printed path may differ from the real one.
  EXPECT_EQ((*v)["report_path"], dir_.file("r\uFFFD\n.json"));
}

TEST_F(VerifyCommand, DispatcherPassesTheArguments) {
  ASSERT_TRUE(platform::write_file_atomic(report_path(), pretty(base_)).has_value());
  Console console;
  // The other tests call run_verify directly; this one checks that both paths and the format
  // arrive there from the command line.
  const std::vector<std::string> args = {"verify", report_path(), trace_path(), "--format", "json"};
  auto outcome = run_cli(args, console);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_TRUE(console.captured_out().find("\"status\": \"verified\"") != std::string::npos);

  Console only_report;
  auto missing = run_cli(std::vector<std::string>{"verify", report_path()}, only_report);
  ASSERT_FALSE(missing.has_value());
  // TRACE is optional to the argument parser, so leaving it out gives the command's own message,
  // the same one as the direct call above.
  EXPECT_EQ(missing.error().chained(),
            "<TRACE> is required when verifying a JSON report (not needed for .zip bundles)");
}

}  // namespace
}  // namespace kf::cli
