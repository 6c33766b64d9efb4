// The export command: span and trace ids, the OTLP and webhook bodies, the
// collector and webhook posts against a loopback stub, and the order and
// failure paths of the whole command.
#include "cli/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "cli/dispatcher.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/report.h"
#include "platform/files.h"
#include "support/http_stub.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// Passed to each run_export and run_export_command call below, so an endpoint that stops answering
// should cost a test a few seconds rather than hang it.
const platform::HttpTimeouts kQuick{std::chrono::milliseconds(2000),
                                    std::chrono::milliseconds(5000)};

// The id is the score cut to a whole number, times 100, as 16 lower-case hex digits. 5.9 becomes
// 5, then 500, which is 1f4; 99.99 becomes 99, then 9900, which is 26ac. Zero, negative, NaN and
// below-one scores give sixteen zeros. At the top, 1.9e17 still fits in 64 bits, but a hundred
// times it does not, so the result stops at the largest 64-bit value instead of wrapping.
TEST(ExportIds, SpanIdFromTheTruncatedScore) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double tas;
    const char* expected;
  } cases[] = {
      {0.0, "0000000000000000"},          {-3.0, "0000000000000000"},
      {std::nan(""), "0000000000000000"}, {0.99, "0000000000000000"},
      {5.9, "00000000000001f4"},          {99.99, "00000000000026ac"},
      {1e30, "ffffffffffffffff"},         {inf, "ffffffffffffffff"},
      {1.9e17, "ffffffffffffffff"},  // the product saturates
  };
  for (const auto& c : cases) EXPECT_EQ(otlp_span_id(c.tas), c.expected) << c.tas;
}

// Characters that are not hex digits are dropped, the first 32 digits are kept, and shorter
// results are padded with zeros on the left. "run ABCdef" leaves six digits behind 26 zeros, the
// 40-digit input loses its last eight, and letter case is kept as given. An input with no hex
// digits still yields a full-width id of zeros.
TEST(ExportIds, TraceIdFromTheHexDigits) {
  struct Case {
    const char* trace_id;
    std::string expected;
  } cases[] = {
      {"", std::string(32, '0')},
      {"xyz-!", std::string(32, '0')},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567e89b12d3a456426614174000"},
      {"0123456789abcdef0123456789ABCDEF01234567", "0123456789abcdef0123456789ABCDEF"},
      {"run ABCdef", std::string(26, '0') + "ABCdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(otlp_trace_id(c.trace_id), c.expected) << c.trace_id;
}

// The fractional values here are exact in binary, so the expected bodies can be compared as text
// without rounding noise. The agent name differs on purpose from the one the tests put in the
// Trace, which shows which source each body reads.
TraceReport body_report() {
  TraceReport r;
  // Mixes case, a dash and non-hex letters: the OTLP body reduces it to 1A2b behind 28 zeros,
  // while the webhook body carries it unchanged.
  r.trace_id = "1A2b-zz";
  r.agent_name = "bot";
  r.summary = "short summary";
  r.score.score = 72.5;
  r.score.grade = Grade::Good;
  r.score.srr.score = 12.5;
  r.score.ldi.score = 0.25;
  r.score.tca.score = 50.5;
  r.score.tur.score = 0.5;
  r.score.cce.score = 0.75;
  r.score.rda.score = 1.5;
  r.score.isr.score = 99.5;
  r.score.dbo.score = 0.125;
  r.savings.tokens_saved = 42;
  return r;
}

// Exact bytes, so member order matters: object keys come out sorted, while the attributes array
// keeps the order in which it was built. The span id follows from the score, 72.5 cut to 72, times
// 100, giving 7200 or hex 1c20. Changing body_report means changing this text too.
const std::string kOtlpBody =
    R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"kestrelfin"}}]},)"
    R"("scopeSpans":[{"spans":[{"attributes":[)"
    R"({"key":"kestrelfin.tas_score","value":{"doubleValue":72.5}},)"
    R"({"key":"kestrelfin.grade","value":{"stringValue":"GOOD"}},)"
    R"({"key":"kestrelfin.srr","value":{"doubleValue":12.5}},)"
    R"({"key":"kestrelfin.ldi","value":{"doubleValue":0.25}},)"
    R"({"key":"kestrelfin.tca","value":{"doubleValue":50.5}},)"
    R"({"key":"kestrelfin.tur","value":{"doubleValue":0.5}},)"
    R"({"key":"kestrelfin.cce","value":{"doubleValue":0.75}},)"
    R"({"key":"kestrelfin.rda","value":{"doubleValue":1.5}},)"
    R"({"key":"kestrelfin.isr","value":{"doubleValue":99.5}},)"
    R"({"key":"kestrelfin.dbo","value":{"doubleValue":0.125}},)"
    R"({"key":"kestrelfin.tokens_saved","value":{"intValue":42}},)"
    R"({"key":"kestrelfin.agent_name","value":{"stringValue":"tracebot"}},)"
    R"({"key":"kestrelfin.anomaly","value":{"boolValue":false}}],)"
    R"("kind":1,"name":"kestrelfin.audit.tracebot","spanId":"0000000000001c20",)"
    R"("traceId":"00000000000000000000000000001A2b"}]}]}]})";

