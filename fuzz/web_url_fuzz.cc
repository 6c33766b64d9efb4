// Fuzz target of the browser-rules URL reader and the host gates built on
// it. The input is read as a URL (the export guard's and the CORS rule's
// reading) and as a Host header value (the Host guard's and the /ws Origin
// check's). Whatever arrives, nothing crashes; a URL of a special scheme
// that reads has an href of printable ASCII with at most one "@" and no
// "\" in its authority, which reads again as itself with the same scheme,
// host and port; a Host value that reads writes back as a host and port that
// read the same, name the same host as the authority of an http URL, and
// are loopback exactly when the value was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web_url.h"
#include "server/cors.h"
#include "server/router.h"

namespace {

using kf::platform::WebUrl;

std::string written_host(const WebUrl& url) {
  return url.host_kind == WebUrl::HostKind::ipv6 ? "[" + url.host + "]" : url.host;
}

void check_url(std::string_view text) {
  auto url = kf::platform::parse_web_url(text);
  if (!url) {
    if (url.error().message().empty()) std::abort();
    return;
  }
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "ws" &&
      url->scheme != "wss") {
    return;
  }
  const std::string& href = url->href;
  if (url->host_kind == WebUrl::HostKind::none || !href.starts_with(url->scheme + "://")) {
    std::abort();
  }
  for (const char c : href) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  }
  const std::string_view rest = std::string_view(href).substr(url->scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('\\') != std::string_view::npos) std::abort();
  if (authority.find('@') != authority.rfind('@')) std::abort();
  if (!authority.ends_with(written_host(*url)) &&
      authority.find(written_host(*url) + ":") == std::string_view::npos) {
    std::abort();
  }

  auto again = kf::platform::parse_web_url(href);
  if (!again || again->href != href || again->scheme != url->scheme ||
      again->host_kind != url->host_kind || again->host != url->host ||
      again->effective_port() != url->effective_port()) {
    std::abort();
  }
  (void)kf::server::is_loopback_origin(text);
}

void check_host_header(std::string_view text) {
  const bool loopback = kf::server::is_loopback_host_header(text);
  const auto host = kf::platform::parse_web_host_port(text);
  if (!host) {
    if (loopback) std::abort();
    return;
  }
  std::string written = written_host(*host);
  if (host->port) written += ":" + std::to_string(*host->port);
  const auto again = kf::platform::parse_web_host_port(written);
  if (!again || again->host_kind != host->host_kind || again->host != host->host ||
      again->port != host->port) {
    std::abort();
  }
  if (kf::server::is_loopback_host_header(written) != loopback) std::abort();
  const auto url = kf::platform::parse_web_url("http://" + written + "/");
  if (!url || url->host != host->host || url->port != host->port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_url(text);
  check_host_header(text);
  return 0;
}
