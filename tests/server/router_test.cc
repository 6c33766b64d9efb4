// The router's outer layers in process: the Host guard, the bearer check,
// CORS answers and headers, route matching (404, 405, HEAD) and the
// percent-decoding of path segments.
#include "server/router.h"

#include <gtest/gtest.h>

#include "server/cors.h"
#include "server_test_util.h"

namespace kf::server {
namespace {

using test::handle;
using test::header_or_none;
using test::request;

// Sends hand-made requests through a Router in process and compares status, headers and body.
// Together the cases fix the order of the layers: the number of Host fields is checked first, then
// the Host guard or, when a token is set, the bearer check, and routes are matched after these.
// OPTIONS is answered without a token but does not get past the guard. The fixture gives each test
// its own in-memory store, shared with the routers it makes. The last two tests leave the router
// out and call the origin check and the parser of the CORS setting directly.
constexpr const char* kUnauthorizedBody =
    "{\"error\":\"unauthorized: this server requires `Authorization: Bearer <token>` "
    "(KESTRELFIN_API_TOKEN)\"}";
constexpr const char* kForbiddenBody =
    "{\"error\":\"forbidden: Host is not a loopback name; set KESTRELFIN_API_TOKEN to serve "
    "other hosts\"}";

class RouterTest : public ::testing::Test {
 protected:
  // The token decides which protection applies: nullopt turns on the Host guard and asks for no
  // Authorization, a value turns the guard off and the bearer check on. The default rule admits
  // loopback origins.
  Router make(std::optional<std::string> token, CorsRule cors = {}) {
    return Router(test::app_state(store_), Router::Options{std::move(token), std::move(cors)});
  }
  // Rows saved here are visible to a router that was made earlier, which the path segment test
  // relies on.
  TraceStore store_ = *TraceStore::open_in_memory().wait();
};

TEST_F(RouterTest, BearerTokenRefusalsShareOneReply) {
  const Router router = make("s3cret");
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
  };
  // The header value must equal "Bearer s3cret" byte for byte: the scheme's case, the single blank
  // and the token's length and case all count. Each refusal gives the same status, headers and
  // body, so the reply does not tell which part was wrong.
  const Case refused[] = {
      {"missing header", std::nullopt},
      {"lower-case scheme", "bearer s3cret"},
      {"two blanks", "Bearer  s3cret"},
      {"trailing blank", "Bearer s3cret "},
      {"scheme alone", "Bearer "},
      {"shorter token", "Bearer s3cre"},
      {"longer token", "Bearer s3crets"},
      {"wrong token", "Bearer s3creT"},
      {"non-printable byte", "Bearer s3cret\x01"},
      {"other scheme", "Basic s3cret"},
  };
  for (const auto& c : refused) {
    HeaderList headers;
    // Left out entirely for nullopt, so that a missing header is tested and not an empty one.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const Response r = handle(router, request("GET", "/api/traces", headers));
    EXPECT_EQ(r.status, 401u) << c.name;
    EXPECT_EQ(header_or_none(r, "www-authenticate"), "Bearer") << c.name;
    EXPECT_EQ(header_or_none(r, "content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, kUnauthorizedBody) << c.name;
  }
  // The field name is in lower case here, since header names match without regard to case, unlike
  // the scheme in the value.
  const Response ok =
      handle(router, request("GET", "/api/traces", {{"authorization", "Bearer s3cret"}}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "[]");
}

TEST_F(RouterTest, WithATokenProbesStayPublicAndUnknownPathsNeedTheToken) {
  const Router router = make("tok");
  EXPECT_EQ(handle(router, request("GET", "/healthz")).status, 200u);
  EXPECT_EQ(handle(router, request("GET", "/readyz")).status, 200u);
  // A path without a route gives 401 and not 404, because the token is checked before routes are
  // matched; with the token the same path gives 404 below.
  EXPECT_EQ(handle(router, request("GET", "/nowhere")).status, 401u);
  EXPECT_EQ(handle(router, request("GET", "/ws")).status, 401u);
  const Response found =
      handle(router, request("GET", "/nowhere", {{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(found.status, 404u);
  EXPECT_EQ(found.body, "");
  // OPTIONS is answered by the CORS layer, token or not.
  EXPECT_EQ(handle(router, request("OPTIONS", "/api/traces")).status, 200u);
}

TEST_F(RouterTest, HostGuardRefusesNonLoopbackHostsWithoutAToken) {
  const Router open = make(std::nullopt);
  struct Case {
    std::optional<std::string> host;
    unsigned status;
  };
  const Case cases[] = {
      {"evil.example:8080", 403},
      {"evil.example", 403},
      {std::nullopt, 403},
      {"localhost.evil:80", 403},
      {"127.0.0.1.nip.io", 403},
      {"[::2]:80", 403},
      {"localhost:8080", 200},
      {"LOCALHOST", 200},
      {"app.localhost:3000", 200},
      {"127.0.0.1:8080", 200},
      {"127.9.9.9", 200},
      {"[::1]:8080", 200},
      // Read as the browser reads a URL's host and port: a dotted quad with
      // more labels after it is a name, the numeric forms are addresses.
      {"127.0.0.1.evil.example", 403},
      {"127.0.0.1.a:80", 403},
      {"1.2.3.4.5", 403},
      {"localhost:abc", 403},
      {"localhost:99999", 403},
      {"a@localhost", 403},
      {"localhost/x", 403},
      {"[::1]x", 403},
      {"::1", 403},
      {"127.1", 200},
      {"0x7f.1:80", 200},
      {"127.0.0.1.:8080", 200},
      {"[::1]:1", 200},
      {"localhost:", 200},
      {"App.LocalHost", 200},
  };
  for (const auto& c : cases) {
    // OPTIONS is tried as well, because the guard must come before the CORS layer, which would
    // otherwise answer 200.
    for (const char* method : {"GET", "OPTIONS"}) {
      // Built by hand and not with request(), which adds a Host field of its own. The HTTP version
      // stays at its default, for which a missing Host reaches the guard and gives 403 rather than
      // 400.
      Request req;
      req.method = method;
      req.target = "/healthz";
      if (c.host) req.headers.emplace_back("Host", *c.host);
      const Response r = handle(open, req);
      EXPECT_EQ(r.status, c.status) << c.host.value_or("(no Host)") << " " << method;
      if (c.status == 403) {
        EXPECT_EQ(r.body, kForbiddenBody);
        EXPECT_EQ(header_or_none(r, "content-type"), "application/json");
      }
    }
  }
  // The WebSocket handshake meets the guard before any route.
  Request ws;
  ws.method = "GET";
  ws.target = "/ws";
  ws.headers = {{"Host", "evil.example:8080"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  EXPECT_EQ(handle(open, ws).status, 403u);

  // An absolute-form target names the host the guard checks, whatever the
  // Host field says (RFC 9112, 3.2.2).
  const struct {
    const char* target;
    const char* host;
    unsigned status;
  } absolute[] = {
      {"http://evil.example/healthz", "localhost:8080", 403},
      {"http://127.0.0.1:8080/healthz", "evil.example", 200},
      {"http://localhost/healthz", nullptr, 200},
      {"http://127.0.0.1@evil.example/healthz", "localhost", 403},
      {"nonsense", "localhost", 403},
  };
  for (const auto& c : absolute) {
    Request req;
    req.method = "GET";
    req.target = c.target;
    if (c.host) req.headers.emplace_back("Host", c.host);
    EXPECT_EQ(handle(open, req).status, c.status) << c.target;
  }

  // Two Host fields are refused, with a token too, and on the receiver's
  // path in the collector's form.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("tok")}) {
    const Router router = make(token);
    for (const char* target : {"/healthz", "/v1/traces"}) {
      // request() already supplies a Host, which makes this the second one; both name loopback, so
      // the count alone causes the refusal.
      Request two = request("GET", target, {{"host", "localhost:8080"}});
      const Response r = handle(router, two);
      EXPECT_EQ(r.status, 400u) << target;
      // The receiver's path reports errors as a JSON object with code and message, other paths as
      // plain text.
      const std::string expected = target == std::string_view("/healthz")
                                       ? "Bad Request: more than one Host header field"
                                       : "{\"code\":3,\"message\":\"Bad Request: more than one "
                                         "Host header field\"}";
      EXPECT_EQ(r.body, expected) << target;
    }
  }

  // An HTTP/1.1 request without a Host field is refused the same way, with
  // a token too; HTTP/1.0 needs none, and the guard decides it as before.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("tok")}) {
    const Router router = make(token);
    for (const char* target : {"/healthz", "/v1/traces"}) {
      for (const unsigned version : {11u, 10u}) {
        Request none;
        none.method = "GET";
        none.target = target;
        none.http_version = version;
        const Response r = handle(router, none);
        const bool otlp = target == std::string_view("/v1/traces");
        if (version == 10) {
          // Under HTTP/1.0 the missing field must not give 400. Without a token the guard then
          // refuses with 403; with one, the status is left to the later layers and not fixed here.
          EXPECT_NE(r.status, 400u) << target;
          if (!token) {
            EXPECT_EQ(r.status, 403u) << target;
          }
          continue;
        }
        EXPECT_EQ(r.status, 400u) << target;
        EXPECT_EQ(r.body, otlp ? "{\"code\":3,\"message\":\"Bad Request: no Host header field\"}"
                               : "Bad Request: no Host header field")
            << target;
      }
    }
  }

  // With a token the guard is off.
  const Router guarded = make("tok");
  // The same foreign host that was refused above is served once the bearer token matches.
  Request remote;
  remote.method = "GET";
  remote.target = "/api/traces";
  remote.headers = {{"Host", "evil.example:8080"}, {"Authorization", "Bearer tok"}};
  EXPECT_EQ(handle(guarded, remote).status, 200u);
}

TEST_F(RouterTest, MatchingMethodsHeadAndTrailingSlashes) {
  const Router router = make(std::nullopt);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // 405 means the path exists for another method, 404 that no route has this path. A trailing
  // slash makes a different path, while a query string or an absolute-form prefix is taken off
  // before matching. Deleting a kb entry that was never saved still gives 204. /app/x.js belongs
  // to a route but /apps does not, so a shared prefix is not enough.
  const Case cases[] = {
      {"GET", "/api", 200},
      {"GET", "/api/", 404},
      {"POST", "/api/traces", 405},
      {"PUT", "/api/traces/x", 405},
      {"GET", "/api/traces/", 404},
      {"GET", "/api/nothing", 404},
      {"DELETE", "/api/kb/x", 204},
      {"GET", "/api/traces?x=1", 200},
      {"GET", "http://localhost:8080/api/traces", 200},
      {"POST", "/healthz", 405},
      {"GET", "/", 200},
      {"POST", "/", 405},
      {"GET", "/api/audit", 405},
      {"GET", "/api/import", 405},
      {"POST", "/ws", 405},
      {"DELETE", "/app/x.js", 405},
      {"GET", "/apps", 404},
  };
  for (const auto& c : cases) {
    const Response r = handle(router, request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  // A 405 names the methods of its path.
  const struct {
    const char* method;
    const char* target;
    const char* allow;
  } allowed[] = {
      {"POST", "/api/traces", "GET, HEAD"}, {"PUT", "/api/traces/x", "GET, HEAD, DELETE"},
      {"GET", "/api/audit", "POST"},        {"GET", "/v1/traces", "POST"},
      {"DELETE", "/app/x.js", "GET, HEAD"}, {"POST", "/healthz", "GET, HEAD"},
  };
  for (const auto& c : allowed) {
    EXPECT_EQ(header_or_none(handle(router, request(c.method, c.target)), "allow"), c.allow)
        << c.method << " " << c.target;
  }
  // Other OTLP signals are named as not taken, in JSON.
  for (const char* signal : {"/v1/metrics", "/v1/logs"}) {
    // The answer is JSON even though the request declares protobuf.
    const Response r =
        handle(router, request("POST", signal, {{"Content-Type", "application/x-protobuf"}}));
    EXPECT_EQ(r.status, 404u) << signal;
    EXPECT_EQ(header_or_none(r, "content-type"), "application/json") << signal;
    EXPECT_EQ(r.body,
              "{\"code\":12,\"message\":\"this receiver takes OTLP traces only (POST "
              "/v1/traces); metrics and logs are not accepted\"}")
        << signal;
  }

  // HEAD runs as GET would and keeps the status and headers, but the body is dropped.
  const Response head = handle(router, request("HEAD", "/healthz"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header_or_none(head, "content-type"), "application/json");
}

// What a request that awaits 100 Continue is told from its header alone.
TEST_F(RouterTest, RefusalsBeforeTheBodyAreThoseTheRequestWouldGet) {
  const Router open = make(std::nullopt);
  const Router guarded = make("tok");
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> pb{"Content-Type", "application/x-protobuf"};
  // refusal_before_body sees the head alone. An empty status means it must not refuse, so the
  // server may go on and read the body.
  const struct {
    const char* name;
    const Router* router;
    Request head;
    std::optional<unsigned> status;  // none: the body is read
  } cases[] = {
      {"receiver", &open, request("POST", "/v1/traces", {pb}), std::nullopt},
      {"receiver, gzip", &open, request("POST", "/v1/traces", {json, {"Content-Encoding", "GZIP"}}),
       std::nullopt},
      {"audit", &open, request("POST", "/api/audit", {json}), std::nullopt},
      {"no route", &open, request("POST", "/nowhere"), 404},
      {"wrong method", &open, request("POST", "/api/traces"), 405},
      {"foreign host", &open, {"POST", "/v1/traces", {{"Host", "evil.example"}, json}, {}}, 403},
      {"no token", &guarded, request("POST", "/v1/traces", {json}), 401},
      {"token", &guarded, request("POST", "/v1/traces", {json, {"Authorization", "Bearer tok"}}),
       std::nullopt},
      {"preflight", &open, request("OPTIONS", "/nowhere"), std::nullopt},
      // What the route reads no body of, told from the header.
      {"receiver, no type", &open, request("POST", "/v1/traces"), 415},
      {"receiver, text", &open, request("POST", "/v1/traces", {{"Content-Type", "text/plain"}}),
       415},
      {"receiver, deflate", &open,
       request("POST", "/v1/traces", {pb, {"Content-Encoding", "deflate"}}), 415},
      {"audit, text", &open, request("POST", "/api/audit", {{"Content-Type", "text/plain"}}), 415},
      {"import, no type", &open, request("POST", "/api/import"), 415},
      {"export, no type", &open, request("POST", "/api/export/webhook"), 415},
      {"no token, no type", &guarded, request("POST", "/api/audit"), 401},
  };
  for (const auto& c : cases) {
    const std::optional<Response> refused = c.router->refusal_before_body(c.head);
    // Must stop on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(refused.has_value(), c.status.has_value()) << c.name;
    if (!refused) continue;
    EXPECT_EQ(refused->status, *c.status) << c.name;
    // The same reply the whole request gets.
    const Response whole = handle(*c.router, c.head);
    EXPECT_EQ(refused->status, whole.status) << c.name;
    EXPECT_EQ(refused->body, whole.body) << c.name;
  }
}

TEST_F(RouterTest, PathSegmentsAreDecodedAfterSplitting) {
  const Router router = make(std::nullopt);
  // The id holds a slash, so it can be reached only if %2F stays inside one segment while the path
  // is split. Decoding first would turn a%2Fb into two segments, which match no route, as the
  // unescaped request shows.
  test::save_row(store_, "a/b", "agent", std::nullopt);
  EXPECT_EQ(handle(router, request("GET", "/api/traces/a%2Fb")).status, 200u);
  EXPECT_EQ(handle(router, request("GET", "/api/traces/a%2fb")).status, 200u);
  EXPECT_EQ(handle(router, request("GET", "/api/traces/a/b")).status, 404u);
  // The id is repeated in its decoded form, with a blank for %20.
  EXPECT_EQ(handle(router, request("GET", "/api/traces/a%20b")).body,
            "{\"error\":\"Trace 'a b' not found\"}");
  // %FF decodes to a byte that is not valid UTF-8, so the request is refused as plain text before
  // any lookup.
  const Response bad = handle(router, request("GET", "/api/traces/%FF"));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(header_or_none(bad, "content-type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, CorsHeadersFollowTheOriginRule) {
  const Router loopback = make(std::nullopt);
  const Response pre = handle(loopback, request("OPTIONS", "/api/traces",
                                                {{"Origin", "http://localhost:5173"},
                                                 {"Access-Control-Request-Method", "DELETE"}}));
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(header_or_none(pre, "access-control-allow-origin"), "http://localhost:5173");
  // A fixed list and not the methods of the path: /api/traces itself allows just GET and HEAD.
  EXPECT_EQ(header_or_none(pre, "access-control-allow-methods"), "GET,POST,DELETE");
  EXPECT_EQ(header_or_none(pre, "access-control-allow-headers"), "content-type,authorization");

  // A foreign origin is not an error for the server. Without the allow header the browser keeps
  // the answer from the page. header_or_none gives "(none)" for an absent header.
  const Response foreign =
      handle(loopback, request("GET", "/api", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(foreign.status, 200u);  // served, without the allow header
  EXPECT_EQ(header_or_none(foreign, "access-control-allow-origin"), "(none)");

  CorsRule any;
  any.mode = CorsRule::Mode::any;
  // With mode any the answer is a star, not the caller's origin repeated.
  const Response star =
      handle(make(std::nullopt, any), request("GET", "/api", {{"Origin", "https://x.example"}}));
  EXPECT_EQ(header_or_none(star, "access-control-allow-origin"), "*");
}

TEST(LoopbackOrigin, BrowserRules) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"http://127.1", true},
      {"http://0x7f.0.0.1", true},
      {"http://2130706433", true},
      {"HTTP://localhost", true},
      {"http://localhost\t:3000", true},
      {"http://evil.example", false},
      {"file://localhost", false},
      {"ftp://localhost", false},
      {"null", false},
      {"http://localhost.evil", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://", false},
      {"http://127.0.0.1\x01", false},
      {"http://l\xC3\xB6"
       "calhost",
       false},
      {"http://256.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
}

TEST(CorsOriginsSetting, EntriesAndWarnings) {
  // An unset variable is nullopt, kept apart from an empty value, though both lead to the loopback
  // rule.
  struct Case {
    std::optional<std::string> value;
    CorsRule::Mode mode;
    std::vector<std::string> origins;
    std::vector<std::string> warnings;
  };
  const std::string any_warning =
      "warning: KESTRELFIN_CORS_ORIGINS='*' allows any browser origin; use an explicit origin "
      "list for shared deployments";
  // Entries are split at commas, trimmed, and skipped when blank, so ",," leaves nothing and falls
  // back to loopback. A star counts only as the whole value; inside a list it is dropped with a
  // warning and the other entries stay. A control byte costs just its own entry, while a value
  // that is not UTF-8 is ignored as a whole, without a warning.
  const Case cases[] = {
      {std::nullopt, CorsRule::Mode::loopback, {}, {}},
      {"", CorsRule::Mode::loopback, {}, {}},
      {",,", CorsRule::Mode::loopback, {}, {}},
      {"*", CorsRule::Mode::any, {}, {any_warning}},
      {"https://a.example, ,https://b.example ",
       CorsRule::Mode::list,
       {"https://a.example", "https://b.example"},
       {}},
      {"https://a.example,*",
       CorsRule::Mode::list,
       {"https://a.example"},
       {"warning: ignoring invalid origin '*' in KESTRELFIN_CORS_ORIGINS: a wildcard must stand "
        "alone"}},
      {"https://a\x01"
       ".example,https://b.example",
       CorsRule::Mode::list,
       {"https://b.example"},
       {"warning: ignoring invalid origin 'https://a\x01"
        ".example' in KESTRELFIN_CORS_ORIGINS: "
        "failed to parse header value"}},
      {"https://a\x80"
       ".example",
       CorsRule::Mode::loopback,
       {},
       {}},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    const CorsSetup s = cors_rule_from(c.value);
    const std::string name = c.value.value_or("(unset)");
    EXPECT_EQ(s.rule.mode, c.mode) << name;
    EXPECT_EQ(s.rule.origins, c.origins) << name;
    EXPECT_EQ(s.warnings, c.warnings) << name;
  }
  const CorsSetup list = cors_rule_from("https://App.example");
  EXPECT_TRUE(list.rule.allows("https://App.example"));
  EXPECT_FALSE(list.rule.allows("https://app.example"));
  EXPECT_FALSE(list.rule.allows("http://localhost"));
}

}  // namespace
}  // namespace kf::server
