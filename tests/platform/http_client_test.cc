// The HTTP client against a loopback stub: the request as sent, the reply
// of any status, the redirect rule for credential headers, refusals before
// sending, time-outs and pinned addresses; then URL parsing, masking and
// status texts.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http_status.h"
#include "support/http_stub.h"

namespace kf::platform {
namespace {

using test::HttpStub;
using test::StubReply;

const HttpTimeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

HttpPost post_to(const std::string& url, std::vector<HttpHeader> headers = {}) {
  HttpPost post;
  post.url = url;
  post.headers = std::move(headers);
  post.body = R"({"a":1})";
  post.timeouts = kQuick;
  return post;
}

TEST(HttpPost, SendsTheJsonRequestAndReturnsAnyStatusWithItsBody) {
  HttpStub stub;
  stub.set_reply("/in", StubReply(418, "short and stout"));
  auto reply = http_post(
      post_to(stub.base_url() + "/in?q=1", {{"X-One", "1"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().chained();
  EXPECT_EQ(reply->status, 418u);
  EXPECT_EQ(reply->body, "short and stout");

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/in?q=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header_count("Expect"), 0u);
  EXPECT_EQ(r.header("X-One"), "1");
  EXPECT_EQ(r.header("X-Empty"), "");
  EXPECT_EQ(r.header("X-Tab"), "a\tb");
}

TEST(HttpPost, RedirectsAreFollowedOnlyWhenAskedAndNeverWithCredentials) {
  HttpStub stub;
  StubReply moved{307, "moved"};
  moved.headers = {{"Location", stub.base_url() + "/elsewhere"}};
  stub.set_reply("/start", moved);
  stub.set_reply("/elsewhere", StubReply(200, "arrived"));
  struct Case {
    const char* name;
    bool follow;
    std::vector<HttpHeader> headers;
    unsigned status;
  } cases[] = {
      {"not asked", false, {}, 307},
      {"asked", true, {{"X-Other", "1"}}, 200},
      {"bearer", true, {{"Authorization", "Bearer k"}}, 307},
      {"api key in another case", true, {{"X-API-Key", "k"}}, 307},
      {"empty api key", true, {{"x-api-key", ""}}, 307},
  };
  for (const auto& c : cases) {
    HttpPost post = post_to(stub.base_url() + "/start", c.headers);
    post.follow_redirects = c.follow;
    const std::size_t before = stub.requests().size();
    auto reply = http_post(post);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().chained();
    EXPECT_EQ(reply->status, c.status) << c.name;
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), before + (c.status == 200 ? 2 : 1)) << c.name;
    EXPECT_EQ(requests.back().path, c.status == 200 ? "/elsewhere" : "/start") << c.name;
  }
}

TEST(HttpPost, FailuresBeforeAndDuringTheExchange) {
  HttpStub stub;
  // A value that would split the request is refused before anything is sent;
  // the message names the header, never its value.
  auto refused = http_post(post_to(stub.base_url(), {{"X-Key", "secret\r\nX-Injected: 1"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chained(), "invalid value of header X-Key");
  auto del = http_post(post_to(stub.base_url(), {{"X-Key", std::string("a\x7f")}}));
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().chained(), "invalid value of header X-Key");
  EXPECT_TRUE(stub.requests().empty());

  // A reply later than the total time-out.
  StubReply slow{200, "{}"};
  slow.delay = std::chrono::milliseconds(3000);
  stub.set_reply("/slow", slow);
  HttpPost post = post_to(stub.base_url() + "/slow");
  post.timeouts = {std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
  const auto start = std::chrono::steady_clock::now();
  auto late = http_post(post);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(late.has_value());
  EXPECT_FALSE(late.error().message().empty());

  // A closed port.
  std::string closed;
  {
    HttpStub gone;
    closed = gone.base_url();
  }
  auto unreachable = http_post(post_to(closed + "/x"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_FALSE(unreachable.error().message().empty());
}

TEST(HttpPost, PinnedAddressesReplaceTheResolver) {
  HttpStub stub;
  stub.set_reply("/pinned", StubReply(200, "here"));
  const std::string port = std::to_string(stub.port());
  // A reserved name the resolver never answers.
  HttpPost post = post_to("http://hook.invalid:" + port + "/pinned");
  post.resolve = {"hook.invalid:" + port + ":127.0.0.1"};
  auto reply = http_post(post);
  ASSERT_TRUE(reply.has_value()) << reply.error().chained();
  EXPECT_EQ(reply->body, "here");
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].header("Host"), "hook.invalid:" + port);
}

TEST(HttpUrl, SchemeAndHostOfAbsoluteHttpUrls) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: refused with `error`
    const char* host;
    const char* error;
  } cases[] = {
      {"https://api.example/v1", "https", "api.example", ""},
      {"HTTP://User:pw@Host.Example:8/x?q#f", "http", "Host.Example", ""},
      {"http://[::1]:9/", "http", "[::1]", ""},
      {"ftp://h/", nullptr, "", "URL scheme is not http or https"},
      {"127.0.0.1:80", nullptr, "", "invalid URL"},  // no scheme, nothing guessed
      {"http://", nullptr, "", "invalid URL"},
      {"", nullptr, "", "invalid URL"},
  };
  for (const auto& c : cases) {
    auto parts = parse_http_url(c.url);
    if (c.scheme == nullptr) {
      ASSERT_FALSE(parts.has_value()) << c.url;
      EXPECT_EQ(parts.error().chained(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << c.url << ": " << parts.error().chained();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
  }
}

TEST(HttpUrl, RedactionMasksUserInfoQueryAndFragment) {
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {
      {"https://user:pw@hook.example/x?token=abc#frag", "https://***@hook.example/x?***#***"},
      {"http://h/p", "http://h/p"},
      {"HTTP://Host.Example:8080/V1", "HTTP://Host.Example:8080/V1"},
      {"http://h?x=1", "http://h?***"},
      {"http://h/a#b?c", "http://h/a#***"},
      {"http://h/a#", "http://h/a#***"},
      {"http://a@b@h:8/", "http://***@h:8/"},
      {"https://u:p%40ss@[::1]:8443/v1?api_key=sk-1", "https://***@[::1]:8443/v1?***"},
      {"https://api.example/v1?api_key=sk-live-123", "https://api.example/v1?***"},
      // A raw "/", "?" or "#" in a password ends the authority early: such a
      // text is no URL, and only its scheme is shown.
      {"https://user:pa/ss@api.example/v1", "https://***"},
      {"https://user:pa?ss@api.example/v1", "https://***"},
      {"https://user:pa#ss@api.example/v1", "https://***"},
      {"https://user:12/ss@api.example/v1", "https://***"},
      {"http://h:8x/", "http://***"},
      {"http://h/a@b", "http://***"},
      {"not a url at all", "***"},
      {"127.0.0.1:8080/v1?key=1", "127.0.0.1:8080/v1?***"},
      {"user:pw@api.example/v1", "***@api.example/v1"},
      {"1https://x y", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.expected) << c.in;
}

TEST(HttpUrl, WebhookRedactionMasksThePathToo) {
  constexpr auto kPath = UrlSecrets::credentials_and_path;
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {
      {"https://hooks.slack.com/services/T000/B000/XXXXSECRET", "https://hooks.slack.com/***"},
      {"https://discord.com/api/webhooks/123/tok?wait=true", "https://discord.com/***?***"},
      {"https://u:p@hooks.example/", "https://***@hooks.example/***"},
      {"https://hooks.example", "https://hooks.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in, kPath), c.expected) << c.in;
}

TEST(StatusText, StandardPhrasesFromOurTable) {
  struct Case {
    unsigned code;
    const char* expected;
  } cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace kf::platform
