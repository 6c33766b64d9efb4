// The audit command end to end, run in-process through the process entry in a
// temporary HOME with no .env: the minimum-steps gate, weights, the manifest,
// history and saving, signing, the threshold gate, the exit codes and the
// enhanced similarity with its fallbacks.
#include "cli/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/analysis/tas.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/provenance/digest.h"
#include "core/provenance/ed25519.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/version.h"
#include "ingest/parse_trace.h"
#include "pipeline/audit_signed.h"
#include "platform/files.h"
#include "semantic/embedding_index.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/golden.h"
#include "support/http_stub.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// RFC 8032 test vector 1.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of the seed above, as Ed25519 derives it. The signing tests expect exactly this
// text in the manifest, so the two constants must change together.
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Names the variables the tests take control of: the LLM settings from the support library, plus
// the home directories and the KESTRELFIN settings. A variable that the audit begins to read
// belongs here too, or a value set on the developer's machine would leak into these tests and
// change their output.
std::vector<std::string> env_names() {
  std::vector<std::string> names = test::llm_env_names();
  for (const char* n : {"HOME", "USERPROFILE", "KESTRELFIN_WEIGHTS", "KESTRELFIN_SIGNING_KEY",
                        "KESTRELFIN_VERIFY_KEY", "KESTRELFIN_DB_PATH"}) {
    names.emplace_back(n);
  }
  return names;
}

// A native trace of `n` steps: a plan, tool calls with one repeated call and
// one failed retry, and a closing step.
std::string native_trace(const std::string& id, const std::string& agent, int n,
                         bool zero_tokens = false) {
  // The kind of a step follows from its number. With n = 8, steps 1, 4 and 7 are plans, steps 2,
  // 3, 5, 6 and 8 are the same tool call, and step 5 is the call that fails. A failure needs a
  // number divisible by 5 that is not a plan, so traces of fewer than five steps have none, and
  // step 10 is a plan.
  std::string steps;
  for (int i = 1; i <= n; ++i) {
    // Token counts rise with the step number: 137 for step 1, 174 for step 2, and 1377 in all for
    // six steps. With zero_tokens set each step reports 0, which is what triggers the degraded
    // ingest warning.
    const unsigned tokens = zero_tokens ? 0 : 100 + 37 * static_cast<unsigned>(i);
    std::string step;
    if (i % 3 == 1) {
      step = R"({"id": )" + std::to_string(i) + R"(, "type": "reasoning", "content": "Plan step )" +
             std::to_string(i) +
             R"(: look up the order status and summarise it for the customer", "tokens": )" +
             std::to_string(tokens) + "}";
    } else {
      const bool failed = i % 5 == 0;
      step = R"({"id": )" + std::to_string(i) +
             R"(, "type": "tool_call", "content": "Search the order database for order 1234", )"
             R"("tokens": )" +
             std::to_string(tokens) +
             R"(, "tool_name": "search_orders", "tool_params": {"order": 1234}, "tool_success": )" +
             (failed ? "false" : "true") + "}";
    }
    steps += (i == 1 ? "" : ",\n    ") + step;
  }
  // The id and agent go into the JSON without escaping, so callers must pass names free of quotes
  // and backslashes. The result depends on the arguments alone, which lets tests hash the returned
  // text and compare it with the manifest.
  return "{\n  \"trace_id\": \"" + id + "\",\n  \"agent_name\": \"" + agent +
         "\",\n  \"framework\": \"native\",\n  \"steps\": [\n    " + steps + "\n  ]\n}\n";
}

// Binary mode keeps line feeds as they are, so the bytes on disk equal the string whose SHA-256
// the manifest test expects. The stream is a temporary and closes at the end of the statement, so
// the file is complete before an audit opens it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct AuditCliRun {
  int status = 0;
  std::string out;
  std::string err;  // the console's and the process's standard error
};

// A temporary HOME and working files, with every variable the audit reads
// cleared for the length of the test.
class AuditTest : public ::testing::Test {
 protected:
  // Clears the listed variables first and then points HOME at the temporary directory; in the
  // opposite order HOME would be cleared again. KESTRELFIN_DB_PATH stays unset, so the store lands
  // under this HOME, where db_path looks for it.
  AuditTest() : env_(env_names()) { env_.set("HOME", home_.path()); }