// Compares both bodies byte for byte, then changes the same report to reach the non-finite and
// anomaly cases.
TEST(ExportBodies, OtlpAndWebhookBytes) {
  TraceReport report = body_report();
  Trace trace;
  // The OTLP body takes the agent name from the trace, as an attribute and in the span name; the
  // webhook body below takes "bot" from the report.
  trace.agent_name = "tracebot";
  EXPECT_EQ(json::to_compact_text(otlp_export_body(report, trace)), kOtlpBody);
  EXPECT_EQ(
      json::to_compact_text(webhook_payload(report)),
      R"({"agent_name":"bot","anomalies":[],"grade":"GOOD","source":"kestrelfin",)"
      R"("summary":"short summary","tas_score":72.5,"tokens_saved":42,"trace_id":"1A2b-zz"})");

  // Non-finite values travel as null; anomalies in their JSON form.
  report.score.score = std::nan("");
  report.score.srr.score = std::numeric_limits<double>::infinity();
  // One entry is enough to turn the OTLP anomaly flag from false to true. That body carries just
  // the flag, whereas the webhook body lists the anomaly with its numbers.
  report.anomalies.push_back(Anomaly{"srr", 0.5, 2.5, 0.25, 0.125});
  const std::string otlp = json::to_compact_text(otlp_export_body(report, trace));
  EXPECT_NE(otlp.find(R"({"key":"kestrelfin.tas_score","value":{"doubleValue":null}})"),
            std::string::npos);
  EXPECT_NE(otlp.find(R"({"key":"kestrelfin.srr","value":{"doubleValue":null}})"),
            std::string::npos);
  EXPECT_NE(otlp.find(R"({"boolValue":true})"), std::string::npos);
  // A NaN score reaches the span id as well, where it becomes zeros rather than an undefined
  // conversion from floating point to integer.
  EXPECT_NE(otlp.find(R"("spanId":"0000000000000000")"), std::string::npos);
  const std::string hook = json::to_compact_text(webhook_payload(report));
  EXPECT_NE(hook.find(R"("anomalies":[{"baseline_mean":0.25,"baseline_std":0.125,"metric":"srr",)"
                      R"("value":0.5,"z_score":2.5}])"),
            std::string::npos)
      << hook;
  EXPECT_NE(hook.find(R"("tas_score":null)"), std::string::npos);
}

// Covers the three outcomes of a collector post: accepted, answered with an error status, and no
// answer at all.
TEST(ExportCollector, PostsTheSpanAndJudgesTheStatus) {
  test::HttpStub stub;
  stub.set_reply("/base/v1/traces", test::StubReply(200, "{}"));
  const TraceReport report = body_report();
  Trace trace;
  trace.agent_name = "tracebot";
  // The two trailing slashes must go before /v1/traces is appended, otherwise the path would not
  // match the one the stub answers.
  auto ok = run_export(report, trace, stub.base_url() + "/base//", kQuick);
  ASSERT_TRUE(ok.has_value()) << ok.error().chained();
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/base/v1/traces");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, kOtlpBody);

  stub.set_reply("/base/v1/traces", test::StubReply(500, "down"));
  auto refused = run_export(report, trace, stub.base_url() + "/base", kQuick);
  ASSERT_FALSE(refused.has_value());
  // The outer message names the full URL posted to, and the status is a separate cause beneath it,
  // so callers can show either the short message or the whole chain.
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"OTEL export to " + stub.base_url() +
                                                                   "/base/v1/traces failed",
                                                               "HTTP 500 Internal Server Error"}));

  // Taking the URL of a stub that is then destroyed gives a well-formed loopback address with no
  // server left behind it.
  std::string closed;
  {
    test::HttpStub gone;
    closed = gone.base_url();
  }
  auto unreachable = run_export(report, trace, closed, kQuick);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "OTEL export to " + closed + "/v1/traces failed");
  // The text of a connection failure depends on the platform, so the test asks just for some cause
  // below the outer message.
  EXPECT_GE(unreachable.error().chain().size(), 2u);
}

