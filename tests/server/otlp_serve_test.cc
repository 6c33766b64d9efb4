// The OTLP receiver of a running `kestrelfin serve`, over real sockets:
// the refusal of an over-limit body in the collector's form, the receiver's
// lines on standard error, durability across kill -9 while clients post, and
// exports of the official OpenTelemetry JS SDK.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json_reader.h"
#include "otlp_test_util.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "serve_child.h"
#include "server/otlp_receiver.h"
#include "server/otlp_reply.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;

// Runs the server as a child process on a free loopback port and checks it from outside, through
// HTTP replies, its standard error and the receipt files in its spool. A test calls start() before
// post(), since start() sets the address and launches the child. The database and spool lie in a
// temporary directory that outlives the child, because child_ is the last member and is destroyed
// first. The tests cover refusals, a kill under load and a real SDK as the client.
class OtlpServe : public ::testing::Test {
 protected:
  // Not a SetUp(), so a test can skip before any server is launched. The spool and database paths
  // are relative, and spool() looks for the receipts under dir_, so the child has to run with dir_
  // as its working directory.
  void start() {
    port_ = test::free_loopback_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    child_.emplace(test::serve_options(dir_.path(), {"--port", std::to_string(port_), "--db", "store.db"},
                                       {{"KESTRELFIN_OTLP_SPOOL_DIR", "spool/otlp"}}));
    test::wait_until_serving(*child_, base_);
  }
  // A transport failure gives a default reply instead of an error, which the kill test treats as
  // not acknowledged. Several threads may call this at once: it builds its own request and only
  // reads base_.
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
  // One byte over the limit, and no valid payload in either format, so a 413 shows that the size
  // is judged before the content.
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

  const auto bad = post("hello", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(bad.status, 400u);
  const auto ok = post(test::otlp_chat_export_json({{"served", 2}}),
                       {{"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "{}");
  // The two oversized posts and the broken gzip body left no receipt; the single file belongs to
  // the accepted export.
  EXPECT_EQ(platform::list_dir(spool())->size(), 1u);
  // The child's standard error arrives separately from its replies, so this polls for up to 50 *
  // 20 ms = 1 s. The text must begin with the gzip line, so the oversized posts before it logged
  // nothing.
  for (int i = 0; i < 50 && child_->stderr_text().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(child_->stderr_text().starts_with("OTLP gzip decode failed: ")) << child_->stderr_text();
}

TEST_F(OtlpServe, AcknowledgedBatchesSurviveKill9) {
  start();
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop && i < 500; ++i) {
        // Client and counter make the id unique, for example "c3-17", so each trace id stands for
        // exactly one request.
        const std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
        const auto reply = post(test::otlp_chat_export_json({{id, 20}}),
                                {{"Content-Type", "application/json"}});
        // An id is recorded only after a 200 has arrived. A request cut off by the kill ends its
        // client and is not counted as acknowledged.
        if (reply.status != 200) break;
        const std::lock_guard<std::mutex> hold(mutex);
        acknowledged.push_back(test::otlp_trace_hex(id));
      }
    });
  }
  // Waits up to 200 * 10 ms = 2 s for 40 acknowledgements, then goes on with fewer. The inner
  // block releases the lock before the sleep so the clients can add theirs.
  for (int i = 0; i < 200; ++i) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      if (acknowledged.size() >= 40) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The kill comes before stop is set, so it hits the server while clients are still posting.
  // After the joins the list can be read without the lock.
  child_->kill();
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_FALSE(acknowledged.empty());

  std::set<std::string> spooled;
  const auto names = platform::list_dir(spool());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    // A kill in the middle of a write may leave a temporary file, which is allowed. A file under
    // the final name must be one whole JSON value with nothing after it.
    if (name.starts_with(".otlp-") && name.ends_with(".tmp")) continue;
    ASSERT_TRUE(name.starts_with("otlp-") && name.ends_with(".json")) << name;
    const std::string text = *platform::read_file(spool() + "/" + name);
    json::Reader reader(text);
    auto value = reader.read_any();
    ASSERT_TRUE(value && reader.end_of_text()) << name << " is not a whole receipt";
    for (const auto& t : (*value)["traces"]) spooled.insert(t["trace_id"].get<std::string>());
  }
  // Checked in one direction only: the spool may also hold batches that were written just before
  // the kill and whose reply was never received.
  for (const std::string& id : acknowledged) EXPECT_EQ(spooled.count(id), 1u) << id;
}

