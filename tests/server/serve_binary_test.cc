// `kestrelfin serve` as a user runs it: the real executable on a free
// loopback port, spoken to over HTTP with the program's own client. Covers
// the banner, the bind refusals, the store path, the listener's failure and
// a pass over the routes through real sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "otlp/test_util.h"
#include "platform/http_client.h"
#include "serve_child.h"
#include "server_test_util.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;
using test::EnvList;
using test::send;
using test::serve_options;
using test::wait_until_serving;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> banner(
    const std::string& listen, const std::string& auth, const std::string& boundary, unsigned port,
    const std::string& recovered = "0 spool receipts stored at start-up") {
  const std::string local = "http://localhost:" + std::to_string(port);
  return {"KestrelFin server listening on http://" + listen,
          "API auth:           " + auth,
          "Transport boundary: " + boundary,
          "Dashboard (Alpine): " + local + "/",
          "Dashboard (React):  " + local + "/app  (serves dashboard/dist when present)",
          "Metrics:            " + local + "/api/metrics",
          "OTLP/HTTP JSON+PB:  " + local + "/v1/traces  (traces only; OTLP/gRPC is not served)",
          "OTLP spool:         .kestrelfin/otlp-spool",
          "OTLP recovered:     " + recovered};
}

const std::string kNoAuth = "none (set KESTRELFIN_API_TOKEN to enable)";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(ServeBinary, DefaultStartPrintsTheBanner) {
  test::TempDir dir;
  ChildProcess child(serve_options(dir.path(), {}));
  ASSERT_TRUE(child.wait_for_stdout_lines(9, 20s)) << child.stderr_text();
  // Port 8080 may be taken on a shared machine: the banner comes first either way.
  EXPECT_EQ(lines_of(child.stdout_text()),
            banner("127.0.0.1:8080", kNoAuth, "loopback-only", 8080));
  EXPECT_TRUE(exists(dir.file("kestrelfin.db")));
}