// Gives each test its own trace file, bundle path and loopback server with both endpoints
// answering success. Tests override a reply to make one stage fail. The members are built before
// the constructor body runs, which is why the body can already use dir_ and stub_.
class ExportCommand : public ::testing::Test {
 protected:
  ExportCommand() : env_({"KESTRELFIN_SIGNING_KEY"}) {
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(
        platform::write_file_atomic(trace_path(), test::read_test_data("analysis/small_trace.json"))
            .has_value());
    stub_.set_reply("/collector/v1/traces", test::StubReply(200, "{}"));
    // Replies are matched without the query, so this entry also answers /hook?secret=1. An empty
    // 204 must count as delivered, just as a 200 does.
    stub_.set_reply("/hook", test::StubReply(204, ""));
  }
  std::string trace_path() const { return dir_.file("t.json"); }
  std::string bundle_path() const { return dir_.file("b.zip"); }
  std::string hook_url() const { return stub_.base_url() + "/hook?secret=1"; }

  CliCommand::Export all_targets() const {
    CliCommand::Export c;
    c.file = trace_path();
    c.bundle = bundle_path();
    c.otel = stub_.base_url() + "/collector";
    c.webhook = hook_url();
    return c;
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::HttpStub stub_;
};

// Runs every target at once and pins the sequence: bundle, collector, webhook. Progress goes to
// stderr, so stdout holds nothing but the JSON report and can be parsed or piped.
TEST_F(ExportCommand, DeliversInOrder) {
  CliCommand::Export c = all_targets();
  c.print = true;
  c.format = OutputFormat::Json;
  Console console;
  auto outcome = run_export_command(c, console, kQuick);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);

  // A webhook keeps its secret in the path: only the host is shown.
  const std::string redacted_hook = stub_.base_url() + "/***?***";
  // Comparing the whole stream pins the order of the steps as well as the wording. The collector
  // is shown by its base URL, without the /v1/traces that the request adds.
  EXPECT_EQ(console.captured_err(), "Evidence bundle written to " + bundle_path() +
                                        "\nVerify with: kestrelfin verify " + bundle_path() +
                                        "\nExported OTEL spans to " + stub_.base_url() +
                                        "/collector\nPosted report to " + redacted_hook + "\n");
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/collector/v1/traces");
  // The request itself must carry the real path and query; redaction applies to what is shown.
  EXPECT_EQ(requests[1].path, "/hook?secret=1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

  // The printed report is the one posted and bundled; its manifest records
  // the export's fixed settings.
  const std::string& out = console.captured_out();
  // Checked before parsing, so extra text after the report would be caught here.
  ASSERT_TRUE(out.ends_with("}\n"));
  auto report = TraceReport::from_json_text(out);
  ASSERT_TRUE(report.has_value()) << report.error().chained();
  ASSERT_TRUE(report->manifest.has_value());
  EXPECT_EQ(report->manifest->similarity_backend, "bow");
  EXPECT_EQ(report->manifest->min_steps, 5u);
  EXPECT_TRUE(report->manifest->hermetic);
  EXPECT_EQ(report->manifest->threshold, 70.0);
  EXPECT_FALSE(report->manifest->signature.has_value());
  // Rebuilding the payload from the printed report and getting the same bytes shows that the
  // webhook and stdout were fed by one report, not by two separate runs.
  EXPECT_EQ(requests[1].body, json::to_compact_text(webhook_payload(*report)));

  // The bundle verifies.
  Console verify_console;
  const std::vector<std::string> args = {"verify", bundle_path()};
  auto verified = run_cli(args, verify_console);
  ASSERT_TRUE(verified.has_value()) << verified.error().chained();
  EXPECT_EQ(*verified, std::nullopt);
}

// Since targets run in the order bundle, collector, webhook, a failure must leave earlier results
// in place and later targets untouched. The request count on the shared stub is how the test sees
// what was not called.
TEST_F(ExportCommand, FailuresStopLaterTargets) {
  // The collector refuses: the bundle stays, the webhook is not called.
  stub_.set_reply("/collector/v1/traces", test::StubReply(500, ""));
  Console console;
  auto refused = run_export_command(all_targets(), console, kQuick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chained(), "OTEL export to " + stub_.base_url() +
                                           "/collector/v1/traces failed: HTTP 500 Internal "
                                           "Server Error");
  EXPECT_EQ(stub_.requests().size(), 1u);
  // The bundle was written before the post and is not rolled back when the collector refuses.
  EXPECT_TRUE(*platform::path_exists(bundle_path()));

  // The webhook refuses: an error naming the redacted URL, and no "Posted" line.
  CliCommand::Export hook_only;
  hook_only.file = trace_path();
  hook_only.webhook = hook_url();
  stub_.set_reply("/hook", test::StubReply(500, ""));
  Console hook_console;
  auto hook = run_export_command(hook_only, hook_console, kQuick);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().chained(), "Webhook POST to " + stub_.base_url() +
                                        "/***?*** failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(hook_console.captured_err(), "");

  // An unreadable file fails before anything is sent.
  const std::size_t before = stub_.requests().size();
  hook_only.file = dir_.file("missing.json");
  Console missing_console;
  auto missing = run_export_command(hook_only, missing_console, kQuick);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chained(),
            "Cannot read " + dir_.file("missing.json") + ": No such file or directory");
  EXPECT_EQ(stub_.requests().size(), before);

