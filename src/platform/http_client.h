// The program's one HTTP client: a blocking JSON POST and a plain request of
// any method over libcurl, the scheme and host of an http(s) URL, and URLs as
// messages show them (the one masking function, redact_url).
//
// Every post builds its own client and drops it afterwards; nothing is
// retried. Credentials: while an Authorization or x-api-key header is set no
// redirect is followed, whatever the request asks, so a key reaches only the
// URL it was meant for. Header values never appear in a message.
// Thread-safety: the functions share nothing but libcurl's one-time global
// set-up and may run on any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kf::platform {

// Time-outs of one exchange: to connect, and for the whole exchange.
struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};
};

struct HttpHeader {
  std::string name;
  std::string value;  // empty: the header is sent with an empty value
};

struct HttpPost {
  std::string url;
  // Sent after "Content-Type: application/json", in order.
  std::vector<HttpHeader> headers;
  std::string body;
  HttpTimeouts timeouts;
  // Follow up to ten http(s) redirects; never while a credential header is set.
  bool follow_redirects = false;
  // Addresses pinned for host names, each "host:port:address[,address...]":
  // the client connects there instead of asking the resolver.
  std::vector<std::string> resolve;
  // Connect directly, whatever HTTP_PROXY, HTTPS_PROXY or ALL_PROXY say: a
  // proxy resolves the host again itself, past the pinned addresses.
  bool no_proxy = false;
  // Read the reply's body and drop it (the reply's body stays empty): for a
  // receiver the caller does not trust, which could otherwise fill memory.
  bool discard_body = false;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
  // The reply's header fields in arrival order (filled by http_request).
  std::vector<HttpHeader> headers;

  // The value of the first header named `name` (ASCII case ignored), or
  // none.
  std::optional<std::string> header(std::string_view name) const;
};

// POSTs `post.body` as JSON. A reply of any status is a success; a request
// that cannot be built or sent fails with "invalid value of header {name}"
// (a control character other than the tab, which would split the request),
// "could not create an HTTP client", "could not build the request headers"
// or the HTTP client's own message.
Result<HttpReply> http_post(const HttpPost& post);

// One request of any method, sent as given: no header is added but the
// Host that the URL implies (a "Host" header among `headers` replaces it),
// and no redirect is followed. HEAD asks for no body.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty
  HttpTimeouts timeouts;
};

// Sends `request`; a reply of any status is a success, with its headers.
// Fails as http_post does.
Result<HttpReply> http_request(const HttpRequest& request);

struct HttpUrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address keeps its brackets
};

// The scheme and host of an absolute http or https URL; nothing is guessed,
// since a URL without a scheme would otherwise go out as plain http. Fails
// with "invalid URL", "URL scheme is not http or https" or "URL has no host".
Result<HttpUrlParts> parse_http_url(const std::string& url);

// Which parts of a URL a message may show.
enum class UrlSecrets {
  // User-info, query and fragment are secret (API keys ride in the query).
  credentials,
  // The path too: webhook URLs (Slack, Discord, Teams) carry their secret
  // in it.
  credentials_and_path,
};

// `url` as every message that shows a URL writes it: split as an RFC 3986
// URI reference (scheme, authority up to the first "/", "?" or "#", path,
// query, fragment; the user-info is the authority up to its last "@"), with
// its user-info, query and fragment each replaced by "***" when present
// ("https://***@host/path?***#***") and, for `credentials_and_path`, a
// non-empty path by "/***"; everything else byte for byte. A text whose
// split is in doubt shows only its scheme, as "{scheme}://***", or "***"
// without one, so that no part of a secret can reach a message: a malformed
// scheme, host or port, a character the RFC does not allow, or an "@" after
// the authority (where a password holding a raw "/", "?" or "#" leaves it).
std::string redact_url(std::string_view url, UrlSecrets secrets = UrlSecrets::credentials);

}  // namespace kf::platform
