// Fuzz target of the connection layer: the input is what one client sends on
// a connection, run through the server's own HTTP session over an in-memory
// stream, once with all of it readable at once and once in reads of a few
// bytes. Whatever arrives, the session ends without throwing; every request
// it hands on is whole: a body within the limit, and a Transfer-Encoding
// only where it is chunked alone and no Content-Length is beside it; what
// it writes back is whole responses, one for each request handed on and at
// most one refusal, besides the 100 Continue of a request that awaits it;
// and both deliveries hand on the same requests up to where one of them
// stops. A request that awaits 100 Continue for the target "/refuse" is
// refused from its header alone.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/case_map.h"
#include "server/http_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using kf::server::Request;
using kf::server::Response;

struct SessionRun {
  std::vector<std::string> handled;  // method, target, body size and failure of each
  std::size_t upgraded = 0;
  std::string replies;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = kf::text::ascii_lower(c);
  return out;
}

// A handed-on request's framing: its Transfer-Encoding fields, without
// their blanks and commas, are the one coding chunked, and no
// Content-Length is beside them.
void check_framing(const Request& request) {
  std::string codings;
  bool has_length = false;
  bool has_codings = false;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    if (key == "content-length") has_length = true;
    if (key != "transfer-encoding") continue;
    has_codings = true;
    for (const char c : value) {
      if (c != ' ' && c != '\t' && c != ',') codings += kf::text::ascii_lower(c);
    }
  }
  if (has_codings && (has_length || codings != "chunked")) std::abort();
}

// Runs one session over `input`, `read_size` bytes a read (0: all at once).
SessionRun run_session(std::string_view input, std::size_t read_size) {
  asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  if (read_size != 0) server.read_size(read_size);
  server.append(input);
  server.close_remote();

  SessionRun run;
  kf::server::HttpRequestHandler handle = [&run](Request request) -> asio::awaitable<Response> {
    if (request.body.size() > kf::server::kRequestBodyLimitBytes) std::abort();
    if (request.body_failure == kf::server::BodyFailure::none) check_framing(request);
    run.handled.push_back(request.method + ' ' + request.target + ' ' +
                          std::to_string(request.body.size()) + ' ' +
                          std::to_string(static_cast<int>(request.body_failure)));
    Response reply = kf::server::text_response(200, std::to_string(request.body.size()));
    reply.upgrade_websocket = request.target == "/ws";
    co_return reply;
  };
  kf::server::HttpUpgradeHandler upgrade =
      [&run](kf::server::HttpRequestMessage) -> asio::awaitable<void> {
    ++run.upgraded;
    co_return;
  };
  kf::server::HttpHeadCheck check_head = [](const Request& head) -> std::optional<Response> {
    if (!head.body.empty()) std::abort();
    if (head.target != "/refuse") return std::nullopt;
    return kf::server::text_response(404, "refused");
  };
  bool ended = false;
  asio::co_spawn(io, kf::server::serve_http_connection(server, handle, upgrade, check_head),
                 [&ended](std::exception_ptr thrown) {
                   if (thrown) std::abort();
                   ended = true;
                 });
  io.run();
  if (!ended) std::abort();
  run.replies = std::string(client.str());
  return run;
}

// What a run wrote back: whole responses and nothing else, one for each
// request handed on and not upgraded, and at most one refusal after them.
void check_replies(const SessionRun& run) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(run.replies.size()), asio::buffer(run.replies)));
  std::size_t count = 0;
  while (buffer.size() != 0) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec || !parser.is_done()) std::abort();
    if (parser.get().result_int() / 100 != 1) ++count;
  }
  const std::size_t answered = run.handled.size() - run.upgraded;
  if (count != answered && count != answered + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const SessionRun whole = run_session(input, 0);
  check_replies(whole);
  // Beast checks a header in part by how its bytes came: in reads of a few
  // bytes its 8 KiB limit counts the request line, in one read it does not,
  // and a bad line in a header that never ends is refused only when it all
  // came at once. So one delivery may stop at a request the other hands on,
  // but until then both hand on the same requests.
  const SessionRun split = run_session(input, 1 + size % 7);
  check_replies(split);
  const std::size_t common = std::min(split.handled.size(), whole.handled.size());
  if (!std::equal(split.handled.begin(), split.handled.begin() + common, whole.handled.begin())) {
    std::abort();
  }
  return 0;
}