  // A bundle path in a missing directory: neither collector nor webhook.
  CliCommand::Export bad_bundle = all_targets();
  // The parent directory "no" is never created, so the first stage fails while both network
  // targets are still set.
  bad_bundle.bundle = dir_.file("no/b.zip");
  Console bundle_console;
  auto bundle = run_export_command(bad_bundle, bundle_console, kQuick);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().chained(),
            "Cannot create bundle: " + dir_.file("no/b.zip") + ": No such file or directory");
  EXPECT_EQ(stub_.requests().size(), before);
}

// With no target the command prints usage help and still succeeds. After that come the two signing
// cases, where a bad key costs the signature but not the bundle.
TEST_F(ExportCommand, HintWithoutTargetAndSigningWarning) {
  CliCommand::Export none;
  // The file does not exist, so any attempt to read it would turn this success into a "Cannot
  // read" error. The print flag is likewise ignored, as the empty stdout shows.
  none.file = dir_.file("never-read.json");
  none.print = true;
  Console console;
  auto outcome = run_export_command(none, console, kQuick);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(console.captured_out(), "");
  EXPECT_EQ(console.captured_err(),
            "Specify at least one export target: --otel <url>, --webhook <url>, or --bundle "
            "<file.zip>\nExample: kestrelfin export trace.json --bundle bundle.zip\n");

  // Three characters instead of 64, so the key is rejected on length, and the command warns and
  // carries on.
  env_.set("KESTRELFIN_SIGNING_KEY", "abc");
  CliCommand::Export bundle_only;
  bundle_only.file = trace_path();
  bundle_only.bundle = bundle_path();
  Console signing;
  auto signed_outcome = run_export_command(bundle_only, signing, kQuick);
  ASSERT_TRUE(signed_outcome.has_value()) << signed_outcome.error().chained();
  EXPECT_EQ(signing.captured_err(),
            "Warning: could not sign report (KESTRELFIN_SIGNING_KEY must be 64 hex chars (32-byte "
            "Ed25519 seed)); bundle will be unsigned\n"
            "Evidence bundle written to " +
                bundle_path() + "\nVerify with: kestrelfin verify " + bundle_path() + "\n");

  // A usable key signs the bundled report.
  env_.set("KESTRELFIN_SIGNING_KEY",
           "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Writes to the same bundle path as the unsigned run, so the verification below also depends on
  // the old bundle being replaced.
  Console signed_console;
  ASSERT_TRUE(run_export_command(bundle_only, signed_console, kQuick).has_value());
  Console verify_console;
  const std::vector<std::string> args = {"verify", bundle_path()};
  auto verified = run_cli(args, verify_console);
  ASSERT_TRUE(verified.has_value());
  EXPECT_NE(verify_console.captured_out().find("signature       : OK (Ed25519)"),
            std::string::npos);
}

}  // namespace
}  // namespace kf::cli
