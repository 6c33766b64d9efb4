// Hostile requests to `kestrelfin serve` on a loopback port, sent as raw
// bytes over a socket: framing the server must refuse (a Transfer-Encoding
// that does not end with chunked, or one beside a Content-Length), fields,
// trailers and request lines too large, bad chunk sizes, a client that
// leaves mid-body, and pipelined requests. Each case answers its statuses in
// order and then closes the connection or keeps it, and after each the same
// process still answers /healthz; a DELETE smuggled in a body never runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/case_map.h"
#include "serve_child.h"
#include "server_test_util.h"
#include "store/trace_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

using namespace std::chrono_literals;

struct HostileCase {
  const char* name;
  std::string bytes;
  std::vector<unsigned> statuses;   // the replies, in order
  bool closed;                      // the server ends the connection after them
  bool client_half_closes = false;  // the client ends its sending side after the bytes
};

struct RawOutcome {
  std::vector<unsigned> statuses;
  bool closed = false;
  std::string text;  // every byte received
};

// The statuses of the whole responses at the start of `in` (every reply of
// the server carries a Content-Length).
std::vector<unsigned> whole_reply_statuses(const std::string& in) {
  std::vector<unsigned> out;
  std::size_t at = 0;
  for (;;) {
    const auto head_end = in.find("\r\n\r\n", at);
    if (head_end == std::string::npos || in.compare(at, 9, "HTTP/1.1 ") != 0) return out;
    std::string head = in.substr(at, head_end - at);
    for (char& c : head) c = text::ascii_lower(c);
    const auto length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) return out;
    const std::size_t body_at = head_end + 4;
    const std::size_t length = std::stoul(head.substr(length_at + 17));
    if (in.size() < body_at + length) return out;
    out.push_back(static_cast<unsigned>(std::stoul(in.substr(at + 9, 3))));
    at = body_at + length;
  }
}

// Sends `bytes` on a new connection and reads what comes back: until the
// server closes, or until `expected` replies are in and nothing more comes
// for a moment, or at most 5 s.
RawOutcome exchange_raw(unsigned port, const std::string& bytes, bool half_close,
                        std::size_t expected) {
  RawOutcome out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server may refuse and stop reading before all is sent.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);

  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const bool all_in = whole_reply_statuses(received).size() >= expected;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(all_in ? std::min(left, 300ms).count() : left.count())) <= 0) {
      break;
    }
    char chunk[16 * 1024];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  out.statuses = whole_reply_statuses(received);
  out.text = std::move(received);
  return out;
}