// The program named `name` on PATH, or none.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  std::size_t start = 0;
  // The comparison includes the end so that the last entry is visited. With PATH "/bin", find()
  // gives npos, min() makes end 4, and "/bin/node" is tried; start then becomes 5 and the loop
  // stops. Empty entries are skipped by end > start, so an empty PATH yields none.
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
    // "v18.19.0" passes and "v18.18.2" skips. Output that does not parse skips too, because sscanf
    // then fills fewer than two numbers.
    if (std::sscanf(version.stdout_text().c_str(), "v%d.%d", &major, &minor) != 2 ||
        major < 18 || (major == 18 && minor < 19)) {
      GTEST_SKIP() << "the OpenTelemetry JS SDK needs node 18.19 or later, found "
                   << version.stdout_text();
    }
  }
  test::TempDir project;
  // Copied into a temporary project so that the install writes its packages there and not into the
  // source tree.
  for (const char* file : {"package.json", "package-lock.json", "export_genai_spans.mjs"}) {
    std::filesystem::copy_file(std::string(KF_OTLP_INTEROP_DIR) + "/" + file, project.file(file));
  }
  {
    ChildProcess install(
        ChildOptions{{*npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"}, project.path(), {}});
    const auto rc = install.wait_exit(300s);
    if (rc != 0) {
      // npm ci needs the lock file copied above and usually the network, so a failed install skips
      // the test instead of failing it.
      GTEST_SKIP() << "npm ci could not install the pinned SDK (is the npm registry reachable?): "
                   << install.stderr_text();
    }
  }
  start();
  for (const std::string protocol : {"json", "protobuf"}) {
    ChildProcess exporter(ChildOptions{
        {*node, "export_genai_spans.mjs", base_ + "/v1/traces", protocol}, project.path(), {}});
    ASSERT_EQ(exporter.wait_exit(60s), 0) << protocol << ": " << exporter.stderr_text();
    std::string trace_id = exporter.stdout_text();
    while (!trace_id.empty() && trace_id.back() == '\n') trace_id.pop_back();
    ASSERT_EQ(trace_id.size(), 32u) << protocol << ": " << trace_id;

    // The row is read once, without polling, as soon as the exporter exits, so the trace has to be
    // in the store by the time its export is acknowledged.
    const auto row = test::send("GET", base_ + "/api/traces/" + trace_id);
    ASSERT_EQ(row.status, 200u) << protocol << ": " << row.body;
    json::Reader reader(row.body);
    auto value = reader.read_any();
    ASSERT_TRUE(value) << row.body;
    const auto& trace = (*value)["trace"];
    EXPECT_EQ(trace["framework"], "otel") << protocol;
    // The total equals the first and last steps checked below, 340 + 560 = 900, so the tool call
    // between them adds no tokens.
    EXPECT_EQ(trace["total_tokens"], 900) << protocol;
    EXPECT_EQ(trace["metadata"]["privacy"], "local-redacted") << protocol;
    const auto& steps = trace["steps"];
    ASSERT_EQ(steps.size(), 3u) << protocol << ": " << row.body.substr(0, 600);
    EXPECT_EQ(steps[0]["type"], "reasoning") << protocol;
    EXPECT_EQ(steps[0]["tokens"], 340) << protocol;
    EXPECT_EQ(steps[1]["type"], "tool_call") << protocol;
    EXPECT_EQ(steps[1]["tool_name"], "search_files") << protocol;
    EXPECT_EQ(steps[2]["tokens"], 560) << protocol;
  }
  // Each protocol's run must arrive as a single batch, giving one receipt apiece.
  EXPECT_EQ(platform::list_dir(spool())->size(), 2u);
}

}  // namespace
}  // namespace kf