  // Writes a working file and returns its full path, ready to pass as an argument. A second call
  // with the same name replaces the content, which the minimum-steps test relies on when several
  // cases have the same step count.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = work_.file(name);
    write_text(path, text);
    return path;
  }

  // Runs one audit through run_main and gathers its exit status and both output streams.
  // GoogleTest allows one standard error capture at a time, so each CaptureStderr must be matched
  // by GetCapturedStderr before the next run begins.
  AuditCliRun run(std::vector<std::string> args) {
    Console console;
    ::testing::internal::CaptureStderr();
    const int status = run_main(args, console);
    const std::string process_err = ::testing::internal::GetCapturedStderr();
    // The console's error text comes first and the process's own is appended, so the order of
    // lines across the two sources is not kept. Tests that expect an empty err therefore check
    // both sources at once.
    return {status, console.captured_out(), console.captured_err() + process_err};
  }

  // Reads the whole of standard output as one JSON report, so it suits only runs made with -f
  // json. If parsing fails, the test is marked as failed with the error and the output shown, and
  // a default report is returned.
  TraceReport report_of(const AuditCliRun& r) {
    auto report = TraceReport::from_json_text(r.out);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().chained()) << "\n" << r.out;
    return report ? *report : TraceReport{};
  }

  std::string db_path() const { return home_.path() + "/.kestrelfin/store.db"; }

  // Opens the store separately from the audit and returns its rows, so a test sees what was really
  // written to disk and not what the command reported. Opening and reading are asynchronous, and
  // wait blocks until each result is there. On failure the test is marked as failed and the list
  // is empty.
  std::vector<StoredTrace> stored_rows() {
    auto store = TraceStore::open(db_path()).wait();
    EXPECT_TRUE(store.has_value());
    if (!store) return {};
    auto rows = store->all_stored().wait();
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<StoredTrace>{};
  }

  // Members are destroyed in reverse order, so the environment is dealt with first and HOME stops
  // pointing at the temporary directory before that directory goes away. Keep env_ declared last.
  test::TempDir home_;
  test::TempDir work_;
  test::ScopedEnv env_;
};

