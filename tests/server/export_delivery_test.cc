// Deliveries of the export routes, each test inside its own network
// namespace: the router, the pinned client and the HTTP stubs meet on
// 198.18.0.1, and nothing can leave the namespace. The collector and
// webhook outcomes, the bodies as received, the checks that come before any
// send, the time-out of a silent receiver, the client reaching the host the
// guard judged, the real resolver's refusal of a bracketed host, and proxy
// variables that must not divert an export.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "export_netns.h"
#include "export_test_util.h"
#include "server/export_guard.h"
#include "support/http_stub.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace kf::server {
namespace {

using test::HttpStub;
using test::kExportNetnsAddress;
using test::StubReply;

using ExportDeliveryTest = test::ExportRouteFixture;

// Runs the export routes over real sockets: a fixture test stores a trace, posts a request through
// the router, then compares the JSON answer with what an HttpStub recorded. The three string
// builders write the request bodies and the expected answer. The ExportResolverTest cases leave
// the router out and call check_export_url, alone or followed by build_export_client and a post.
// Each test starts with KF_RUN_IN_EXPORT_NETNS, which outside the namespace reruns the test in a
// child and returns or skips, so the lines below it run only in the child.
std::string result_json(const std::string& trace_id, const std::string& destination, bool success,
                        const std::string& message) {
  // Nothing is escaped, so the arguments must hold no quote or backslash. Answers are compared
  // with this text byte for byte, which makes the key order part of what is tested.
  return "{\"trace_id\":\"" + trace_id + "\",\"destination\":\"" + destination +
         "\",\"success\":" + (success ? "true" : "false") + ",\"message\":\"" + message + "\"}";
}

// The endpoint is only a base: the route appends /v1/traces to it. The webhook URL below is posted
// to as given.
std::string otel_body(const std::string& id, const std::string& endpoint) {
  return "{\"trace_id\":\"" + id + "\",\"endpoint\":\"" + endpoint + "\"}";
}

std::string webhook_body(const std::string& id, const std::string& url) {
  return "{\"trace_id\":\"" + id + "\",\"webhook_url\":\"" + url + "\"}";
}

TEST_F(ExportDeliveryTest, OtelCollectorOutcomesAndTheBodyItReceives) {
  KF_RUN_IN_EXPORT_NETNS();
  // The trace must be stored with its report before the first post, or the route would answer 404
  // or 400 instead of sending.
  audited(test::kThreeStepTrace);
  HttpStub collector(kExportNetnsAddress);
  // A 202 with an empty body has to count as success, so the route may not insist on 200.
  collector.set_reply("/v1/traces", {202, ""});
  const std::string base = collector.base_url();
  const std::string traces_url = base + "/v1/traces";

  // None, one or several trailing slashes: one collector URL.
  for (const std::string suffix : {"", "/", "///"}) {
    // With "///" the endpoint ends in three slashes, yet the destination must still be base +
    // "/v1/traces".
    const Response r = post("/api/export/otel", otel_body("export-3", base + suffix));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body,
              result_json("export-3", traces_url, true, "Exported 4 spans to OTEL collector"));
  }
  const auto received = collector.requests();
  // One request per suffix. The assertion also keeps the loop below from passing over an empty
  // list.
  ASSERT_EQ(received.size(), 3u);
  std::string golden = test::read_test_data(test::kThreeStepOtlpGolden);
  golden.pop_back();  // the file's final line feed
  for (const auto& req : received) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/traces");
    EXPECT_EQ(req.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(req.body, golden);
  }

