// The hosts the URL reader yields (platform/web_url.h) through the three
// gates that judge them: the CORS loopback rule and the /ws Origin check on
// routed requests, and the export guard with a resolver of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/web_url.h"
#include "server/export_guard.h"
#include "server/router.h"
#include "server_test_util.h"

namespace kf::server {
namespace {

// A WebSocket handshake's headers with `origin`.
HeaderList handshake_headers(const std::string& origin) {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Origin", origin}};
}

// A Router without a token (the CORS rule is then loopback only), and a
// resolver over a fixed table that records every lookup.
class HostGatesTest : public ::testing::Test {
 protected:
  Response routed(Request req) { return test::handle(router_, std::move(req)); }

  bool cors_allows(const std::string& origin) {
    const Response r = routed(test::request("GET", "/api/traces", {{"Origin", origin}}));
    EXPECT_EQ(r.status, 200u);
    return test::header_or_none(r, "access-control-allow-origin") == origin;
  }

  // The handshake's status: 101 upgraded, 403 refused for its Origin.
  unsigned ws_status(const std::string& origin) {
    return routed(test::request("GET", "/ws", handshake_headers(origin))).status;
  }

  ExportResolver resolver() {
    return [this](const std::string& host,
                  std::uint16_t port) -> Result<std::vector<platform::SocketAddress>> {
      lookups_.push_back(host + ":" + std::to_string(port));
      const auto it = table_.find(host);
      if (it == table_.end()) return fail("Name or service not known");
      const bool v6 = it->second.find(':') != std::string::npos;
      return std::vector{*platform::parse_socket_address(
          (v6 ? "[" + it->second + "]" : it->second) + ":" + std::to_string(port))};
    };
  }

  TraceStore store_ = *TraceStore::open_in_memory().wait();
  const Router router_{test::app_state(store_), Router::Options{}};
  const std::map<std::string, std::string> table_ = {
      {"127.0.0.1.evil.example", "93.184.216.34"},
      {"10.1.2.3.example.test", "93.184.216.35"},
      {"public.test", "93.184.216.36"},
      {"public.example", "93.184.216.37"},
      {"evil.example", "93.184.216.38"},
      {"[::1]", "::1"},
  };
  std::vector<std::string> lookups_;
};

TEST_F(HostGatesTest, EveryFormThroughCorsTheWebSocketOriginAndTheExportGuard) {
  constexpr const char* kPrivate =
      "Refusing to export to a private, loopback, or link-local address (SSRF protection)";
  struct Case {
    const char* url;
    bool loopback;          // CORS allows it, and so does /ws
    const char* export_to;  // the judged address "host:port", or the refusal's opening
    const char* lookup;     // the one lookup made, nullptr: none
  };
  const Case cases[] = {
      {"http://127.0.0.1.evil.example", false, "93.184.216.34:80", "127.0.0.1.evil.example:80"},
      {"http://127.0.0.1.a", false, "Cannot resolve host '127.0.0.1.a'", "127.0.0.1.a:80"},
      // The browser reads this as the address 127.0.0.1 itself: a page here
      // was served by this machine's loopback, so it is one of ours.
      {"http://127.0.0.1.", true, kPrivate, nullptr},
      {"http://198.18.0.1.:18415/", false, "198.18.0.1:18415", nullptr},
      {"http://10.0.0.1.:18415/", false, kPrivate, nullptr},
      {"http://1.2.3.4.5/", false, "Invalid URL: invalid host", nullptr},
      {"http://10.1.2.3.example.test/", false, "93.184.216.35:80", "10.1.2.3.example.test:80"},
      {"http://a@public.test:1@127.0.0.1:2/", true, kPrivate, nullptr},
      {"http://a@127.0.0.1:1@public.test/", false, "93.184.216.36:80", "public.test:80"},
      {"http://127.0.0.1:8080@evil.example", false, "93.184.216.38:80", "evil.example:80"},
      {"http://127.0.0.1\\@evil.example/", true, kPrivate, nullptr},
      {"http://evil.example\\@127.0.0.1/", false, "93.184.216.38:80", "evil.example:80"},
      {"http:\\\\127.0.0.1:8080", true, kPrivate, nullptr},
      {"http://127.0.0.1%2eevil.example", false, "93.184.216.34:80", "127.0.0.1.evil.example:80"},
      // Sound ones.
      {"http://127.0.0.1:8080", true, kPrivate, nullptr},
      {"http://localhost", true, "Refusing to export to an internal host", nullptr},
      {"http://[::1]:3000", true, kPrivate, "[::1]:3000"},
      {"https://public.example", false, "93.184.216.37:443", "public.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cors_allows(c.url), c.loopback);
    EXPECT_EQ(ws_status(c.url), c.loopback ? 101u : 403u);

    lookups_.clear();
    const auto target = check_export_url(c.url, resolver());
    const std::string judged = target ? target->addresses.at(0).text() : target.error().message;
    EXPECT_TRUE(judged.starts_with(c.export_to)) << judged;
    EXPECT_EQ(lookups_, c.lookup ? std::vector<std::string>{c.lookup} : std::vector<std::string>{});
    if (!target) continue;
    // The client is pinned to exactly the host and port the guard judged,
    // and the URL it is given names that host and port alone.
    auto client = build_export_client(*target);
    ASSERT_TRUE(client) << client.error().message;
    const auto& url = client->settings().url;
    const std::string entry = client->settings().resolve.at(0);
    EXPECT_EQ(entry, target->host + ":" + std::to_string(target->addresses[0].port) + ":" +
                         target->addresses[0].host_text());
    auto reread = platform::parse_web_url(url);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->host, target->host);
    EXPECT_EQ(reread->effective_port(), target->addresses[0].port);
    EXPECT_EQ(url.find('\\'), std::string::npos) << url;
    EXPECT_LE(std::count(url.begin(), url.end(), '@'), 1) << url;
  }
}

// Same-origin handshakes compare the Origin's host and port with the Host
// header's, both read by the browser's rules.
TEST_F(HostGatesTest, WebSocketOwnOriginIsReadLikeTheHostHeader) {
  // With a token the Host guard is off; no origin is listed.
  const Router guarded{test::app_state(store_),
                       Router::Options{std::string("tok"), CorsRule{CorsRule::Mode::list, {}}}};
  struct Case {
    const char* host;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"app.example:8080", "http://app.example:8080", true},
      {"APP.example", "https://app.example", true},
      {"app.example", "http://app.example:80", true},
      {"app.example:443", "https://app.example", true},
      {"app.example:8080", "http://app.example:8081", false},
      {"app.example", "https://app.example:80", false},
      {"127.0.0.1.evil.example", "http://127.0.0.1", false},
      {"127.0.0.1", "http://127.0.0.1.evil.example", false},
      {"app.example", "ftp://app.example", false},
      {"app.example:x", "http://app.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.origin);
    Request req;
    req.method = "GET";
    req.target = "/ws";
    req.headers = handshake_headers(c.origin);
    req.headers.emplace_back("Host", c.host);
    req.headers.emplace_back("Authorization", "Bearer tok");
    EXPECT_EQ(test::handle(guarded, req).status, c.allowed ? 101u : 403u);
  }
}

}  // namespace
}  // namespace kf::server
