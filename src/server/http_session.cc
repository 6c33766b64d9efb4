#include "server/http_session.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/otlp/receiver.h"

namespace kf::server {
namespace {

// Whether the header's Transfer-Encoding leaves the body without a length
// this server can read: one is sent, and its fields together are not the
// single coding chunked as a well-formed list. Beast takes a list as chunked
// when chunked is its last token even with text after it ("chunked x"),
// and hands other codings on undecoded ("gzip, chunked").
bool body_length_unknown(const HttpRequestParser& parser) {
  const auto [first, last] = parser.get().equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  std::size_t codings = 0;
  bool chunked = false;
  for (auto field = first; field != last; ++field) {
    const http::opt_token_list list{field->value()};
    if (!http::validate_list(list)) return true;
    for (const auto coding : list) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings != 1 || !chunked || !parser.chunked();
}

// The value of the first Authorization field of the header at the start of
// `raw` as sent: leading blanks dropped, trailing ones kept. None when there
// is no such field or the header does not end in `raw`.
std::optional<std::string_view> raw_authorization(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t at = raw.find("\r\n");
  constexpr std::string_view kName = "authorization:";
  while (at < end) {
    at += 2;
    const std::size_t line_end = raw.find("\r\n", at);
    const std::string_view line = raw.substr(at, line_end - at);
    if (line.size() >= kName.size() && beast::iequals(line.substr(0, kName.size()), kName)) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
    at = line_end;
  }
  return std::nullopt;
}

// The Authorization value as sent, when the parser dropped blanks from its
// end; empty otherwise.
std::string authorization_blanks(std::string_view raw) {
  const auto value = raw_authorization(raw);
  if (!value || value->empty() || (value->back() != ' ' && value->back() != '\t')) return {};
  return std::string(*value);
}

// `as_sent` in place of the first Authorization value of `request`.
void restore_authorization(Request& request, std::string_view as_sent) {
  if (as_sent.empty()) return;
  for (auto& [name, value] : request.headers) {
    if (beast::iequals(name, "authorization")) {
      value = std::string(as_sent);
      return;
    }
  }
}

// The router's request of a message's method, target and fields, the
// Authorization value as the client sent it.
Request request_line_and_fields(const HttpRequestMessage& in,
                                std::string_view authorization_as_sent) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  out.http_version = in.version();
  for (const auto& field : in) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  restore_authorization(out, authorization_as_sent);
  return out;
}

}  // namespace

Request to_request(HttpRequestMessage& in, std::string_view authorization_as_sent) {
  Request out = request_line_and_fields(in, authorization_as_sent);
  out.body = std::move(in.body());
  return out;
}

http::response<http::string_body> to_beast_response(Response&& in, unsigned version,
                                                    bool keep_alive) {
  http::response<http::string_body> out(static_cast<http::status>(in.status), version);
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  const auto status_class = http::to_status_class(out.result());
  if (status_class == http::status_class::informational ||
      out.result() == http::status::no_content || out.result() == http::status::not_modified) {
    // These carry no body, and so no Content-Length (RFC 9110 §8.6).
    out.body().clear();
    out.erase(http::field::content_length);
  } else if (!(out.body().empty() && out.find(http::field::content_length) != out.end())) {
    // A reply to HEAD keeps the length that GET would send (the router sets
    // it); any other reply's length is its body's.
    out.prepare_payload();
  }
  return out;
}

http::response<http::span_body<const char>> to_beast_shared_response(Response&& in,
                                                                     const std::string& body,
                                                                     unsigned version,
                                                                     bool keep_alive) {
  http::response<http::span_body<const char>> out(static_cast<http::status>(in.status), version);
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = beast::span<const char>(body.data(), body.size());
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

bool is_otlp_target(std::string_view target) {
  Request probe;
  probe.target = std::string(target);
  return probe.path() == kOtlpTracesPath;
}

bool awaits_continue(const HttpRequestParser& parser) {
  if (!parser.is_header_done() || parser.is_done()) return false;
  const auto& header = parser.get();
  if (header.version() < 11) return false;
  const auto expect = header.find(http::field::expect);
  return expect != header.end() && beast::iequals(expect->value(), "100-continue");
}

Request request_head(const HttpRequestParser& parser, std::string_view authorization_as_sent) {
  return request_line_and_fields(parser.get(), authorization_as_sent);
}

beast::error_code put_request_bytes(HttpRequestParser& parser, beast::flat_buffer& buffer,
                                    std::string* authorization_as_sent) {
  // Eager: the body is parsed in the same call as the header it follows.
  parser.eager(true);
  beast::error_code ec;
  try {
    while (buffer.size() != 0 && !parser.is_done()) {
      const bool had_header = parser.is_header_done();
      // Beast parses a header only once it is whole in the buffer.
      const std::string_view raw(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t used = parser.put(buffer.data(), ec);
      // Beast itself refuses a Content-Length beside a Transfer-Encoding of
      // chunked; the framing is checked once, as soon as the header is in.
      if (!had_header && parser.is_header_done()) {
        if (body_length_unknown(parser)) {
          buffer.consume(used);
          return http::error::bad_transfer_encoding;
        }
        if (authorization_as_sent) *authorization_as_sent = authorization_blanks(raw);
      }
      buffer.consume(used);
      if (ec) return ec;
      if (used == 0) break;
    }
  } catch (const std::length_error&) {
    // A field or trailer whose name or value the fields cannot hold.
    return http::error::header_limit;
  } catch (const std::exception&) {
    return http::error::bad_alloc;
  }
  if (!parser.is_done()) return http::error::need_more;
  return {};
}

beast::error_code finish_request_at_eof(HttpRequestParser& parser) {
  if (!parser.got_some()) return http::error::end_of_stream;
  beast::error_code ec;
  try {
    parser.put_eof(ec);
  } catch (const std::exception&) {
    return http::error::partial_message;
  }
  return ec;
}

std::optional<Response> read_refusal(const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return text_response(431, "Request header fields too large");
  }
  if (ec == http::error::bad_transfer_encoding) {
    return text_response(400,
                         "Invalid request framing: Transfer-Encoding must be chunked alone, "
                         "without Content-Length");
  }
  // The socket's and the timer's faults, and a client that left mid-request.
  if (&ec.category() != &beast::error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::short_read) {
    return std::nullopt;
  }
  return text_response(400, "Failed to parse the request: " + ec.message());
}

}  // namespace kf::server
