/*
 * A small HTTP/1.1 server that gives tests canned replies and records the requests it receives.
 * One background thread accepts connections and handles them one after another: it reads a single
 * request, picks a reply by path, sends it and closes the connection. Replies and recorded
 * requests are shared with the test thread under one mutex. The destructor raises the stop flag,
 * wakes a delayed reply and joins the thread before closing the listening socket.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace kf::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
    // would end the test program. send may take just part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t StubRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers)
    if (iequals(h.first, name)) ++n;
  return n;
}

HttpStub::HttpStub(std::string bind_address, std::uint16_t port)
    : bind_address_(std::move(bind_address)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    std::perror("http stub socket");
    std::abort();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "http stub: not an IPv4 address: %s\n", bind_address_.c_str());
    std::abort();
  }
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // The socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns. With port 0 the kernel chooses, and getsockname tells which port it was.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("http stub bind");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  {
    // Setting the flag under the mutex keeps a delayed reply from missing the wake-up between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

std::string HttpStub::base_url() const {
  return "http://" + bind_address_ + ":" + std::to_string(port_);
}

void HttpStub::set_reply(const std::string& path, StubReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

// Queued replies are used up in order, one per request, and take precedence over the one from
// set_reply.
void HttpStub::queue_reply(const std::string& path, StubReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

void HttpStub::set_llm_defaults() {
  set_reply("/chat/completions",
            {200, R"({"choices":[{"message":{"role":"assistant","content":"stub reply"}}]})"});
  set_reply("/messages", {200, R"({"content":[{"type":"text","text":"stub reply"}]})"});
  set_reply("/embeddings", {200, R"({"data":[{"embedding":[1.0,0.0]}]})"});
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice the stop flag when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that sends nothing for two seconds is dropped, so it cannot hold up the single
    // thread.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void HttpStub::handle(int fd) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  bool continued = false;
  std::size_t content_length = 0;
  StubRequest req;
  for (;;) {
    if (head_end == std::string::npos) {
      // The head may arrive in several pieces, so the whole buffer is searched again after each
      // read until the blank line is found.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // Request line and headers.
        std::string_view head(data.data(), head_end);
        std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        req.method = std::string(line.substr(0, sp1));
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the six characters
        // "/a?x=1".
        req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        while (eol != std::string_view::npos) {
          const std::size_t start = eol + 2;
          eol = head.find("\r\n", start);
          std::string_view h =
              head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
          const std::size_t colon = h.find(':');
          if (colon == std::string_view::npos) continue;
          req.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
        }
        if (auto cl = req.header("Content-Length"))
          std::from_chars(cl->data(), cl->data() + cl->size(), content_length);
        // A client that sent this header may hold its body back until it gets the interim answer.
        if (auto ex = req.header("Expect"); ex && iequals(*ex, "100-continue") && !continued) {
          continued = true;
          send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes and a body of 10 are complete at
    // 74. Without a Content-Length the body counts as empty.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;  // closed or silent: nothing to answer
    data.append(buf, static_cast<std::size_t>(n));
  }
  req.body = data.substr(head_end + 4, content_length);

  StubReply reply;
  // Stays in force when the path has neither a queued nor a fixed reply.
  reply.status = 404;
  {
    std::unique_lock lock(mutex_);
    // The query is cut off for the lookup alone; the recorded request keeps it.
    const std::string path = req.path.substr(0, req.path.find('?'));
    if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
      reply = std::move(queue->second.front());
      queue->second.pop_front();
    } else if (auto it = replies_.find(path); it != replies_.end()) {
      // Copied rather than moved, so the same reply serves later requests too.
      reply = it->second;
    }
    // Recording comes before the delay and the sending, so a client that has its answer can
    // already find the request in requests().
    requests_.push_back(std::move(req));
    if (reply.delay.count() > 0) {
      // The wait releases the mutex, so the test can read requests or change replies meanwhile,
      // and it ends early on shutdown.
      stop_cv_.wait_for(lock, reply.delay, [this] { return stop_.load(); });
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub Reason\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  send_all(fd, out);
}

}  // namespace kf::test