// The default minimum is 5, and a smaller --min-steps is honoured down to 2. So one step with
// --min-steps 0 is refused with a notice that names 2, while two steps with the same flag are
// audited. A count equal to the minimum passes, as with 3 steps and --min-steps 3.
TEST_F(AuditTest, MinimumStepsGateUsesTheFloorOfTwo) {
  const struct {
    int steps;
    std::vector<std::string> extra;
    int refused_below;  // the minimum the notice names; 0: audited
  } cases[] = {
      {5, {}, 0},
      {4, {}, 5},
      {1, {"--min-steps", "0"}, 2},
      {1, {"--min-steps", "1"}, 2},
      {2, {"--min-steps", "0"}, 0},
      {3, {"--min-steps", "3"}, 0},
      {2, {"--min-steps", "3"}, 3},
  };
  for (const auto& c : cases) {
    const std::string name = "steps" + std::to_string(c.steps);
    std::vector<std::string> args = {
        "audit", file(name + ".json", native_trace(name, "a", c.steps)), "--hermetic"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const AuditCliRun r = run(args);
    // A refused trace is a notice and not an error, so the exit status is 0 in both outcomes. What
    // tells them apart is the text on standard error and whether a report was printed.
    EXPECT_EQ(r.status, 0) << name;
    const bool audited = c.refused_below == 0;
    EXPECT_EQ(r.err, audited ? ""
                             : "Notice: Trace '" + name + "' has " + std::to_string(c.steps) +
                                   " steps (minimum " + std::to_string(c.refused_below) +
                                   " required). Use --min-steps to audit short traces.\n")
        << name;
    EXPECT_EQ(r.out.empty(), !audited) << name;
  }
  // This run leaves out --hermetic, so it would be free to open the store. That makes the check
  // below meaningful: the step gate must come before anything that creates the store directory.
  const AuditCliRun r = run({"audit", file("t.json", native_trace("short-one", "a", 4))});
  EXPECT_EQ(r.err,
            "Notice: Trace 'short-one' has 4 steps (minimum 5 required). Use --min-steps to "
            "audit short traces.\n");
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.kestrelfin")) << "store opened";
}

// Both other flags would change the exit status of an audited trace: the missing weights file
// gives 2 and a threshold of 100 gives 1. Status 0 with empty standard error shows that the step
// gate is decided before the weights are read and the threshold is applied.
TEST_F(AuditTest, SkippedTraceInJsonIgnoresThresholdAndWeights) {
  const std::string path = file("t.json", native_trace("short", "a", 3));
  const AuditCliRun r = run({"audit", path, "-f", "json", "--threshold", "100", "--weights",
                             work_.file("missing-weights.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  // In JSON format the refusal is an object on standard output in place of the notice, so a
  // consumer still gets valid JSON. Its keys are in alphabetical order, and the trace is named by
  // its path, not by its id.
  EXPECT_EQ(r.out,
            "{\n  \"min_steps\": 5,\n  \"reason\": \"below_min_steps\",\n  \"status\": "
            "\"skipped\",\n  \"steps_found\": 3,\n  \"trace\": \"" +
                path + "\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuditTest, ReadParseAndOptionErrorsExitTwo) {
  const std::string missing = work_.file("nope.json");
  // The byte e9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, and the
  // quote that follows cannot continue one, so the file is rejected as text before its JSON is
  // looked at.
  const std::string latin1 = file("latin1.json", "{\"trace_id\": \"caf\xe9\"}");
  // The first bytes of a gzip member: magic, deflate, no flags.
  const std::string gzipped = file("trace.json.gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6));
  const std::string broken = test::test_data_path("cli/audit/not_a_trace.json");
  // A valid trace of six steps, above the default minimum, so in the cases that use it the option
  // value is the one thing that can fail.
  const std::string trace = file("ok.json", native_trace("ok", "a", 6));
  // Status 2 stands for input or usage errors, apart from the 1 of the threshold gate. The second
  // argument of each case serves as its label in failure messages, so every case needs at least
  // two arguments.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"audit", missing}, "Error: Cannot read file: " + missing + ": No such file or directory\n"},
      {{"audit", latin1},
       "Error: Failed to parse trace: " + latin1 + ": stream did not contain valid UTF-8\n"},
      {{"audit", gzipped},
       "Error: Failed to parse trace: " + gzipped +
           ": the input is gzip-compressed\nDecompress it first (gunzip -k FILE) and read the "
           "file it holds.\n"},
      {{"audit", "-"},
       "Error: audit does not read standard input: save the trace to a file and name that "
       "file in place of -\n"},
      {{"audit", broken},
       "Error: Failed to parse trace: " + broken +
           ": EOF while parsing a list at line 1 column 33\n"},
      {{"audit", trace, "--threshold=NaN"}, "Error: --threshold must be a finite number\n"},
      {{"audit", trace, "--cost-per-million", "inf"},
       "Error: --cost-per-million must be a finite number\n"},
      {{"audit", work_.path() + "/empty-dir-does-not-exist/"},
       "Error: Cannot read file: " + work_.path() +
           "/empty-dir-does-not-exist/: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const AuditCliRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    // Nothing may reach standard output when the run fails, so a caller that pipes the report
    // never receives a partial one in these cases.
    EXPECT_EQ(r.out, "") << c.args[1];
  }
}

TEST_F(AuditTest, WeightsFromFlagEnvironmentOrBuiltIn) {
  const std::string trace = file("t.json", native_trace("w", "a", 6));
  const std::string calibrated = test::test_data_path("cli/audit/weights_calibrated.json");
  const std::string zero = test::test_data_path("cli/audit/weights_zero.json");
  const std::string partial = test::test_data_path("cli/audit/weights_missing_key.json");
  const std::string absent = work_.file("absent.json");
  const std::string kZeroWeightsReason =
      "weights sum to zero: at least one metric weight must be positive\n";
  // Each case gives the flag, the variable and the exact error. The cases cover a file that cannot
  // be read, one that lacks a field, and one that parses but whose weights add up to zero; each
  // gives its own message, and all of them exit with 2.
  const struct {
    std::optional<std::string> flag;
    std::optional<std::string> env;
    std::string err;
  } errors[] = {
      {absent, std::nullopt,
       "Error: Cannot read weights file: " + absent + ": No such file or directory\n"},
      {std::nullopt, "", "Error: Cannot read weights file: : No such file or directory\n"},
      {partial, std::nullopt,
       "Error: Invalid weights JSON: " + partial + ": missing field `obs` at line 15 column 1\n"},
      {zero, std::nullopt, "Error: Invalid weights in " + zero + ": " + kZeroWeightsReason},
      // The flag wins over the variable.
      {zero, calibrated, "Error: Invalid weights in " + zero + ": " + kZeroWeightsReason},
  };
  for (const auto& c : errors) {
    // The variable outlives a round, so it is set or removed explicitly each time; otherwise a
    // case without one would inherit the value of the case before it.
    if (c.env)
      env_.set("KESTRELFIN_WEIGHTS", *c.env);
    else
      env_.unset("KESTRELFIN_WEIGHTS");
    std::vector<std::string> args = {"audit", trace, "--hermetic"};
    if (c.flag) args.insert(args.end(), {"--weights", *c.flag});
    const AuditCliRun r = run(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // The last round above left the variable pointing at the calibrated file. Without this line the
  // next run would not fall back to the built-in weights.
  env_.unset("KESTRELFIN_WEIGHTS");
  const AuditCliRun builtin = run({"audit", trace, "--hermetic", "-f", "json"});
  EXPECT_EQ(builtin.err, "");
  EXPECT_EQ(report_of(builtin).manifest->weights, builtin_weights());

  // Weights taken from the variable are announced on standard error, which leaves the JSON on
  // standard output parseable.
  env_.set("KESTRELFIN_WEIGHTS", calibrated);
  const AuditCliRun from_env = run({"audit", trace, "--hermetic", "-f", "json"});
  EXPECT_EQ(from_env.status, 0);
  EXPECT_EQ(from_env.err, "Using calibrated weights from " + calibrated + "\n");
  const Weights expected =
      *Weights::from_json_text(test::read_test_data("cli/audit/weights_calibrated.json"));
  const TraceReport report = report_of(from_env);
  EXPECT_EQ(report.manifest->weights, expected);
  // The recorded digest is taken over the text that weights_digest_text makes from the parsed
  // weights, not over the bytes of the file. Reformatting the file without changing a value
  // therefore leaves the digest as it was.
  EXPECT_EQ(report.manifest->weights_sha256, sha256_hex(weights_digest_text(expected)));
}

// The explicit --store true loses to --hermetic: no store directory appears, and the fields drawn
// from history stay empty or zero. The threshold, the cost and the minimum are not given here, so
// the manifest must record their defaults of 70, 3 and 5.
TEST_F(AuditTest, HermeticManifestAndNoStore) {
  const std::string text = native_trace("herm", "agent-h", 7);
  const std::string path = file("t.json", text);
  const AuditCliRun r = run({"audit", path, "--hermetic", "--store", "true", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const TraceReport report = report_of(r);
  ASSERT_TRUE(report.manifest.has_value());
  const RunManifest& m = *report.manifest;
  // The digest covers the raw bytes of the input file, so even a change of white space in a trace
  // gives another value.
  EXPECT_EQ(m.trace_sha256, sha256_hex(text));
  EXPECT_EQ(m.tool_version, kToolVersion);
  EXPECT_EQ(m.similarity_backend, kBowBackend);
  EXPECT_EQ(m.threshold, 70.0);
  EXPECT_EQ(m.cost_per_million_tokens, 3.0);
  EXPECT_EQ(m.min_steps, 5u);
  EXPECT_TRUE(m.hermetic);
  EXPECT_FALSE(m.baseline_tokens.has_value());
  EXPECT_FALSE(m.historical_median_steps.has_value());
  EXPECT_EQ(m.n_historical_sequences, 0u);
  EXPECT_FALSE(m.signature.has_value());
  ASSERT_TRUE(m.ingest_quality.has_value());
  EXPECT_TRUE(report.anomalies.empty());
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.kestrelfin")) << "store opened";
  // The pretty JSON is the whole of standard output, with one final line feed.
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// Both runs are hermetic, so the first cannot become history for the second. Any difference left
// after masking would come from the analysis or from the order of the output.
TEST_F(AuditTest, SameFileTwiceGivesTheSameReportApartFromTimeAndDuration) {
  const std::string path = file("t.json", native_trace("twice", "a", 9));
  const AuditCliRun a = run({"audit", path, "--hermetic", "-f", "json"});
  const AuditCliRun b = run({"audit", path, "--hermetic", "-f", "json"});
  // The value is matched up to the next comma or line end, so the rest of the report stays under
  // comparison. Replacing the match by the bare field name also keeps a check that the field is
  // present in both outputs.
  const std::regex volatile_fields(R"re("(created_at|analysis_duration_ms)": [^,\n]*)re");
  EXPECT_EQ(std::regex_replace(a.out, volatile_fields, "$1"),
            std::regex_replace(b.out, volatile_fields, "$1"));
  const AuditCliRun ta = run({"audit", path, "--hermetic"});
  const AuditCliRun tb = run({"audit", path, "--hermetic"});
  // Two empty outputs would compare equal below, so this makes sure that there is a report to
  // compare.
  EXPECT_FALSE(ta.out.empty());
  // The text report shows the analysis time, and nothing else that varies.
  const std::regex analysed(R"(Analysed:  \d+ms)");
  EXPECT_EQ(std::regex_replace(ta.out, analysed, "Analysed:"),
            std::regex_replace(tb.out, analysed, "Analysed:"));
}

// Four audits that depend on their order: one that must not save, one that saves the first row,
// one that finds this row as history, and one for another agent. Moving or dropping a run changes
// what the later ones see.
TEST_F(AuditTest, SavedRowIsTheHistoryOfTheNextAudit) {
  const std::string path = file("t.json", native_trace("hist-1", "agent-x", 8));
  // --store false still reads the history but saves nothing.
  const AuditCliRun first = run({"audit", path, "--store", "false", "-f", "json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(report_of(first).manifest->baseline_tokens.has_value());
  EXPECT_TRUE(stored_rows().empty());

  const AuditCliRun second = run({"audit", path, "-f", "json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const TraceReport saved_report = report_of(second);
  EXPECT_FALSE(saved_report.manifest->hermetic);
  auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trace.trace_id, "hist-1");
  ASSERT_TRUE(rows[0].report.has_value());
  // The stored score must equal the printed one, so the report that is saved is the one the user
  // saw.
  EXPECT_EQ(rows[0].report->score, saved_report.score);
  // The saved trace carries the flags the analysis set.
  bool any_flag = false;
  for (const auto& step : rows[0].trace.steps) any_flag = any_flag || !step.flags.empty();
  EXPECT_TRUE(any_flag);

  // The earlier row of the same trace counts as history; the re-audit
  // replaces it.
  const AuditCliRun third = run({"audit", path, "-f", "json"});
  // The manifest is copied because report_of returns a temporary; a reference into it would dangle
  // after this statement.
  const RunManifest m = *report_of(third).manifest;
  ASSERT_TRUE(m.baseline_tokens.has_value());
  // With a single earlier run the baseline is simply that run's token total. The history is read
  // before the new row replaces the old one, or the count of sequences would not show the earlier
  // audit.
  EXPECT_EQ(*m.baseline_tokens, saved_report.total_tokens);
  EXPECT_EQ(m.n_historical_sequences, 1u);
  EXPECT_FALSE(m.historical_median_steps.has_value()) << "needs three runs";
  // The row is replaced and not added, since the trace id is the same. The audit of hist-2 below
  // brings the count to two.
  EXPECT_EQ(stored_rows().size(), 1u);

  // Another agent sees none of it.
  const AuditCliRun other =
      run({"audit", file("o.json", native_trace("hist-2", "agent-y", 8)), "-f", "json"});
  EXPECT_EQ(report_of(other).manifest->n_historical_sequences, 0u);
  EXPECT_EQ(stored_rows().size(), 2u);
}

// Builds six stored reports for one agent with 6 and 7 steps by turns, that is 1377 or 1736 tokens
// each. They are the history against which the odd run is judged.
TEST_F(AuditTest, AnomaliesComeFromTheAgentsStoredReports) {
  for (int i = 0; i < 6; ++i) {
    const std::string id = "base-" + std::to_string(i);
    ASSERT_EQ(run({"audit", file(id + ".json", native_trace(id, "steady", 6 + i % 2))}).status, 0);
  }
  // A run of the same agent that looks nothing like the others.
  std::string odd =
      R"({"trace_id": "odd", "agent_name": "steady", "framework": "native", "steps": [)";
  // Twelve identical reasoning steps of 4000 tokens make 48000 tokens, far above the stored runs,
  // and there is no tool call at all. The agent name must stay "steady", because history is looked
  // up by agent.
  for (int i = 1; i <= 12; ++i) {
    odd +=
        (i == 1 ? "" : ",") + std::string(R"({"id": )") + std::to_string(i) +
        R"(, "type": "reasoning", "content": "Let me think about this again and again", "tokens": 4000})";
  }
  odd += "]}";
  const AuditCliRun r = run({"audit", file("odd.json", odd), "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(report_of(r).anomalies.empty());
  // The same file audited without history shows no anomalies, which proves that they come from the
  // stored reports and not from the trace itself.
  const AuditCliRun hermetic = run({"audit", work_.file("odd.json"), "-f", "json", "--hermetic"});
  EXPECT_TRUE(report_of(hermetic).anomalies.empty());
}

TEST_F(AuditTest, SignedReportVerifiesWithTheDerivedKey) {
  const std::string path = file("t.json", native_trace("signed", "a", 6));
  for (std::string key : {std::string(kSeedHex), std::string(kSeedHex)}) {
    env_.set("KESTRELFIN_SIGNING_KEY", key);
    const AuditCliRun r = run({"audit", path, "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const TraceReport report = report_of(r);
    ASSERT_TRUE(report.manifest->signing_key_pub.has_value());
    EXPECT_EQ(*report.manifest->signing_key_pub, kPublicHex);
    // An Ed25519 signature has 64 bytes, which makes 128 hex digits.
    EXPECT_EQ(report.manifest->signature->size(), 128u);
    // No key is passed in, and the fixture has cleared KESTRELFIN_VERIFY_KEY. The comparison with
    // the known public key above is what ties the report to the seed.
    EXPECT_EQ(verify_report_signature(report, std::nullopt), SignatureStatus::Valid);
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The stored copy carries the same signature as the printed report, so signing has to happen
    // before the save. There is one row in each round because the trace id stays the same.
    EXPECT_EQ(rows[0].report->manifest->signature, report.manifest->signature) << "saved signed";
    // The second round signs with the upper-case form of the same seed.
    std::ranges::transform(key, key.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
  }
}

// A bad key does not stop the audit: the run exits with 0, prints its report and saves it, just
// without a signature. Among the keys are one that is a digit short, at 63, and one of the right
// length that ends in characters that are not hex.
TEST_F(AuditTest, UnusableSigningKeyWarnsAndLeavesTheReportUnsigned) {
  const std::string path = file("t.json", native_trace("unsigned", "a", 6));
  for (const std::string& key :
       {std::string(kSeedHex.substr(1)), std::string(""), std::string(kSeedHex.substr(2)) + "zz"}) {
    env_.set("KESTRELFIN_SIGNING_KEY", key);
    const AuditCliRun r = run({"audit", path, "-f", "json"});
    EXPECT_EQ(r.status, 0) << key;
    // The match is exact, so it also shows that the warning names the variable but does not print
    // the key.
    EXPECT_EQ(r.err,
              "Warning: could not sign report (KESTRELFIN_SIGNING_KEY must be 64 hex chars "
              "(32-byte Ed25519 seed)); report will be unsigned\n")
        << key;
    EXPECT_FALSE(report_of(r).manifest->signature.has_value()) << key;
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].report->manifest->signature.has_value());
  }
}

TEST_F(AuditTest, ThresholdGateExitsOneOnlyWhenGivenAndBelow) {
  const std::string path = file("t.json", native_trace("gate", "a", 6));
  const AuditCliRun plain = run({"audit", path, "--hermetic", "-f", "json"});
  ASSERT_EQ(plain.status, 0);
  const double score = report_of(plain).score.score;
  // The failing cases below use a threshold of 100, so they need a trace that scores under it.
  // This stops the test early if the scoring changes that.
  ASSERT_LT(score, 100.0);

  const AuditCliRun below = run({"audit", path, "--hermetic", "-f", "json", "--threshold", "100"});
  EXPECT_EQ(below.status, 1);
  // The message rounds the score to one decimal, while the gate compares the unrounded value.
  EXPECT_EQ(below.err, "FAIL: TAS " + text::format_fixed(score, 1) + " is below threshold 100.0\n");
  EXPECT_EQ(report_of(below).score.score, score) << "stdout holds only the report";

  // The score exactly at the threshold passes; the stored row is written
  // before a failing gate.
  const AuditCliRun equal =
      run({"audit", path, "--hermetic", "--threshold", fmt::format("{}", score)});
  // The threshold is written by fmt as the shortest text that reads back to the same double, so it
  // equals the score exactly. With one decimal a score of 81.26 would become 81.3, and the run
  // would fail its own score.
  EXPECT_EQ(equal.status, 0) << equal.err;
  // This run is not hermetic, so it also saves. The status is 1 but the row is there, and no store
  // thread is left running once run_main has returned.
  const AuditCliRun saved = run({"audit", path, "--threshold", "100"});
  EXPECT_EQ(saved.status, 1);
  EXPECT_EQ(running_store_threads(), 0u) << "store thread stopped before the gate exit";
  EXPECT_EQ(stored_rows().size(), 1u);
}

// Prepares a store that can be opened and read but that refuses inserts, so the audit gets past
// reading its history and fails at the save. The directory is made by hand because no audit has
// run yet to create it.
TEST_F(AuditTest, SaveFailureAfterPrintingExitsTwoNeverOne) {
  ASSERT_TRUE(platform::create_dirs(home_.path() + "/.kestrelfin").has_value());
  {
    // The inner block closes this connection before the audit opens the same file.
    auto db = sqlite::Database::open(db_path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch(std::string(kStoreSchema)).has_value());
    // The schema has to be in place first, because the trigger refers to the traces table. RAISE
    // with FAIL ends the insert with the given text, which is the text the command reports after
    // "save_trace: ".
    ASSERT_TRUE(db->execute_batch("CREATE TRIGGER no_insert BEFORE INSERT ON traces BEGIN "
                                  "SELECT RAISE(FAIL, 'store is read-only'); END;")
                    .has_value());
  }
  const std::string path = file("t.json", native_trace("nosave", "a", 6));
  // With 0 the gate would pass and with 100 it would fail with status 1. Both must give 2, so a
  // script can tell a failed save from a low score.
  for (const char* threshold : {"0", "100"}) {
    const AuditCliRun r = run({"audit", path, "-f", "json", "--threshold", threshold});
    EXPECT_EQ(r.status, 2) << threshold;
    EXPECT_EQ(report_of(r).trace_id, "nosave") << "printed before the save";
    // The gate does not run: the save error is the only line.
    EXPECT_EQ(r.err, "Error: save_trace: store is read-only\n");
  }
}

TEST_F(AuditTest, DegradedIngestWarnsInBothFormats) {
  const std::string path = file("t.json", native_trace("zero", "a", 6, /*zero_tokens=*/true));
  for (const char* format : {"markdown", "json"}) {
    const AuditCliRun r = run({"audit", path, "--hermetic", "-f", format});
    EXPECT_EQ(r.status, 0);
    // All six steps have no tokens but do have real content, hence 100% and 0%. The warning goes
    // to standard error and leaves the status at 0.
    EXPECT_EQ(r.err,
              "WARNING: degraded ingest - 100% of steps have zero tokens and 0% have placeholder "
              "content. Token- and content-derived metrics are unreliable for this trace; check "
              "the trace format (-F) and exporter configuration.\n");
  }
}

// The kept trace has two of the four spans, below the default minimum of five, so the runs need
// --min-steps 2 to reach a report.
TEST_F(AuditTest, ExportOfSeveralTracesWarnsWhatWasKept) {
  const std::string several =
      file("several.json", test::read_test_data("ingest/otlp/three_traces.json"));
  const std::string line =
      "WARNING: export contained spans from multiple OTEL traces; only the most-common traceId "
      "was kept (kept 2 of 4 spans)\n";
  for (const char* format : {"markdown", "json"}) {
    const AuditCliRun r = run({"audit", several, "--hermetic", "-f", format, "--min-steps", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
    // The warning stands at position 0, so a search from position 1 finds a hit only if it was
    // printed a second time. The check for the start of the text leaves room for other warnings
    // after it.
    EXPECT_EQ(r.err.find("WARNING: export", 1), std::string::npos) << r.err;
  }
  // The report is that of the kept trace alone, as before.
  const AuditCliRun j = run({"audit", several, "--hermetic", "-f", "json", "--min-steps", "2"});
  EXPECT_EQ(report_of(j).trace_id, "aa000000000000000000000000000001");
  const std::string one =
      file("one.json", test::read_test_data("ingest/otlp/js_sdk_agent_run.json"));
  const AuditCliRun quiet = run({"audit", one, "--hermetic", "-f", "json"});
  EXPECT_EQ(quiet.err.find("WARNING: export"), std::string::npos) << quiet.err;
}

// Goes through the ways to an embeddings backend in turn: no credentials, a provider without
// embeddings, a server that refuses, and one that answers. The first three must finish with status
// 0 or a report on bag of words, and the manifest must name the backend really used, not the one
// asked for.
TEST_F(AuditTest, EnhancedFallsBackToBagOfWords) {
  const std::string path = file("t.json", native_trace("enh", "a", 6));
  const AuditCliRun none = run({"audit", path, "--hermetic", "--enhanced", "-f", "json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err,
            "Warning: --enhanced found no LLM credentials (OPENAI_API_KEY / ANTHROPIC_API_KEY / "
            "KESTRELFIN_LLM_*). Falling back to BoW similarity.\n");
  EXPECT_EQ(report_of(none).manifest->similarity_backend, "bow");

  env_.set("ANTHROPIC_API_KEY", "sk-test");
  const AuditCliRun anthropic = run({"audit", path, "--hermetic", "--enhanced", "-f", "json"});
  EXPECT_EQ(anthropic.err,
            "Warning: embeddings backend failed (Anthropic does not expose an embeddings API; "
            "fall back to BoW similarity); falling back to BoW similarity\n");
  EXPECT_EQ(report_of(anthropic).manifest->similarity_backend, "bow");
  // Removed so that the remaining runs have the stub's base URL as their one LLM setting.
  env_.unset("ANTHROPIC_API_KEY");

  test::HttpStub stub;
  // The base URL alone is enough to select a backend, with no key set. The runs are hermetic and
  // still reach the stub, so --hermetic keeps out the store but does not stop embedding requests.
  env_.set("KESTRELFIN_LLM_BASE_URL", stub.base_url());
  stub.set_reply("/embeddings", test::StubReply(401, R"({"error": "bad key"})"));
  const AuditCliRun refused = run({"audit", path, "--hermetic", "--enhanced", "-f", "json"});
  EXPECT_EQ(refused.status, 0);
  // The status and the body of the server's reply are carried into the warning, so the user can
  // see why the request was refused.
  EXPECT_EQ(refused.err,
            "Warning: embeddings backend failed (embeddings API error 401 Unauthorized: "
            "{\"error\": \"bad key\"}); falling back to BoW similarity\n");
  EXPECT_EQ(report_of(refused).manifest->similarity_backend, "bow");

  // Replaces the 401 reply with a working one. The environment is unchanged, so the different
  // outcome comes from the server's answer alone.
  stub.set_llm_defaults();
  const AuditCliRun working = run({"audit", path, "--hermetic", "--enhanced", "-f", "json"});
  EXPECT_EQ(working.status, 0);
  EXPECT_EQ(working.err, "");
  EXPECT_EQ(report_of(working).manifest->similarity_backend, "embeddings:text-embedding-3-small");
}

// The choice depends on how many distinct trace files are found, not on how many arguments are
// given. A directory with one trace and a text file is a single audit, and so is the same file
// named twice; two traces in a directory make a batch.
TEST_F(AuditTest, InputCountChoosesSingleOrBatch) {
  namespace fs = std::filesystem;
  const std::string one = work_.file("one");
  const std::string two = work_.file("two");
  const std::string empty = work_.file("empty");
  for (const auto& d : {one, two, empty}) fs::create_directory(d);
  write_text(one + "/a.json", native_trace("a", "x", 6));
  write_text(one + "/notes.txt", "not a trace");
  write_text(two + "/a.json", native_trace("a", "x", 6));
  write_text(two + "/b.json", native_trace("b", "x", 6));
  const std::string fleet_title = "KESTRELFIN FLEET AUDIT";
  const struct {
    std::vector<std::string> args;
    bool batch;
  } cases[] = {
      {{"audit", one, "--hermetic"}, false},
      {{"audit", one + "/a.json", one + "/a.json", "--hermetic"}, false},
      {{"audit", two, "--hermetic"}, true},
      {{"audit", two, "--enhanced"}, true},
  };
  for (const auto& c : cases) {
    const AuditCliRun r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
    // The fleet title opens the batch report and must be absent from the start of a single one, so
    // one comparison covers both kinds of case.
    EXPECT_EQ(r.out.starts_with(fleet_title), c.batch) << c.args[1] << "\n" << r.out;
  }
  // The last case above ran without --hermetic, so the missing directory shows that the batch
  // itself stays away from the store.
  EXPECT_FALSE(fs::exists(home_.path() + "/.kestrelfin")) << "the batch opens no store";
  const AuditCliRun none = run({"audit", empty});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Error: no trace files found in the given paths\n");
  const AuditCliRun no_args = run({"audit"});
  EXPECT_EQ(no_args.status, 2);
  EXPECT_EQ(no_args.err,
            "Error: no trace file given: name a trace file or a directory of them "
            "(kestrelfin audit trace.json)\n");
}

TEST_F(AuditTest, ProducerFilesAudit) {
  namespace fs = std::filesystem;
  // A folder of Claude Code session files gives the fleet report.
  const std::string sessions = work_.file("projects");
  fs::create_directory(sessions);
  const std::string session = test::read_test_data("ingest/claude_code_session.jsonl");
  // Both files hold the same session under different names and still count as two. Duplicates are
  // dropped when the path is the same, as in the test above, and not when the content is.
  write_text(sessions + "/3f6c2a1e.jsonl", session);
  write_text(sessions + "/8d0b4c7a.jsonl", session);
  write_text(sessions + "/notes.txt", "not a session");
  const AuditCliRun fleet = run({"audit", sessions, "-f", "json"});
  ASSERT_EQ(fleet.status, 0) << fleet.err;
  const JsonValue v = JsonValue::parse(fleet.out);
  EXPECT_EQ(v["n_files"], 2);
  EXPECT_EQ(v["n_analysable"], 2);
  EXPECT_EQ(v["per_file"][0]["file"], "3f6c2a1e.jsonl");
  EXPECT_EQ(v["per_file"][1]["file"], "8d0b4c7a.jsonl");

  // An array of runs as the LangSmith SDK writes them reads with and without
  // the format named, to the same report.
  const std::string runs =
      file("runs.json", test::read_test_data("ingest/langsmith_sdk_runs.json"));
  // The runs give two steps, so the default minimum of five would skip them.
  const AuditCliRun detected = run({"audit", runs, "--hermetic", "--min-steps", "2", "-f", "json"});
  const AuditCliRun named =
      run({"audit", runs, "--hermetic", "--min-steps", "2", "-f", "json", "-F", "langsmith"});
  ASSERT_EQ(detected.status, 0) << detected.err;
  ASSERT_EQ(named.status, 0) << named.err;
  const TraceReport a = report_of(detected);
  const TraceReport b = report_of(named);
  EXPECT_EQ(a.agent_name, "ChatAnthropic");
  EXPECT_EQ(a.total_steps, 2u);
  EXPECT_EQ(a.total_tokens, 42u);
  EXPECT_EQ(a.score.score, b.score.score);
  EXPECT_EQ(a.trace_id, b.trace_id);
}

TEST_F(AuditTest, ShippedSampleShowsFlagsFixesAndSavings) {
  // The sample lies outside the test data, so the path climbs two levels from that directory to
  // reach the examples.
  const std::string sample = test::test_data_path("../../examples/sample_trace.json");
  const AuditCliRun r = run({"audit", sample, "--hermetic", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const TraceReport report = report_of(r);
  // The bounds leave the sample room to be edited while it stays above the default minimum. The
  // exact figures are pinned by the golden test that follows.
  EXPECT_GE(report.total_steps, 20u);
  EXPECT_LE(report.total_steps, 40u);
  EXPECT_FALSE(report.fixes.empty());
  EXPECT_GT(report.savings.tokens_saved, 0u);
  const AuditCliRun text = run({"audit", sample, "--hermetic"});
  for (const char* part : {"KESTRELFIN REPORT\n", "Loop start", "Redundant", "AUTO-GENERATED FIXES",
                           "SAVINGS ESTIMATE"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part;
  }
}

// The README quotes this run: both reports are pinned whole, with the
// analysis time (and the manifest's creation time) masked.
TEST_F(AuditTest, ShippedSampleReportsAreGolden) {
  const std::string sample = test::test_data_path("../../examples/sample_trace.json");
  const AuditCliRun text = run({"audit", sample, "--hermetic"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Only the digits of the time are masked, so the label and its spacing are still compared with
  // the golden file.
  test::expect_golden(
      "cli/audit/sample_report.txt",
      std::regex_replace(text.out, std::regex(R"(Analysed:  \d+ms)"), "Analysed:  (masked)ms"));
  const AuditCliRun json = run({"audit", sample, "--hermetic", "-f", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::regex volatile_fields(R"re("(created_at|analysis_duration_ms)": [^,\n]*)re");
  // The mask is written as a quoted string after the field name, which keeps the golden file valid
  // JSON.
  test::expect_golden("cli/audit/sample_report.json",
                      std::regex_replace(json.out, volatile_fields, "\"$1\": \"(masked)\""));
}

// Calls the function directly, without the command line. There is no fixture, so the test clears
// the variables itself, and two steps are enough because this path uses the floor of 2 and not the
// default of 5.
TEST(AuditTraceSignedTest, HermeticSignedAuditRecordsItsSettings) {
  test::ScopedEnv env(env_names());
  const std::string text = native_trace("imp", "a", 2);
  auto trace = parse_trace(text, TraceFormat::Raw);
  ASSERT_TRUE(trace.has_value());
  std::vector<std::string> warnings;
  env.set("KESTRELFIN_SIGNING_KEY", std::string(kSeedHex));
  auto report = audit_trace_signed(*trace, text, "claude-code", warnings);
  ASSERT_TRUE(report.has_value()) << report.error().chained();
  const RunManifest& m = *report->manifest;
  EXPECT_EQ(m.trace_sha256, sha256_hex(text));
  EXPECT_EQ(m.tool_version, kToolVersion);
  EXPECT_EQ(m.similarity_backend, kBowBackend);
  EXPECT_EQ(m.min_steps, 2u);
  EXPECT_TRUE(m.hermetic);
  EXPECT_FALSE(m.historical_median_steps.has_value());
  EXPECT_FALSE(m.baseline_tokens.has_value());
  EXPECT_EQ(m.n_historical_sequences, 0u);
  // The format is recorded as the caller names it: the trace is a native one, parsed as Raw, yet
  // the manifest says claude-code.
  EXPECT_EQ(m.ingest_quality->format, "claude-code");
  EXPECT_EQ(m.signing_key_pub, std::optional<std::string>(kPublicHex));
  EXPECT_EQ(verify_report_signature(*report, std::nullopt), SignatureStatus::Valid);
  EXPECT_TRUE(warnings.empty());

  env.set("KESTRELFIN_SIGNING_KEY", "abc");
  auto unsigned_report = audit_trace_signed(*trace, text, "raw", warnings);
  ASSERT_TRUE(unsigned_report.has_value());
  EXPECT_FALSE(unsigned_report->manifest->signature.has_value());
  // The same list is passed to each call, and messages are appended to it. The signed call added
  // none, so exactly one is expected, without the line feed that the command prints after it.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Warning: could not sign report (KESTRELFIN_SIGNING_KEY must be 64 "
                          "hex chars (32-byte Ed25519 seed)); report will be unsigned"});

  // Shortening a copy leaves the parsed trace as it was. Here too few steps are an error, unlike
  // the command, which prints a notice and exits with 0.
  Trace one = *trace;
  one.steps.resize(1);
  auto refused = audit_trace_signed(one, text, "raw", warnings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chained(),
            "trace 'imp' has 1 step(s); at least 2 are required for audit");
}

}  // namespace
}  // namespace kf::cli
