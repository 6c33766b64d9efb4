// A tiny blocking HTTP/1.1 server for tests of HTTP clients, on 127.0.0.1
// unless another IPv4 address is given.
//
// It listens on an ephemeral (or a given) port and serves one connection at a time on a
// background thread, answering each request with the canned reply set for
// its path (404 with an empty body for other paths) and closing the
// connection. Every request is recorded: method, path (with any query),
// headers in arrival order and body. A reply can carry any status, any body
// (a malformed one included) and a delay before it is sent, to run a client
// into its time-out. The status line always carries the reason phrase
// "Stub Reason", so a client that shows a standard phrase proves it took it
// from its own table.
// Thread-safety: all members may be called from the test thread while the
// server thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kf::test {

struct StubRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // The value of the first header named `name` (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // The number of headers named `name` (compared without case).
  std::size_t header_count(std::string_view name) const;
};

struct StubReply {
  StubReply() = default;
  StubReply(unsigned code, std::string text) : status(code), body(std::move(text)) {}

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::chrono::milliseconds delay{0};                        // waited before the reply is sent
};

class HttpStub {
 public:
  // Binds the IPv4 address `bind_address` on `port` (0: an ephemeral one)
  // and starts serving; aborts the test program when no socket can be had.
  explicit HttpStub(std::string bind_address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://{bind address}:{port}".
  std::string base_url() const;

  // The reply to requests for exactly `path` (without the query).
  void set_reply(const std::string& path, StubReply reply);
  // A reply to one request for `path`: queued replies answer in the order
  // queued, each once, before the reply set with set_reply.
  void queue_reply(const std::string& path, StubReply reply);

  // Well-formed replies of the three LLM calls: one choice and one text
  // block saying "stub reply", and one two-element embedding.
  void set_llm_defaults();

  // The requests received so far, in order.
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  std::string bind_address_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::string, StubReply> replies_;
  std::map<std::string, std::deque<StubReply>> queued_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace kf::test