  struct Case {
    std::string endpoint;
    StubReply reply;
    std::string destination;
    std::string message;
  };
  // Built apart from the table because the Location header has to be added after construction.
  StubReply moved(301, "");
  moved.headers.emplace_back("Location", base + "/elsewhere");
  // The first case shows that the path is appended even when the endpoint already ends in it:
  // base/v1/traces becomes base/v1/traces/v1/traces. The four spans are one for the trace and one
  // for each of its three steps.
  const Case cases[] = {
      {base + "/v1/traces",
       {200, ""},
       base + "/v1/traces/v1/traces",
       "Exported 4 spans to OTEL collector"},
      {base, moved, traces_url, "Collector returned HTTP 301"},
      {base, {500, "down"}, traces_url, "Collector returned HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Cutting the base off the destination leaves the path the stub sees. For the 301 and 500
    // cases the queued reply has to win over the standing 202, or they would report success.
    collector.queue_reply(c.destination.substr(base.size()), c.reply);
    const Response r = post("/api/export/otel", otel_body("export-3", c.endpoint));
    // Whether success is expected is read from the message: only the "Exported" text goes with
    // true.
    EXPECT_EQ(r.body,
              result_json("export-3", c.destination, c.message.starts_with("Exported"), c.message));
  }
  // The redirect was not followed.
  for (const auto& req : collector.requests()) EXPECT_NE(req.path, "/elsewhere");

  // Nothing listens on port 1: the client's own error text.
  const Response closed = post("/api/export/otel", otel_body("export-3", "http://198.18.0.1:1"));
  // Parsed instead of compared whole, since the end of the message is the client's wording and
  // only its prefix is fixed.
  const JsonValue reply = test::parse_json(closed.body);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["destination"], "http://198.18.0.1:1/v1/traces");
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Export failed: ")) << closed.body;
}

