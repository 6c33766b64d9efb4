// The OTLP receiver of a running `kestrelfin serve`, over real sockets:
// the refusal of an over-limit body in the collector's form, the receiver's
// lines on standard error, durability and recovery across repeated kill -9
// while clients post, and exports of the official OpenTelemetry JS SDK, in
// one request and over several.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../serve_child.h"
#include "../server_test_util.h"
#include "core/json/json_reader.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "server/otlp/receiver.h"
#include "server/otlp/reply.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_rng.h"
#include "test_util.h"

namespace kf {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;

class OtlpServe : public ::testing::Test {
 protected:
  // `wrapper` runs the server: its words come before the program's.
  void start(const std::string& db = "store.db", const std::vector<std::string>& wrapper = {}) {
    port_ = test::free_loopback_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ChildOptions options =
        test::serve_options(dir_.path(), {"--port", std::to_string(port_), "--db", db},
                            {{"KESTRELFIN_OTLP_SPOOL_DIR", "spool/otlp"}});
    options.argv.insert(options.argv.begin(), wrapper.begin(), wrapper.end());
    child_.emplace(options);
    test::wait_until_serving(*child_, base_);
  }
  // The banner's last line.
  std::string recovered_line() const {
    const std::string out = child_->stdout_text();
    const auto at = out.find("OTLP recovered:");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
  platform::HttpReply post(const std::string& body, std::vector<platform::HttpHeader> headers) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/traces";
    req.body = body;
    req.headers = std::move(headers);
    req.timeouts.connect = 2000ms;
    req.timeouts.total = 20000ms;
    auto reply = platform::http_request(req);
    return reply ? *reply : platform::HttpReply{};
  }
  std::string spool() const { return dir_.file("spool/otlp"); }

