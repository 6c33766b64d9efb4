// The server's own request and response values: what the connection layer
// reads off the socket and writes back, and all the router sees. Keeping
// them free of the HTTP library lets the router run in tests without a
// socket. Header names compare without ASCII case.
// Thread-safety: plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case ignored), or none.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// `s` without the blanks (spaces and tabs) HTTP allows around a header
// value's parts.
std::string_view trim_http_blanks(std::string_view s);

// Why the connection layer could not read a request's body in full. It hands
// such a request on only where the route answers the failure itself (the
// OTLP receiver); everywhere else it refuses the request on its own.
enum class BodyFailure { none, too_large, read_failed };

struct Request {
  std::string method;  // as sent: "GET", "HEAD", ...
  // The request target as sent: origin form ("/api/traces?x=1") or absolute
  // form ("http://host/api").
  std::string target;
  HeaderList headers;
  std::string body;
  BodyFailure body_failure = BodyFailure::none;
  // The HTTP version of a request read from a connection, as major * 10 +
  // minor (11 for HTTP/1.1); none for one made in the process.
  std::optional<unsigned> http_version{};

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The path of the target without its query ("/" for an empty one).
  std::string_view path() const;
  // The query after '?', without it; empty when there is none.
  std::string_view query() const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // A body shared with whoever keeps it (the store's kept listings), sent
  // without a copy; when set, `body` is empty.
  std::shared_ptr<const std::string> shared_body;
  // Set by the route of a WebSocket handshake that it accepts: the connection
  // layer then upgrades the connection instead of writing this response.
  bool upgrade_websocket = false;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  void set_header(std::string name, std::string value);
  // The body, whichever member holds it.
  std::string_view body_view() const { return shared_body ? *shared_body : body; }
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// A response with `status`, the content type and the body.
Response make_response(unsigned status, std::string_view content_type, std::string body);
// status 200 with a JSON body.
Response json_ok(std::string body);
// The same with a shared body.
Response json_ok(std::shared_ptr<const std::string> body);
// A response without a body or content type (204, 404, ...).
Response empty_response(unsigned status);
// {"error": message} with `status`, application/json.
Response json_error(unsigned status, std::string_view message);
// A plain-text refusal (the request readers' replies).
Response text_response(unsigned status, std::string body);

}  // namespace kf::server
