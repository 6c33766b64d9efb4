// Fuzz target of what a /ws handshake and a bounded knowledge-base listing
// read from a client, through the router behind the token "tok". The input's
// first line is a query for GET /api/kb; each further line is one
// Sec-WebSocket-Protocol header of a /ws handshake, except a line starting
// "A:", which is its Authorization value. Whatever arrives, nothing crashes;
// the handshake is upgraded only when the header or an offered protocol
// carries the token; a reply that names a protocol names "kestrelfin" alone
// and only when it was offered; the listing answers 200 with "[]" and the
// count 0, or 400.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"
#include "server/ws.h"
#include "store/trace_store.h"

namespace {

namespace asio = boost::asio;
using kf::server::Request;
using kf::server::Response;

const kf::server::Router& router() {
  static const kf::server::Router r(
      kf::server::AppState{*kf::TraceStore::open_in_memory().wait(),
                           std::make_shared<const std::string>("spool"),
                           kf::server::EventSender::create(),
                           nullptr,
                           {}},
      kf::server::Router::Options{std::string("tok"), kf::server::CorsRule{}});
  return r;
}

Response handle(Request request) {
  asio::io_context io;
  Response out;
  asio::co_spawn(io, router().handle(std::move(request)),
                 [&out](std::exception_ptr thrown, Response r) {
                   if (thrown) std::abort();
                   out = std::move(r);
                 });
  io.run();
  return out;
}

Request base_request(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers.emplace_back("Host", "localhost:8080");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);

  const Response listing = handle(base_request("/api/kb?" + std::string(query)));
  if (listing.status != 401) std::abort();  // no token given
  Request kb = base_request("/api/kb?" + std::string(query));
  kb.headers.emplace_back("Authorization", "Bearer tok");
  const Response page = handle(std::move(kb));
  if (page.status == 200) {
    const auto count = page.header("x-total-count");
    if (page.body_view() != "[]" || (count && *count != "0")) std::abort();
  } else if (page.status != 400) {
    std::abort();
  }

  Request ws = base_request("/ws");
  ws.headers.emplace_back("Connection", "Upgrade");
  ws.headers.emplace_back("Upgrade", "websocket");
  ws.headers.emplace_back("Sec-WebSocket-Version", "13");
  ws.headers.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  std::optional<bool> header_token;  // whether the first Authorization carries the token
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("A:")) {
      ws.headers.emplace_back("Authorization", std::string(line.substr(2)));
      if (!header_token) header_token = line.substr(2) == "Bearer tok";
    } else {
      ws.headers.emplace_back("Sec-WebSocket-Protocol", std::string(line));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  bool offered_protocol = false;
  for (std::string_view p : kf::server::offered_ws_protocols(ws)) {
    if (p.empty() || p.find(',') != std::string_view::npos || p.front() == ' ' || p.back() == ' ') {
      std::abort();
    }
    offered_protocol = offered_protocol || p == kf::server::kWsProtocol;
  }
  const auto token = kf::server::ws_bearer_protocol_token(ws);
  const bool may_open = header_token.value_or(false) || (token && *token == "tok");
  const Response reply = handle(ws);
  if (reply.status != (may_open ? 101u : 401u)) std::abort();
  const auto selected = reply.header("sec-websocket-protocol");
  if (selected && *selected != kf::server::kWsProtocol) std::abort();
  if (selected.has_value() != (may_open && offered_protocol)) std::abort();
  return 0;
}