// "<start> HTTP/1.1" with a loopback Host, `fields` (each ending in CRLF),
// the blank line and `body`.
std::string raw_request(const std::string& start, const std::string& fields,
                        const std::string& body = "") {
  return start + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

std::string chunked_post(const std::string& chunks) {
  return raw_request("POST /healthz", "Transfer-Encoding: chunked\r\n", chunks);
}

// A body that is a request of its own: run as one, it deletes trace t1.
const std::string kSmuggledDelete = raw_request("DELETE /api/traces/t1", "");

std::string smuggling_post(const std::string& fields) {
  return raw_request("POST /api/traces", fields, kSmuggledDelete);
}

// An empty chunked body, then the DELETE.
std::string chunks_then_delete(const std::string& fields) {
  return raw_request("POST /api/traces", fields, "0\r\n\r\n" + kSmuggledDelete);
}

std::vector<HostileCase> hostile_cases() {
  const std::string big(70000, 'a');
  std::string many_trailers;
  for (int i = 0; i < 40; ++i) {
    many_trailers += "T" + std::to_string(i) + ": " + std::string(2000, 'b') + "\r\n";
  }
  const std::string length = std::to_string(kSmuggledDelete.size());
  return {
      {"trailer field of 64 KiB",
       chunked_post("0\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n"),
       {431},
       true},
      {"trailer field of 70000 bytes",
       chunked_post("1\r\nz\r\n0\r\nX: " + big + "\r\n\r\n"),
       {431},
       true},
      {"trailer part of 80 KB in small fields",
       chunked_post("0\r\n" + many_trailers + "\r\n"),
       {431},
       true},
      {"header field of 70000 bytes",
       raw_request("GET /healthz", "X: " + big + "\r\n"),
       {431},
       true},
      {"request line of 70000 bytes", raw_request("GET /" + big, ""), {431}, true},
      {"chunk size not hex", chunked_post("zz\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk size past 64 bits",
       chunked_post("1FFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"),
       {400},
       true},
      {"negative chunk size", chunked_post("-5\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk size over the body limit", chunked_post("FFFFFFFF\r\nabc"), {413}, true},
      {"Content-Length, then chunked",
       smuggling_post("Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n"),
       {400},
       true},
      {"chunked, then Content-Length",
       smuggling_post("Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n"),
       {400},
       true},
      {"identity, then Content-Length",
       smuggling_post("Transfer-Encoding: identity\r\nContent-Length: 0\r\n"),
       {400},
       true},
      {"Transfer-Encoding chunked, identity",
       smuggling_post("Transfer-Encoding: chunked, identity\r\n"),
       {400},
       true},
      {"Transfer-Encoding identity",
       smuggling_post("Transfer-Encoding: identity\r\n"),
       {400},
       true},
      {"Transfer-Encoding gzip", smuggling_post("Transfer-Encoding: gzip\r\n"), {400}, true},
      {"Transfer-Encoding xchunked",
       smuggling_post("Transfer-Encoding: xchunked\r\n"),
       {400},
       true},
      {"Transfer-Encoding chunked twice",
       smuggling_post("Transfer-Encoding: chunked, chunked\r\n"),
       {400},
       true},
      // Read as chunked, these bodies end at once and the DELETE runs.
      {"Transfer-Encoding chunked with a word after it",
       chunks_then_delete("Transfer-Encoding: chunked x\r\n"),
       {400},
       true},
      {"Transfer-Encoding gzip, chunked",
       chunks_then_delete("Transfer-Encoding: gzip, chunked\r\n"),
       {400},
       true},
      {"client leaves mid-body",
       raw_request("POST /api/traces", "Content-Length: 100\r\n", "abc"),
       {},
       true,
       true},
      {"client leaves mid-chunk", chunked_post("10\r\nabc"), {}, true, true},
      {"two good requests pipelined",
       raw_request("GET /healthz", "") + raw_request("GET /nowhere", ""),
       {200, 404},
       false},
      // RFC 9112, 3.2: one Host, no more and no fewer; an absolute-form
      // target's authority is the host, whatever Host says. The DELETEs
      // never run.
      {"two Host fields",
       "DELETE /api/traces/t1 HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       {400},
       false},
      {"an HTTP/1.1 request without a Host field",
       "DELETE /api/traces/t1 HTTP/1.1\r\n\r\n",
       {400},
       false},
      {"absolute-form target of another host",
       raw_request("DELETE http://evil.example/api/traces/t1", ""),
       {403},
       false},
      {"chunked with a trailer, then a close",
       chunked_post("3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n") +
           raw_request("GET /readyz", "Connection: close\r\n"),
       {405, 200},
       true},
  };
}

TEST(HttpHostile, EachRequestEndsItsConnectionOnly) {
  test::TempDir dir;
  {
    auto store = TraceStore::open(dir.file("store.db")).wait();
    ASSERT_TRUE(store);
    test::save_row(*store, "t1", "alpha", 80.0);
  }
  ASSERT_TRUE(wait_for_store_threads(10s));
  const unsigned port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::ChildProcess child(
      test::serve_options(dir.path(), {"--port", std::to_string(port), "--db", "store.db"}));
  test::wait_until_serving(child, base);

  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    const RawOutcome got = exchange_raw(port, c.bytes, c.client_half_closes, c.statuses.size());
    EXPECT_EQ(got.statuses, c.statuses);
    EXPECT_EQ(got.closed, c.closed);
    EXPECT_EQ(test::send("GET", base + "/healthz").status, 200u);
    ASSERT_EQ(child.wait_exit(0ms), std::nullopt) << child.stderr_text();
  }
  EXPECT_EQ(test::send("GET", base + "/api/traces/t1").status, 200u);
}

// A loopback connection to `port`.
int connect_loopback(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What arrives on `fd` until `text` holds `marker`, the peer closes, or 10 s.
std::string read_until(int fd, std::string text, std::string_view marker) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (text.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// A client that holds its body back (Expect: 100-continue) is told to send
// it, or refused at once from its header alone.
TEST(HttpHostile, ExpectContinueComesBeforeTheBody) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::ChildProcess child(
      test::serve_options(dir.path(), {"--port", std::to_string(port), "--db", ":mem:"}));
  test::wait_until_serving(child, base);
  const std::string body = "{\"resourceSpans\":[]}";
  const std::string fields =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nExpect: 100-continue\r\n";

  const int fd = connect_loopback(port);
  const std::string head = raw_request("POST /v1/traces", fields);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string interim = read_until(fd, "", "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  const std::string reply = read_until(fd, "", "{}");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  // The connection goes on: a second request that awaits nothing.
  const std::string next = raw_request("GET /healthz", "Connection: close\r\n");
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  EXPECT_TRUE(read_until(fd, "", "\"ok\"").starts_with("HTTP/1.1 200 "));
  close(fd);

  const struct {
    const char* name;
    std::string head;
    const char* starts;
  } refused[] = {
      {"no route", raw_request("POST /nowhere", fields), "HTTP/1.1 404 "},
      {"foreign host", "POST /v1/traces HTTP/1.1\r\nHost: evil.example\r\n" + fields + "\r\n",
       "HTTP/1.1 403 "},
      {"over the limit",
       raw_request("POST /v1/traces",
                   "Content-Type: application/json\r\nContent-Length: 16777217\r\n"
                   "Expect: 100-continue\r\n"),
       "HTTP/1.1 413 "},
      {"a type the receiver does not read",
       raw_request("POST /v1/traces",
                   "Content-Type: text/plain\r\nContent-Length: 10\r\n"
                   "Expect: 100-continue\r\n"),
       "HTTP/1.1 415 "},
      {"an audit that is not JSON",
       raw_request("POST /api/audit", "Content-Length: 10\r\nExpect: 100-continue\r\n"),
       "HTTP/1.1 415 "},
  };
  for (const auto& c : refused) {
    const int refused_fd = connect_loopback(port);
    ASSERT_EQ(::send(refused_fd, c.head.data(), c.head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.head.size()));
    const std::string got = read_until(refused_fd, "", "\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.starts)) << c.name << ": " << got;
    close(refused_fd);
  }
}

// The bearer check sees the Authorization value as sent: the blanks after
// the token, which the parser of the fields would drop, refuse it.
TEST(HttpHostile, ATokenFollowedByABlankIsRefused) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::ChildProcess child(test::serve_options(dir.path(),
                                               {"--port", std::to_string(port), "--db", ":mem:"},
                                               {{"KESTRELFIN_API_TOKEN", "tok"}}));
  test::wait_until_serving(child, base);
  const struct {
    const char* field;
    unsigned status;
  } cases[] = {
      {"Authorization: Bearer tok\r\n", 200},     {"Authorization:   Bearer tok\r\n", 200},
      {"Authorization: Bearer tok \r\n", 401},    {"Authorization: Bearer tok\t\r\n", 401},
      {"authorization: Bearer tok \t \r\n", 401}, {"Authorization: Bearer  tok\r\n", 401},
  };
  for (const auto& c : cases) {
    const RawOutcome got = exchange_raw(
        port, raw_request("GET /api/traces", std::string(c.field) + "Connection: close\r\n"), false,
        1);
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << c.field;
  }
}

// Replies without a body: HEAD carries the length GET would send, and 204
// carries no length at all (RFC 9110 §9.3.2, §8.6).
TEST(HttpHostile, BodilessRepliesCarryTheRightLength) {
  test::TempDir dir;
  const unsigned port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::ChildProcess child(
      test::serve_options(dir.path(), {"--port", std::to_string(port), "--db", ":mem:"}));
  test::wait_until_serving(child, base);
  const std::string get_body = test::send("GET", base + "/healthz").body;

  const RawOutcome head =
      exchange_raw(port, raw_request("HEAD /healthz", "Connection: close\r\n"), false, 0);
  EXPECT_NE(head.text.find("Content-Length: " + std::to_string(get_body.size()) + "\r\n"),
            std::string::npos)
      << head.text;
  EXPECT_TRUE(head.text.ends_with("\r\n\r\n")) << "no body follows: " << head.text;

  const RawOutcome deleted =
      exchange_raw(port, raw_request("DELETE /api/traces/none", "Connection: close\r\n"), false, 1);
  EXPECT_TRUE(deleted.text.starts_with("HTTP/1.1 204 ")) << deleted.text;
  EXPECT_EQ(deleted.text.find("Content-Length"), std::string::npos) << deleted.text;
}

}  // namespace
}  // namespace kf
