// Running `kestrelfin serve` as a child process for the tests that speak to
// it over real sockets: its options with the server's variables cleared,
// waiting until it answers, and one request through the program's client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "support/child_process.h"

namespace kf::test {

inline constexpr const char* kServerVars[] = {"KESTRELFIN_API_TOKEN", "KESTRELFIN_TLS_TERMINATED",
                                              "KESTRELFIN_CORS_ORIGINS", "KESTRELFIN_DB_PATH",
                                              "KESTRELFIN_OTLP_SPOOL_DIR"};

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline ChildOptions serve_options(const std::string& cwd, std::vector<std::string> args,
                                  const EnvList& env = {}) {
  ChildOptions o;
  o.argv = {KF_KESTRELFIN_BINARY, "serve"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = cwd;
  for (const char* name : kServerVars) o.env.emplace_back(name, std::nullopt);
  for (const auto& e : env) o.env.push_back(e);
  return o;
}

inline platform::HttpReply send(const std::string& method, const std::string& url,
                                std::vector<platform::HttpHeader> headers = {}) {
  using namespace std::chrono_literals;
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.timeouts.connect = 2000ms;
  req.timeouts.total = 10000ms;
  auto reply = platform::http_request(req);
  EXPECT_TRUE(reply) << method << " " << url << ": " << reply.error().chained();
  return reply ? *reply : platform::HttpReply{};
}

// Waits for the banner and then for the listener to answer.
inline void wait_until_serving(ChildProcess& child, const std::string& base) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(child.wait_for_stdout_lines(9, 20s)) << child.stderr_text();
  platform::HttpRequest probe;
  probe.url = base + "/healthz";
  probe.timeouts.connect = 500ms;
  probe.timeouts.total = 2000ms;
  for (int i = 0; i < 100; ++i) {
    if (auto r = platform::http_request(probe); r && r->status == 200) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "server did not answer: " << child.stderr_text();
}

}  // namespace kf::test
