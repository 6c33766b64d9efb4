// The CORS layer of the service: which browser origins may read its replies
// (KESTRELFIN_CORS_ORIGINS, else loopback origins only), and the headers it
// adds. Allowed methods GET, POST, DELETE; allowed request headers
// content-type and authorization; no credentials, no cache age.
// Thread-safety: a rule is immutable once built; the functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace kf::server {

struct CorsRule {
  enum class Mode { any, list, loopback };
  Mode mode = Mode::loopback;
  // For `list`: the allowed origins, compared byte for byte.
  std::vector<std::string> origins;

  bool allows(std::string_view origin) const;
};

struct CorsSetup {
  CorsRule rule;
  // "warning: ..." lines for standard error, in order.
  std::vector<std::string> warnings;
};

// The rule for a value of KESTRELFIN_CORS_ORIGINS (none: unset). Exactly
// "*" allows any origin, with a warning. Otherwise the comma-separated,
// trimmed entries are the allowed origins: empty ones are skipped silently;
// one with a control character, or a "*" beside other entries, is skipped
// with "warning: ignoring invalid origin '{}' in KESTRELFIN_CORS_ORIGINS: {}".
// With no entry left, or no usable value, loopback origins are allowed.
CorsSetup cors_rule_from(const std::optional<std::string>& value);

// True when `origin` is printable ASCII (TAB allowed), parses as an absolute
// http or https URL, and its host is localhost, 127.x.x.x or [::1]; the
// port plays no part.
bool is_loopback_origin(std::string_view origin);

// The reply of the CORS layer to an OPTIONS request: 200, empty body, the
// allow headers when the Origin passes.
Response cors_preflight_response(const CorsRule& rule, const Request& request);

// Adds Access-Control-Allow-Origin (when the Origin passes) and Vary to a
// routed reply.
void add_cors_headers(const CorsRule& rule, const Request& request, Response& response);

}  // namespace kf::server