  test::TempDir dir_;
  unsigned port_ = 0;
  std::string base_;
  std::optional<ChildProcess> child_;
};

TEST_F(OtlpServe, OverLimitBodiesAndReportedLines) {
  start();
  const std::string big(server::kMaxOtlpPayloadBytes + 1, 'x');
  const auto pb = post(big, {{"Content-Type", "application/x-protobuf"}});
  EXPECT_EQ(pb.status, 413u);
  EXPECT_EQ(pb.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(pb.body, server::otlp_error_response(
                         413, 8, "OTLP payload exceeds the 16777216-byte request limit", true)
                         .body);
  const auto none = post(big, {});
  EXPECT_EQ(none.status, 413u);
  EXPECT_EQ(none.body,
            "{\"code\":8,\"message\":\"OTLP payload exceeds the 16777216-byte request limit\"}");

  const auto bad =
      post("hello", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(bad.status, 400u);
  const auto ok =
      post(test::otlp_chat_export_json({{"served", 2}}), {{"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "{}");
  EXPECT_EQ(platform::list_dir(spool())->size(), 1u);
  for (int i = 0; i < 50 && child_->stderr_text().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(child_->stderr_text().starts_with("OTLP gzip decode failed: "))
      << child_->stderr_text();
}

// The count of the one "OTLP recovered:" line of a banner, or none when
// there is no such line, more than one, or one of another form.
std::optional<unsigned long> otlp_recovered_receipts(const std::string& banner) {
  constexpr std::string_view kPrefix = "OTLP recovered:     ";
  std::optional<unsigned long> count;
  int lines = 0;
  std::size_t start = 0;
  while (start < banner.size()) {
    const std::size_t end = std::min(banner.find('\n', start), banner.size());
    const std::string_view line(banner.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with("OTLP recovered:")) continue;
    ++lines;
    if (!line.starts_with(kPrefix)) continue;
    unsigned long n = 0;
    const char* last = line.data() + line.size();
    const auto [rest, ec] = std::from_chars(line.data() + kPrefix.size(), last, n);
    const std::string_view tail =
        n == 1 ? " spool receipt stored at start-up" : " spool receipts stored at start-up";
    if (ec == std::errc() && std::string_view(rest, last - rest) == tail) count = n;
  }
  return lines == 1 ? count : std::nullopt;
}

// Three clients post GenAI spans while the server is killed with SIGKILL at
// random moments and started again on the same store and spool. A request
// carries spans of two of four trace ids that recur over three rounds, so a
// trace gathers spans over requests and over kills; every span id is new.
// Every span of a request answered 200 must be stored at the end, once, and
// nothing that was never sent.
TEST_F(OtlpServe, AcknowledgedSpansSurviveRepeatedKill9) {
  constexpr int kKills = 24;
  constexpr int kClients = 3;
  constexpr int kRequestsPerRound = 60;  // per client, between two kills
  using SpanSets = std::map<std::string, std::set<std::string>>;
  std::mutex mutex;
  SpanSets sent;          // trace id -> span ids, of every request posted
  SpanSets acknowledged;  // the same, of the requests answered 200
  std::vector<std::string> odd_replies;
  std::set<int> cut_rounds;  // rounds whose kill met a client's request
  std::atomic<std::uint32_t> next_span{1};
  test::Rng kill_delays{9};
  bool banner_missing = false;

  ASSERT_NO_FATAL_FAILURE(start());
  for (int round = 0; round <= kKills; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(start());
      // The banner is written before the listener opens; the wait covers
      // only the lag of the output's reader.
      for (int i = 0; i < 100 && !banner_missing && !otlp_recovered_receipts(child_->stdout_text());
           ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (!otlp_recovered_receipts(child_->stdout_text()) && !banner_missing) {
        banner_missing = true;
        ADD_FAILURE() << "after kill " << round << " the banner has no recovered line:\n"
                      << child_->stdout_text();
      }
    }
    if (round == kKills) break;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        test::Rng pick{static_cast<std::uint64_t>(round * kClients + c)};
        for (int i = 0; i < kRequestsPerRound; ++i) {
          // Two distinct trace ids of this round's four, one or two spans each.
          const std::size_t a = pick.below(4);
          const std::size_t b = (a + 1 + pick.below(3)) % 4;
          std::vector<test::OtlpTraceSpec> traces;
          for (const std::size_t t : {a, b}) {
            traces.push_back({"kill-" + std::to_string(round / 3) + "-" + std::to_string(t),
                              1 + static_cast<int>(pick.below(2))});
          }
          const std::uint32_t first =
              next_span.fetch_add(static_cast<std::uint32_t>(traces[0].spans + traces[1].spans));
          std::vector<std::pair<std::string, std::string>> spans;
          std::uint32_t number = first;
          for (const auto& t : traces) {
            for (int k = 0; k < t.spans; ++k) {
              spans.emplace_back(test::otlp_trace_hex(t.id),
                                 test::otlp_span_hex(static_cast<int>(number++)));
            }
          }
          {
            const std::lock_guard<std::mutex> hold(mutex);
            for (const auto& [trace, span] : spans) sent[trace].insert(span);
          }
          const auto reply = post(test::otlp_chat_export_json(traces, first),
                                  {{"Content-Type", "application/json"}});
          const std::lock_guard<std::mutex> hold(mutex);
          if (reply.status != 200) {
            // No reply at all is the kill; any other answer is a fault.
            if (reply.status == 0) {
              cut_rounds.insert(round);
            } else {
              odd_replies.push_back(std::to_string(reply.status) + " " + reply.body);
            }
            break;
          }
          for (const auto& [trace, span] : spans) acknowledged[trace].insert(span);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + kill_delays.below(150)));
    child_->kill();
    for (auto& t : clients) t.join();
  }
  EXPECT_TRUE(odd_replies.empty())
      << odd_replies.size() << " requests were refused, first: " << odd_replies.front();
  // Most kills came while requests were in flight, not after the clients
  // had finished.
  EXPECT_GE(cut_rounds.size(), static_cast<std::size_t>(kKills / 2));
  ASSERT_FALSE(acknowledged.empty());

  // Each receipt is whole, whenever the kill came: it is published by a
  // rename after its flush.
  const auto names = platform::list_dir(spool());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    if (!name.starts_with("otlp-") || !name.ends_with(".json")) continue;
    const std::string text = *platform::read_file(spool() + "/" + name);
    json::Reader reader(text);
    auto value = reader.read_any();
    EXPECT_TRUE(value && reader.end_of_text()) << name << " is not a whole receipt";
  }

  for (const auto& [trace_id, spans] : sent) {
    const auto acked = acknowledged.find(trace_id);
    const auto row = test::send("GET", base_ + "/api/traces/" + trace_id);
    if (acked == acknowledged.end() && row.status == 404) continue;
    ASSERT_EQ(row.status, 200u) << trace_id << ": " << row.body.substr(0, 300);
    json::Reader reader(row.body);
    auto value = reader.read_any();
    ASSERT_TRUE(value) << trace_id;
    JsonValue& otlp = (*value)["trace"]["metadata"]["otlp"];
    ASSERT_TRUE(otlp.is_object()) << trace_id << ": " << row.body.substr(0, 300);
    std::set<std::string> stored;
    std::vector<std::string> repeated;
    std::vector<std::string> unknown;
    for (const JsonValue& entry : otlp["spans"]) {
      const std::string span = entry.value("span_id", std::string());
      if (!stored.insert(span).second) repeated.push_back(span);
      if (spans.count(span) == 0) unknown.push_back(span);
    }
    EXPECT_TRUE(repeated.empty()) << trace_id << ": " << repeated.size()
                                  << " spans stored twice, first " << repeated.front();
    EXPECT_TRUE(unknown.empty()) << trace_id << ": " << unknown.size()
                                 << " spans never sent, first " << unknown.front();
    EXPECT_EQ(otlp["source_span_count"], otlp["spans"].size()) << trace_id;
    if (acked == acknowledged.end()) continue;
    std::vector<std::string> lost;
    for (const std::string& span : acked->second) {
      if (stored.count(span) == 0) lost.push_back(span);
    }
    EXPECT_TRUE(lost.empty()) << trace_id << ": " << lost.size() << " of " << acked->second.size()
                              << " acknowledged spans are not stored, first " << lost.front();
  }
}

// The program named `name` on PATH, or none.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const std::string candidate = rest.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

TEST_F(OtlpServe, OpenTelemetryJsSdkExportsInJsonAndProtobuf) {
  const auto node = on_path("node");
  const auto npm = on_path("npm");
  if (!node || !npm) GTEST_SKIP() << "node and npm are needed for the OpenTelemetry JS SDK";
  {
    ChildProcess version(ChildOptions{{*node, "--version"}, "", {}});
    version.wait_exit(20s);
    int major = 0;
    int minor = 0;
    if (std::sscanf(version.stdout_text().c_str(), "v%d.%d", &major, &minor) != 2 || major < 18 ||
        (major == 18 && minor < 19)) {
      GTEST_SKIP() << "the OpenTelemetry JS SDK needs node 18.19 or later, found "
                   << version.stdout_text();
    }
  }
  test::TempDir project;
  for (const char* file : {"package.json", "package-lock.json", "export_genai_spans.mjs"}) {
    std::filesystem::copy_file(std::string(KF_OTLP_INTEROP_DIR) + "/" + file, project.file(file));
  }
  {
    ChildProcess install(ChildOptions{
        {*npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"}, project.path(), {}});
    const auto rc = install.wait_exit(300s);
    if (rc != 0) {
      GTEST_SKIP() << "npm ci could not install the pinned SDK (is the npm registry reachable?): "
                   << install.stderr_text();
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // The same run each time: in one request, and over several with the root
  // in the last, where the receiver must join the requests into one trace.
  struct SdkRun {
    std::string protocol;
    std::string mode;
  };
  const SdkRun runs[] = {
      {"json", "once"}, {"protobuf", "once"}, {"json", "batched"}, {"protobuf", "batched"}};
  std::size_t receipts = 0;
  for (const SdkRun& run : runs) {
    const std::string what = run.protocol + " " + run.mode;
    ChildProcess exporter(ChildOptions{
        {*node, "export_genai_spans.mjs", base_ + "/v1/traces", run.protocol, run.mode},
        project.path(),
        {}});
    ASSERT_EQ(exporter.wait_exit(60s), 0) << what << ": " << exporter.stderr_text();
    std::string trace_id = exporter.stdout_text();
    while (!trace_id.empty() && trace_id.back() == '\n') trace_id.pop_back();
    ASSERT_EQ(trace_id.size(), 32u) << what << ": " << trace_id;
    // One receipt a request answered.
    const std::size_t before = receipts;
    receipts = platform::list_dir(spool())->size();
    if (run.mode == "once") {
      EXPECT_EQ(receipts - before, 1u) << what;
    } else {
      EXPECT_GE(receipts - before, 2u) << what;
    }

    const auto row = test::send("GET", base_ + "/api/traces/" + trace_id);
    ASSERT_EQ(row.status, 200u) << what << ": " << row.body;
    json::Reader reader(row.body);
    auto value = reader.read_any();
    ASSERT_TRUE(value) << row.body;
    auto& trace = (*value)["trace"];
    EXPECT_EQ(trace["framework"], "otel") << what;
    EXPECT_EQ(trace["total_tokens"], 900) << what;
    EXPECT_EQ(trace["metadata"]["privacy"], "local-redacted") << what;
    // The root and its three children, each once.
    EXPECT_EQ(trace["metadata"]["otlp"]["spans"].size(), 4u) << what;
    EXPECT_EQ(trace["metadata"]["otlp"]["source_span_count"], 4) << what;
    // The invoke_agent root is rolled up: no step of its own.
    const auto& steps = trace["steps"];
    ASSERT_EQ(steps.size(), 3u) << what << ": " << row.body.substr(0, 600);
    EXPECT_EQ(steps[0]["type"], "reasoning") << what;
    EXPECT_EQ(steps[0]["tokens"], 340) << what;
    EXPECT_EQ(steps[1]["type"], "tool_call") << what;
    EXPECT_EQ(steps[1]["tool_name"], "search_files") << what;
    EXPECT_EQ(steps[2]["type"], "reasoning") << what;
    EXPECT_EQ(steps[2]["tokens"], 560) << what;
  }
}

// A spool path that is a regular file: start-up warns and starts; readiness
// says why no batch can be taken, batches are refused 503 and empty ones
// answered 200; once the path is a directory the same server takes them.
TEST_F(OtlpServe, ASpoolThatCannotTakeAReceiptIsVisible) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("spool")));
  ASSERT_TRUE(platform::write_file_atomic(spool(), "not a directory"));
  start();
  const std::string err = child_->stderr_text();
  EXPECT_NE(err.find("warning: OTLP spool spool/otlp is not a directory; no receipt was "
                     "recovered\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: OTLP spool spool/otlp cannot take a receipt (OTLP spool path is "
                     "not a directory); every non-empty OTLP batch is answered 503 until it "
                     "can\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(recovered_line(), "OTLP recovered:     0 spool receipts stored at start-up");

  const auto not_ready = test::send("GET", base_ + "/readyz");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_EQ(not_ready.body,
            "{\"error\":\"durable OTLP spool is unavailable: OTLP spool path is not a "
            "directory\",\"status\":\"not ready\"}");
  const std::vector<platform::HttpHeader> json = {{"Content-Type", "application/json"}};
  const auto refused = post(test::otlp_chat_export_json({{"kept-out", 1}}), json);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "{\"code\":14,\"message\":\"durable OTLP spool is unavailable\"}");
  EXPECT_EQ(post("{\"resourceSpans\":[]}", json).status, 200u);

  std::filesystem::remove(spool());
  EXPECT_EQ(test::send("GET", base_ + "/readyz").body, "{\"status\":\"ready\"}");
  EXPECT_EQ(post(test::otlp_chat_export_json({{"let-in", 1}}), json).status, 200u);
  EXPECT_EQ(platform::list_dir(spool())->size(), 1u);
}

// A spool directory on a file system mounted read-only (in a mount
// namespace of the server's own): the start-up probe says why it cannot
// take a receipt, readiness answers 503 with the system's reason, non-empty
// batches are refused and empty ones answered; nothing is stored.
TEST_F(OtlpServe, AReadOnlySpoolIsNotReady) {
  ASSERT_TRUE(platform::create_dirs(spool()));
  const std::vector<std::string> read_only = {
      "unshare",
      "-rm",
      "sh",
      "-c",
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
      "sh",
      spool()};
  {
    ChildOptions probe;
    probe.argv = read_only;
    probe.argv.push_back("true");
    try {
      ChildProcess mount(probe);
      if (mount.wait_exit(20s) != 0) {
        GTEST_SKIP() << "`unshare -rm` cannot mount the spool read-only here: "
                     << mount.stderr_text();
      }
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot start `unshare`: " << e.what();
    }
  }
  start("store.db", read_only);
  const std::string err = child_->stderr_text();
  EXPECT_TRUE(
      err.starts_with("warning: OTLP spool spool/otlp cannot take a receipt (cannot "
                      "create a file in OTLP spool directory " +
                      spool() +
                      ": Read-only file system); every non-empty OTLP batch is "
                      "answered 503 until it can\n"))
      << err;

  const auto not_ready = test::send("GET", base_ + "/readyz");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_EQ(not_ready.body,
            "{\"error\":\"durable OTLP spool is unavailable: Read-only file system\","
            "\"status\":\"not ready\"}");
  const std::vector<platform::HttpHeader> json = {{"Content-Type", "application/json"}};
  const auto refused = post(test::otlp_chat_export_json({{"kept-out", 1}}), json);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "{\"code\":14,\"message\":\"durable OTLP spool is unavailable\"}");
  EXPECT_EQ(post("{\"resourceSpans\":[]}", json).status, 200u);
  EXPECT_EQ(test::send("GET", base_ + "/api/traces").body, "[]");
  EXPECT_TRUE(platform::list_dir(spool())->empty());
}

// Start-up reads receipts as the writer writes them and counts both kinds in
// the banner; a server on an in-memory store does not replay the spool.
TEST_F(OtlpServe, RecoveryCountsStoredAndUnreadableReceiptsAndSkipsMemoryStores) {
  start();
  const std::vector<platform::HttpHeader> json = {{"Content-Type", "application/json"}};
  ASSERT_EQ(post(test::otlp_chat_export_json({{"one", 1}}), json).status, 200u);
  ASSERT_EQ(post(test::otlp_chat_export_json({{"two", 1}}), json).status, 200u);
  child_->kill();
  child_.reset();
  const auto names = *platform::list_dir(spool());
  ASSERT_EQ(names.size(), 2u);
  // A link to a receipt outside the spool, and a receipt of another schema.
  std::string text = *platform::read_file(spool() + "/" + names[0]);
  ASSERT_TRUE(platform::write_file_atomic(dir_.file("outside.json"), text));
  std::filesystem::create_symlink(dir_.file("outside.json"), spool() + "/otlp-linked.json");
  const std::string schema = "kestrelfin-otlp-spool/v2";
  ASSERT_NE(text.find(schema), std::string::npos);
  text.replace(text.find(schema), schema.size(), "kestrelfin-otlp-spool/v9");
  ASSERT_TRUE(platform::write_file_atomic(spool() + "/otlp-foreign.json", text));
  // A new store lists no receipt as stored.
  std::filesystem::remove(dir_.file("store.db"));
  for (const char* extra : {"-wal", "-shm"}) {
    std::filesystem::remove(dir_.file(std::string("store.db") + extra));
  }

  start();
  EXPECT_EQ(recovered_line(),
            "OTLP recovered:     2 spool receipts stored at start-up, 2 unreadable (see the lines "
            "above)");
  const std::string err = child_->stderr_text();
  EXPECT_NE(err.find("OTLP spool receipt spool/otlp/otlp-linked.json was not recovered: it is a "
                     "symbolic link\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("OTLP spool receipt spool/otlp/otlp-foreign.json was not recovered: "
                     "unreadable OTLP spool receipt: schema_version \"kestrelfin-otlp-spool/v9\" "
                     "is not \"kestrelfin-otlp-spool/v2\" or \"kestrelfin-otlp-spool/v1\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(test::parse_json(test::send("GET", base_ + "/api/traces").body).size(), 2u);
  child_->kill();
  child_.reset();

  start(":mem:");
  EXPECT_EQ(recovered_line(),
            "OTLP recovered:     none: the spool is not replayed into an in-memory store");
  EXPECT_EQ(test::send("GET", base_ + "/api/traces").body, "[]");
}

// Curl holds a body over 1 MiB back until the server says 100 Continue; a
// request refused by its header alone gets its final status instead.
TEST_F(OtlpServe, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string curl_path = "/usr/bin/curl";
  if (!std::filesystem::exists(curl_path)) GTEST_SKIP() << "curl is not installed";
  start();
  const std::string body_file = dir_.file("body.json");
  ASSERT_TRUE(
      platform::write_file_atomic(body_file, "{\"resourceSpans\":[]}" + std::string(2 << 20, ' ')));
  struct Case {
    const char* path;
    const char* status;
    bool continued;
  };
  for (const Case& c : {Case{"/v1/traces", "200", true}, Case{"/nowhere", "404", false}}) {
    test::ChildOptions o;
    // Without a 100 Continue, curl would wait a minute before sending.
    o.argv = {curl_path,
              "-sv",
              "--expect100-timeout",
              "60",
              "-o",
              "/dev/null",
              "-w",
              "%{http_code}",
              "-H",
              "Content-Type: application/json",
              "--data-binary",
              "@" + body_file,
              base_ + c.path};
    o.cwd = dir_.path();
    ChildProcess curl(o);
    ASSERT_EQ(curl.wait_exit(30s), 0) << curl.stderr_text();
    EXPECT_EQ(curl.stdout_text(), c.status) << c.path;
    const std::string verbose = curl.stderr_text();
    EXPECT_NE(verbose.find("> Expect: 100-continue"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("< HTTP/1.1 100 Continue") != std::string::npos, c.continued)
        << c.path << "\n"
        << verbose;
  }
}

}  // namespace
}  // namespace kf
