// The URL reader split as the browser splits http(s) URLs, and the hosts it
// yields through the three gates that judge them: the CORS loopback rule
// and the /ws Origin check on routed requests, and the export guard with a
// resolver of our own.
#include "server/web_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server/export_guard.h"
#include "server/router.h"
#include "server_test_util.h"

namespace kf::server {
namespace {

TEST(WebUrlTest, SplitsAndWritesBackAsTheBrowserDoes) {
  struct Case {
    std::string text;
    const char* href;  // or the error's message
    const char* host;  // nullptr: the text is refused
    int port;          // -1: none written
  };
  const Case cases[] = {
      // Only the last "@" ends the user-info; the ones before it, and a
      // second ":", are escaped when it is written back.
      {"http://a@public.test:1@127.0.0.1:2/", "http://a%40public.test:1@127.0.0.1:2/", "127.0.0.1", 2},
      {"http://u:p:q@h.example/", "http://u:p%3Aq@h.example/", "h.example", -1},
      {"http://@h.example/", "http://h.example/", "h.example", -1},
      {"http://:pw@h.example/", "http://:pw@h.example/", "h.example", -1},
      {"http://user:@h.example/", "http://user@h.example/", "h.example", -1},
      {"http://a b\"<@h.example/", "http://a%20b%22%3C@h.example/", "h.example", -1},
      // "\" is "/"; any run of either after the scheme is skipped.
      {"http://127.0.0.1\\@evil.example/", "http://127.0.0.1/@evil.example/", "127.0.0.1", -1},
      {"http:\\\\h.example\\a\\b", "http://h.example/a/b", "h.example", -1},
      {"https:h.example", "https://h.example/", "h.example", -1},
      {"http:///h.example//x", "http://h.example//x", "h.example", -1},
      {"http://h.example?q#f", "http://h.example/?q#f", "h.example", -1},
      {"http://h.example#a?b#c", "http://h.example/#a?b#c", "h.example", -1},
      // A dotted quad in front of more labels is a name; a final empty label
      // is dropped from an address.
      {"http://127.0.0.1.evil.example", "http://127.0.0.1.evil.example/", "127.0.0.1.evil.example", -1},
      {"http://127.0.0.1.a/x", "http://127.0.0.1.a/x", "127.0.0.1.a", -1},
      {"http://127.0.0.1.", "http://127.0.0.1/", "127.0.0.1", -1},
      {"http://198.18.0.1.:18415/", "http://198.18.0.1:18415/", "198.18.0.1", 18415},
      {"http://127.0.0.1%2eevil.example/", "http://127.0.0.1.evil.example/", "127.0.0.1.evil.example", -1},
      {"http://1.2.3.4.5/", "invalid host", nullptr, -1},
      {"http://1.2.3.256/", "invalid host", nullptr, -1},
      // Ports: the default one is not written back, an empty one is none.
      {"http://h.example:80/", "http://h.example/", "h.example", 80},
      {"http://h.example:080", "http://h.example/", "h.example", 80},
      {"wss://h.example:443/s", "wss://h.example/s", "h.example", 443},
      {"ws://h.example:443/s", "ws://h.example:443/s", "h.example", 443},
      {"http://h.example:/", "http://h.example/", "h.example", -1},
      {"http://h.example:65536/", "invalid URL: port out of range", nullptr, -1},
      {"http://h.example:99999999999999999999/", "invalid URL: port out of range", nullptr, -1},
      {"http://h.example:8o/", "invalid URL: invalid port", nullptr, -1},
      {"http://h.example:1:2/", "invalid URL: invalid port", nullptr, -1},
      {"http://[::1]:3000", "http://[::1]:3000/", "::1", 3000},
      {"http://[0:0::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "::ffff:7f00:1", -1},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "1:0:0:2::3", -1},
      {"http://[::1]x/", "invalid host", nullptr, -1},
      {"http://[::1/", "invalid host", nullptr, -1},
      {std::string("http://[::1\0x]/", 15), "invalid host", nullptr, -1},
      // Nothing is a host when the authority is empty.
      {"http://", "invalid URL: empty host", nullptr, -1},
      {"http://user@/x", "invalid URL: empty host", nullptr, -1},
      {"http://:80/", "invalid URL: empty host", nullptr, -1},
      {"http://?x", "invalid URL: empty host", nullptr, -1},
      {"//h.example/", "invalid URL: missing scheme", nullptr, -1},
      {"not a url", "invalid URL: missing scheme", nullptr, -1},
      // Ends trimmed, tabs and line breaks dropped anywhere.
      {" \x01http://h.exa\tmple:8\n0/p\r \x1f", "http://h.example/p", "h.example", 80},
      // Path, query and fragment each escaped with their own set; a "%"
      // already there stays; dot segments resolved, %2e included.
      {"http://h.example/a b/%2e/x/../c^`{}?q 'x\"#f `<>",
       "http://h.example/a%20b/c%5E%60%7B%7D?q%20%27x%22#f%20%60%3C%3E", "h.example", -1},
      {"http://h.example/%41/./x/%2E%2e/y/..", "http://h.example/%41/", "h.example", -1},
      {"http://h.example/caf\xC3\xA9?\xC3\xA9#\xC3\xA9",
       "http://h.example/caf%C3%A9?%C3%A9#%C3%A9", "h.example", -1},
      {"HTTP://B\xC3\x9C" "CHER.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(url) << url->href;
      EXPECT_EQ(url.error().message(), c.href);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href, c.href);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? int{*url->port} : -1, c.port);
    // The written-back URL reads as itself.
    auto again = parse_web_url(url->href);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->href, url->href);
    EXPECT_EQ(again->host, url->host);
  }

  // Other schemes keep their scheme, host and port and get no href.
  auto ftp = parse_web_url("FTP://files.example:21/x");
  ASSERT_TRUE(ftp) << ftp.error().message();
  EXPECT_EQ(ftp->scheme, "ftp");
  EXPECT_EQ(ftp->host, "files.example");
  EXPECT_EQ(ftp->effective_port(), 21);
  EXPECT_EQ(ftp->href, "");
}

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
      {"127.0.0.1.evil.example", "93.184.216.34"}, {"10.1.2.3.example.test", "93.184.216.35"},
      {"public.test", "93.184.216.36"},           {"public.example", "93.184.216.37"},
      {"evil.example", "93.184.216.38"},          {"[::1]", "::1"},
  };
  std::vector<std::string> lookups_;
};

TEST_F(HostGatesTest, EveryFormThroughCorsTheWebSocketOriginAndTheExportGuard) {
  constexpr const char* kPrivate =
      "Refusing to export to a private, loopback, or link-local address (SSRF protection)";
  struct Case {
    const char* url;
    bool loopback;       // CORS allows it, and so does /ws
    const char* export_to;  // the judged address "host:port", or the refusal's opening
    const char* lookup;  // the one lookup made, nullptr: none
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
    const std::string judged =
        target ? target->addresses.at(0).text() : target.error().message;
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
    auto reread = parse_web_url(url);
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