TEST(ServeBinary, RefusalsEndBeforeAnythingIsOpened) {
  struct Case {
    std::vector<std::string> args;
    EnvList env;
    std::string error;
  };
  const std::string no_token =
      "Error: refusing non-loopback bind 0.0.0.0 without KESTRELFIN_API_TOKEN; use loopback or "
      "configure both bearer auth and a TLS reverse proxy\n";
  const std::vector<Case> cases = {
      {{"--bind", "0.0.0.0"}, {}, no_token},
      {{"--bind", "0.0.0.0"}, {{"KESTRELFIN_API_TOKEN", ""}}, no_token},
      {{"--bind", "0.0.0.0"},
       {{"KESTRELFIN_API_TOKEN", "t"}, {"KESTRELFIN_TLS_TERMINATED", "yes"}},
       "Error: refusing plaintext non-loopback bind 0.0.0.0; terminate TLS at a trusted reverse "
       "proxy and set KESTRELFIN_TLS_TERMINATED=true only when that boundary is active\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ChildProcess child(serve_options(dir.path(), c.args, c.env));
    EXPECT_EQ(child.wait_exit(20s), 2);
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_EQ(child.stderr_text(), c.error);
    EXPECT_FALSE(exists(dir.file("kestrelfin.db")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(ServeBinary, BindAddressesMustBeLiterals) {
  for (const char* bind : {"localhost", "::1"}) {
    test::TempDir dir;
    ChildProcess child(serve_options(dir.path(), {"--bind", bind, "--db", ":mem:"}));
    EXPECT_EQ(child.wait_exit(20s), 2) << bind;
    EXPECT_EQ(child.stdout_text(), "") << bind;
    EXPECT_EQ(child.stderr_text(), std::string("Error: invalid bind address '") + bind +
                                       ":8080': invalid socket address\n");
  }
}

TEST(ServeBinary, BusyPortPrintsNoBannerAndNamesTheAddress) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const unsigned port = ntohs(addr.sin_port);

  test::TempDir dir;
  ChildProcess child(serve_options(dir.path(), {"--port", std::to_string(port), "--db", ":mem:"}));
  EXPECT_EQ(child.wait_exit(20s), 2);
  close(fd);
  EXPECT_EQ(child.stdout_text(), "");
  EXPECT_EQ(child.stderr_text(), "Error: Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                     ": Address already in use\n");
}

TEST(ServeBinary, InMemoryStoreWritesNoFile) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  ChildProcess mem(serve_options(dir.path(), {"--port", std::to_string(port), "--db", ":mem:"}));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  wait_until_serving(mem, base);
  EXPECT_EQ(send("GET", base + "/readyz").body, "{\"status\":\"ready\"}");
  EXPECT_EQ(send("GET", base + "/api/traces").body, "[]");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  mem.kill();

  // Only the exact text selects memory; this one names a file.
  const unsigned port2 = test::free_loopback_port();
  ChildProcess file(serve_options(dir.path(), {"--port", std::to_string(port2)},
                                  {{"KESTRELFIN_DB_PATH", ":MEM:"}}));
  wait_until_serving(file, "http://127.0.0.1:" + std::to_string(port2));
  EXPECT_TRUE(exists(dir.file(":MEM:")));
}

TEST(ServeBinary, AssertedTlsServesEveryInterfaceBehindTheToken) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  ChildProcess child(serve_options(
      dir.path(), {"--bind", "0.0.0.0", "--port", std::to_string(port), "--db", ":mem:"},
      {{"KESTRELFIN_API_TOKEN", "tok"}, {"KESTRELFIN_TLS_TERMINATED", "TRUE"}}));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  wait_until_serving(child, base);
  EXPECT_EQ(
      lines_of(child.stdout_text()),
      banner("0.0.0.0:" + std::to_string(port), "Bearer token required (KESTRELFIN_API_TOKEN)",
             "TLS terminated by trusted reverse proxy (asserted by "
             "KESTRELFIN_TLS_TERMINATED=true)",
             port, "none: the spool is not replayed into an in-memory store"));
  const auto refused = send("GET", base + "/api/traces", {{"Host", "evil.example"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(send("GET", base + "/nowhere", {{"Authorization", "Bearer tok"}}).status, 404u);
  EXPECT_EQ(
      send("GET", base + "/api/traces", {{"Host", "evil.example"}, {"Authorization", "Bearer tok"}})
          .body,
      "[]");
}

bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(ServeBinary, BracketedIpv6LoopbackServes) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  ChildProcess child(serve_options(
      dir.path(), {"--bind", "[::1]", "--port", std::to_string(port), "--db", ":mem:"}));
  const std::string base = "http://[::1]:" + std::to_string(port);
  wait_until_serving(child, base);
  EXPECT_EQ(lines_of(child.stdout_text()).at(0),
            "KestrelFin server listening on http://[::1]:" + std::to_string(port));
}

class ServeOverHttp : public ::testing::Test {
 protected:
  void start(const EnvList& env = {}) {
    {
      auto store = TraceStore::open(dir_.file("store.db")).wait();
      ASSERT_TRUE(store);
      test::save_row(*store, "t1", "alpha", 80.0, 400);
      test::save_row(*store, "t2", "alpha", 85.0, 100);
      test::save_row(*store, "t3", "beta", 70.0, 0);
    }
    ASSERT_TRUE(wait_for_store_threads(10s));
    port_ = test::free_loopback_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    child_.emplace(
        serve_options(dir_.path(), {"--port", std::to_string(port_), "--db", "store.db"}, env));
    wait_until_serving(*child_, base_);
  }
  std::string host_port(const std::string& host) const {
    return host + ":" + std::to_string(port_);
  }

  test::TempDir dir_;
  unsigned port_ = 0;
  std::string base_;
  std::optional<ChildProcess> child_;
};

TEST_F(ServeOverHttp, ProbesHostGuardAndCors) {
  start({{"KESTRELFIN_CORS_ORIGINS", "*"}});
  const auto health = send("GET", base_ + "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "{\"service\":\"kestrelfin\",\"status\":\"ok\",\"version\":\"1.1.0\"}");
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  const auto head = send("HEAD", base_ + "/readyz");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");

  for (const char* method : {"GET", "OPTIONS"}) {
    const auto r = send(method, base_ + "/api/traces", {{"Host", host_port("evil.example")}});
    EXPECT_EQ(r.status, 403u) << method;
    EXPECT_EQ(r.body,
              "{\"error\":\"forbidden: Host is not a loopback name; set KESTRELFIN_API_TOKEN to "
              "serve other hosts\"}");
  }
  const auto ws = send("GET", base_ + "/ws",
                       {{"Host", host_port("evil.example")},
                        {"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 403u);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    EXPECT_EQ(send("GET", base_ + "/api/traces", {{"Host", host_port(host)}}).status, 200u) << host;
  }

  const auto cors = send("GET", base_ + "/api", {{"Origin", "https://any.example"}});
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin"), "*");
  const auto pre =
      send("OPTIONS", base_ + "/api/traces",
           {{"Origin", "https://any.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,POST,DELETE");
  // A body over the 16 MiB limit is refused as it arrives, before any route.
  platform::HttpRequest big;
  big.method = "POST";
  big.url = base_ + "/api/traces";
  big.body.assign(server::kRequestBodyLimitBytes + 1, ' ');
  auto refused = platform::http_request(big);
  ASSERT_TRUE(refused) << refused.error().chained();
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_NE(
      child_->stderr_text().find("warning: KESTRELFIN_CORS_ORIGINS='*' allows any browser "
                                 "origin; use an explicit origin list for shared deployments\n"),
      std::string::npos);
}

// Without a token, hosts are read as the browser reads them: a dotted quad
// with more labels after it is a name, so neither its Host nor its Origin
// is loopback; the numeric forms of 127.0.0.1 are.
TEST_F(ServeOverHttp, HostAndOriginAreReadAsTheBrowserReadsThem) {
  start();
  EXPECT_EQ(
      send("GET", base_ + "/api/traces", {{"Host", host_port("127.0.0.1.evil.example")}}).status,
      403u);
  EXPECT_EQ(send("GET", base_ + "/api/traces", {{"Host", host_port("127.1")}}).status, 200u);
  for (const char* origin : {"http://127.0.0.1.evil.example", "http://127.0.0.1.a",
                             "http://127.0.0.1:8080@evil.example"}) {
    const auto r = send("GET", base_ + "/api/traces", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200u) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt) << origin;
  }
  EXPECT_EQ(send("GET", base_ + "/api/traces", {{"Origin", "http://127.0.0.1."}})
                .header("Access-Control-Allow-Origin"),
            "http://127.0.0.1.");
}

TEST_F(ServeOverHttp, ReadRoutesAggregatesCompareAndMetrics) {
  start();
  EXPECT_EQ(send("GET", base_ + "/api/traces/abc").body, "{\"error\":\"Trace 'abc' not found\"}");
  EXPECT_EQ(send("GET", base_ + "/api/traces/a%20b").body, "{\"error\":\"Trace 'a b' not found\"}");
  EXPECT_EQ(send("GET", base_ + "/api/").status, 404u);

  const auto agent = send("GET", base_ + "/api/agents/alpha");
  EXPECT_EQ(agent.status, 200u);
  EXPECT_TRUE(
      agent.body.starts_with("{\"agent_name\":\"alpha\",\"trace_count\":2,\"avg_tas\":82.5,"))
      << agent.body;
  EXPECT_EQ(send("GET", base_ + "/api/agents/nobody").body,
            "{\"error\":\"Agent 'nobody' not found\"}");
  const auto agents = send("GET", base_ + "/api/agents");
  EXPECT_TRUE(agents.body.starts_with("[{\"agent_name\":\"beta\",")) << agents.body;
  const auto dash = send("GET", base_ + "/api/dashboard");
  EXPECT_TRUE(dash.body.starts_with("{\"total_traces\":3,\"total_agents\":2,\"avg_tas\":78.3,"))
      << dash.body;

  const auto cmp = send("GET", base_ + "/api/compare?a=t3&b=t2");
  EXPECT_TRUE(
      cmp.body.ends_with(",\"tas_diff\":15.0,\"tokens_saved_diff\":100,"
                         "\"verdict\":\"B improved by 15.0 TAS points\"}"))
      << cmp.body;
  const auto bad = send("GET", base_ + "/api/compare?a=x");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: missing field `b`");

  const auto metrics = send("GET", base_ + "/api/metrics");
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("\nkestrelfin_tokens_saved_total 500\n"), std::string::npos);

  const auto del = send("DELETE", base_ + "/api/traces/t1");
  EXPECT_EQ(del.status, 204u);
  EXPECT_NE(send("GET", base_ + "/api/metrics").body.find("\nkestrelfin_tokens_saved_total 100\n"),
            std::string::npos);
}

// A write waiting out another process's lock holds the writer's queue for up
// to the busy timeout; the reads, readiness among them, answer meanwhile
// from the readers.
TEST(ServeBinary, ReadsAnswerWhileAWriteWaitsForALock) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ChildProcess child(
      serve_options(dir.path(), {"--port", std::to_string(port), "--db", "store.db"}));
  wait_until_serving(child, base);
  EXPECT_EQ(send("GET", base + "/readyz").status, 200u);

  auto other = sqlite::Database::open(dir.file("store.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("BEGIN EXCLUSIVE"));
  std::atomic<unsigned> posted = 0;
  std::thread writer([&] {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/traces";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = test::otlp_chat_export_json({{"locked", 2}});
    req.timeouts.total = std::chrono::milliseconds(20000);
    auto reply = platform::http_request(req);
    posted = reply ? reply->status : 1;
  });
  std::this_thread::sleep_for(500ms);  // the write is waiting for the lock
  const auto ready = send("GET", base + "/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}");
  EXPECT_EQ(send("GET", base + "/api/dashboard").status, 200u);
  EXPECT_EQ(send("GET", base + "/api/traces").body, "[]");
  EXPECT_EQ(posted, 0u) << "the write cannot have been answered while the lock is held";
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  writer.join();
  EXPECT_EQ(posted, 200u);
  EXPECT_NE(send("GET", base + "/api/traces").body, "[]");
}

}  // namespace
}  // namespace kf
