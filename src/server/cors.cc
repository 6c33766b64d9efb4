/*
 * Turns the configured origin setting into a rule, tests a request's Origin header against that
 * rule and writes the response headers that follow from it. The preflight reply and the routed
 * reply both take their decision from allow_origin_value, so under one rule the same origin gets
 * the same answer in both. A refused origin still gets an ordinary reply; it only lacks the allow
 * headers, and the browser then withholds the content from the page.
 */
#include "server/cors.h"

#include <fmt/format.h>

#include "core/text/unicode.h"
#include "platform/web_url.h"

namespace kf::server {
namespace {

constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would
// be negative and count as below 0x20.
bool has_header_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// The Access-Control-Allow-Origin value for the request, or none.
std::optional<std::string> allow_origin_value(const CorsRule& rule, const Request& request) {
  const auto origin = request.header("origin");
  if (!origin || !rule.allows(*origin)) return std::nullopt;
  if (rule.mode == CorsRule::Mode::any) return std::string("*");
  // The header can name just one origin, so a listed or loopback origin is echoed back instead of
  // the whole list.
  return std::string(*origin);
}

}  // namespace

bool CorsRule::allows(std::string_view origin) const {
  switch (mode) {
    case Mode::any:
      return true;
    case Mode::list:
      for (const auto& o : origins) {
        if (o == origin) return true;
      }
      return false;
    case Mode::loopback:
      return is_loopback_origin(origin);
  }
  return false;
}

CorsSetup cors_rule_from(const std::optional<std::string>& value) {
  CorsSetup setup;
  // Text that is not valid UTF-8 is treated like an unset variable: the loopback default stays and
  // no warning is added.
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return setup;
  if (*value == "*") {
    setup.rule.mode = CorsRule::Mode::any;
    setup.warnings.push_back(
        "warning: KESTRELFIN_CORS_ORIGINS='*' allows any browser origin; use an explicit origin "
        "list for shared deployments");
    return setup;
  }
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = text::trim_white_space(
        rest.substr(0, comma == std::string_view::npos ? rest.size() : comma));
    if (!piece.empty()) {
      const char* reason = nullptr;
      if (has_header_control_byte(piece)) {
        reason = "failed to parse header value";
      } else if (piece == "*") {
        reason = "a wildcard must stand alone";
      }
      if (reason != nullptr) {
        setup.warnings.push_back(fmt::format(
            "warning: ignoring invalid origin '{}' in KESTRELFIN_CORS_ORIGINS: {}", piece, reason));
      } else {
        setup.rule.origins.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!setup.rule.origins.empty()) setup.rule.mode = CorsRule::Mode::list;
  return setup;
}

bool is_loopback_origin(std::string_view origin) {
  std::string cleaned;
  for (unsigned char c : origin) {
    if (c == '\t') continue;  // the URL reader drops tabs
    if (c < 0x20 || c > 0x7e) return false;
    cleaned.push_back(static_cast<char>(c));
  }
  std::string_view view = cleaned;
  while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
  while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
  // Spaces inside the text are still there at this point; only those at the ends were trimmed.
  auto url = platform::parse_web_url(view);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  return platform::is_loopback_web_host(*url);
}

Response cors_preflight_response(const CorsRule& rule, const Request& request) {
  Response r = empty_response(200);
  if (auto allow = allow_origin_value(rule, request)) {
    r.headers.emplace_back("access-control-allow-origin", std::move(*allow));
    r.headers.emplace_back("access-control-allow-methods", "GET,POST,DELETE");
    r.headers.emplace_back("access-control-allow-headers", "content-type,authorization");
  }
  r.headers.emplace_back("vary", std::string(kCorsVary));
  return r;
}

void add_cors_headers(const CorsRule& rule, const Request& request, Response& response) {
  if (auto allow = allow_origin_value(rule, request)) {
    response.set_header("access-control-allow-origin", std::move(*allow));
  }
  // Added even when the origin was refused, since a cache must keep replies for different origins
  // apart. Appending leaves a Vary header set by the route in place.
  response.headers.emplace_back("vary", std::string(kCorsVary));
}

}  // namespace kf::server