// The trace has a span of its own besides those of its steps, so zero steps still give one span
// and not an empty export.
TEST_F(ExportDeliveryTest, TraceWithoutStepsSendsOneSpan) {
  KF_RUN_IN_EXPORT_NETNS();
  test::save_row(*store_, "no-steps", "bot", 50.0, 0, 0);
  HttpStub collector(kExportNetnsAddress);
  collector.set_reply("/v1/traces", {200, ""});
  const Response r = post("/api/export/otel", otel_body("no-steps", collector.base_url()));
  EXPECT_EQ(test::parse_json(r.body)["message"], "Exported 1 spans to OTEL collector");
  // Must hold before the request is indexed below.
  ASSERT_EQ(collector.requests().size(), 1u);
  const JsonValue spans =
      test::parse_json(collector.requests()[0].body)["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["endTimeUnixNano"], 0u);
}

TEST_F(ExportDeliveryTest, StoreChecksComeAfterTheGuardAndBeforeAnySend) {
  KF_RUN_IN_EXPORT_NETNS();
  // With no score the row is stored without a report, which is what leads to the 400 answers
  // instead of 404.
  test::save_row(*store_, "bare", "bot", std::nullopt);
  HttpStub receiver(kExportNetnsAddress);
  const std::string base = receiver.base_url();
  const struct {
    std::string target, body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"/api/export/otel", otel_body("nope", base), 404, R"({"error":"Trace 'nope' not found"})"},
      {"/api/export/webhook", webhook_body("nope", base + "/h"), 404,
       R"({"error":"Trace 'nope' not found"})"},
      {"/api/export/otel", otel_body("bare", base), 400,
       R"({"error":"Trace has no report — audit it first"})"},
      {"/api/export/webhook", webhook_body("bare", base + "/h"), 400,
       R"({"error":"Trace has no report — audit it first"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The answers alone would look the same if the check came after a send; the empty request log
  // rules that out.
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(ExportDeliveryTest, WebhookPayloadDestinationAndOutcomes) {
  // Port 80 is a privileged port; the root mapping inside the namespace is what lets the stub bind
  // it.
  KF_RUN_IN_EXPORT_NETNS();
  const test::SummaryRow row = test::summary_row("hook-1");
  // The save is waited for, so that the route finds the trace and its report when the post
  // arrives.
  ASSERT_TRUE(store_->save_trace(row.trace, row.report).wait());

  // Port 80 is the default: the normalised URL drops it, and an empty path
  // is written "/".
  HttpStub receiver(kExportNetnsAddress, 80);
  receiver.set_reply("/", {204, ""});
  const Response r = post("/api/export/webhook", webhook_body("hook-1", "HTTP://198.18.0.1:80"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            result_json("hook-1", "http://198.18.0.1/", true, "Webhook delivered successfully"));
  ASSERT_EQ(receiver.requests().size(), 1u);
  const test::StubRequest sent = receiver.requests()[0];
  EXPECT_EQ(sent.path, "/");
  EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");
  // Compared as text: keys stand in alphabetical order and the score keeps its decimal, 75.0. A
  // new field in the payload changes this string.
  EXPECT_EQ(
      sent.body,
      R"({"agent_name":"bot","anomalies":3,"cost_saved_per_run_usd":0.25,"framework":"native",)"
      R"("grade":"GOOD","source":"kestrelfin","summary":"fine","tas_score":75.0,)"
      R"("tokens_saved":12,"total_steps":2,"total_tokens":80,"trace_id":"hook-1"})");

  // No path is appended and a trailing slash stays.
  for (const unsigned code : {404u, 302u, 500u}) {
    StubReply reply(code, "");
    // The redirect points at "/", which answers 204. Were it followed, the route would report
    // success and the stub would count one more request.
    if (code == 302) reply.headers.emplace_back("Location", "http://198.18.0.1/");
    receiver.queue_reply("/hook/", reply);
    const Response refused =
        post("/api/export/webhook", webhook_body("hook-1", "http://198.18.0.1/hook/"));
    EXPECT_EQ(refused.body, result_json("hook-1", "http://198.18.0.1/hook/", false,
                                        "Webhook returned HTTP " + std::to_string(code)));
  }
  // One delivery to "/" and one for each of the three codes: 1 + 3 = 4, so there was no retry and
  // no followed redirect.
  EXPECT_EQ(receiver.requests().size(), 4u);
}

TEST_F(ExportDeliveryTest, SilentWebhookFailsAfterTheTotalTimeout) {
  KF_RUN_IN_EXPORT_NETNS();
  test::save_row(*store_, "slow", "bot", 60.0);
  HttpStub receiver(kExportNetnsAddress);
  StubReply silent(200, "");
  // Must stay well above the client's total limit of 10 seconds, so that the limit ends the call
  // and not a late reply.
  silent.delay = std::chrono::seconds(30);
  receiver.set_reply("/slow", silent);
  const auto start = std::chrono::steady_clock::now();
  const Response r =
      post("/api/export/webhook", webhook_body("slow", receiver.base_url() + "/slow"));
  const auto waited = std::chrono::steady_clock::now() - start;
  const JsonValue reply = test::parse_json(r.body);
  EXPECT_EQ(reply["success"], false);
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Webhook delivery failed: "))
      << r.body;
  // The lower bound leaves half a second of slack under the 10-second limit and shows that the
  // client did wait. The upper bound lies below the stub's 30 seconds, so the client must have
  // given up by itself.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(ExportDeliveryTest, ProxyVariablesDoNotDivertAnExport) {
  KF_RUN_IN_EXPORT_NETNS();
  test::save_row(*store_, "proxied", "bot", 60.0);
  HttpStub receiver(kExportNetnsAddress);
  HttpStub proxy(kExportNetnsAddress);
  receiver.set_reply("/v1/traces", {200, ""});
  receiver.set_reply("/h", {200, ""});
  // The proxy stub would answer the OTEL path with 200 too, so a diverted export could still
  // report success. The request counts at the end are what tell the two apart.
  proxy.set_reply("/v1/traces", {200, ""});
  test::ScopedEnv env({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                       "all_proxy", "NO_PROXY", "no_proxy"});
  env.set("HTTPS_PROXY", proxy.base_url());
  // The receiver's URLs are plain http, for which curl, for one, reads only the lower-case
  // spelling of this variable.
  env.set("http_proxy", proxy.base_url());
  env.set("ALL_PROXY", proxy.base_url());
  EXPECT_EQ(
      test::parse_json(
          post("/api/export/otel", otel_body("proxied", receiver.base_url())).body)["success"],
      true);
  EXPECT_EQ(test::parse_json(
                post("/api/export/webhook", webhook_body("proxied", receiver.base_url() + "/h"))
                    .body)["success"],
            true);
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ExportResolverTest, ClientConnectsToTheCheckedAddressesOnly) {
  KF_RUN_IN_EXPORT_NETNS();
  HttpStub receiver(kExportNetnsAddress);
  // The reply carries a body on purpose: the empty body checked below shows that the client
  // discards it.
  receiver.set_reply("/in", {200, "not kept"});
  const std::string port = std::to_string(receiver.port());
  // No resolver in the namespace knows these names: only the pinned address
  // can take the connection. A name with a final dot must be pinned as the
  // client looks it up.
  for (const std::string host : {"collector.example", "collector.example."}) {
    SCOPED_TRACE(host);
    // The resolver gives the namespace address for whatever host it is asked about, with the port
    // taken from the URL, so the target's pin leads to the stub.
    auto target = check_export_url(
        "http://" + host + ":" + port + "/in", [](const std::string&, std::uint16_t p) {
          return Result<std::vector<platform::SocketAddress>>(
              std::vector{*platform::parse_socket_address("198.18.0.1:" + std::to_string(p))});
        });
    ASSERT_TRUE(target) << target.error().message;
    auto client = build_export_client(*target);
    ASSERT_TRUE(client);
    auto reply = client->post("{}");
    ASSERT_TRUE(reply) << reply.error().chained();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "");
  }
  const auto received = receiver.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Host").value_or(""), "collector.example:" + port);
}

// The client is handed the URL as the browser writes it back, so it reads
// the host the guard judged: each URL here names collector.example to the
// browser, while a reader taking the first "@" or ending the authority only
// at "/" sees evil.example, which nothing in the namespace resolves.
TEST(ExportResolverTest, ClientReachesTheHostTheGuardJudged) {
  KF_RUN_IN_EXPORT_NETNS();
  HttpStub receiver(kExportNetnsAddress);
  receiver.set_reply("/in", {200, ""});
  const std::string port = std::to_string(receiver.port());
  struct Case {
    std::string url;
    std::string authorization;  // what the user-info becomes, "" for none
  };
  const Case cases[] = {
      // Basic base64("a@evil.example:1").
      {"http://a@evil.example:1@collector.example:" + port + "/in",
       "Basic YUBldmlsLmV4YW1wbGU6MQ=="},
      {"http://collector.example:" + port + "\\@evil.example/../in", ""},
      {"http:\\\\collector.example:" + port + "\\in#@evil.example", ""},
  };
  std::vector<std::string> lookups;
  // Holds a reference to the lookup list, so the list is declared first and outlives it.
  const ExportResolver resolver = [&](const std::string& host, std::uint16_t p) {
    lookups.push_back(host);
    return Result<std::vector<platform::SocketAddress>>(
        std::vector{*platform::parse_socket_address("198.18.0.1:" + std::to_string(p))});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = check_export_url(c.url, resolver);
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->host, "collector.example");
    auto client = build_export_client(*target);
    ASSERT_TRUE(client);
    auto reply = client->post("{}");
    ASSERT_TRUE(reply) << reply.error().chained();
    EXPECT_EQ(reply->status, 200u);
  }
  // One lookup per URL, made by the check: building the client and posting do not ask this
  // resolver again.
  EXPECT_EQ(lookups, std::vector<std::string>(3, "collector.example"));
  const auto received = receiver.requests();
  // The requests arrive in the order of the cases, one each; the loop relies on that when it uses
  // the same index for both.
  ASSERT_EQ(received.size(), 3u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].path, "/in");
    EXPECT_EQ(received[i].header("Host").value_or(""), "collector.example:" + port);
    EXPECT_EQ(received[i].header("Authorization").value_or(""), cases[i].authorization);
  }
}

TEST(ExportResolverTest, SystemResolverRefusesABracketedHost) {
  KF_RUN_IN_EXPORT_NETNS();
  // Without a second argument the check uses the system's resolver. The host is handed over with
  // its brackets, so the refusal comes from the failed lookup and not from judging ::1 as
  // loopback. The resolver's own words follow the prefix and are not compared.
  auto target = check_export_url("http://[::1]:9/");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().status, 400);
  EXPECT_TRUE(target.error().message.starts_with("Cannot resolve host '[::1]': "))
      << target.error().message;
}

}  // namespace
}  // namespace kf::server
