#include "server/web_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text/case_map.h"
#include "platform/hex.h"
#include "server/request_parts.h"

namespace kf::server {
namespace {

// One part of a browser IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = platform::hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range already
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                 : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the last label reads as a number, which makes the host an IPv4
// address (or invalid) rather than a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::optional<std::string> browser_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < rest; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

bool forbidden_host_byte(unsigned char c) {
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<WebUrl> normalise_web_host(std::string_view host) {
  WebUrl out;
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    out.host_kind = WebUrl::HostKind::ipv6;
    out.host = buf;
    return out;
  }
  std::string name = text::ascii_lower_case(percent_decode(host));
  for (char c : name) {
    if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(name)) {
    auto v4 = browser_ipv4(name);
    if (!v4) return std::nullopt;
    out.host_kind = WebUrl::HostKind::ipv4;
    out.host = std::move(*v4);
    return out;
  }
  out.host_kind = WebUrl::HostKind::name;
  out.host = std::move(name);
  return out;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("invalid URL");
  const boost::urls::url_view& u = *parsed;
  std::string scheme = text::ascii_lower_case(u.scheme());
  WebUrl out;
  if (u.has_authority() && !u.encoded_host().empty()) {
    const std::string_view host(u.encoded_host().data(), u.encoded_host().size());
    if (scheme == "http" || scheme == "https") {
      auto normal = normalise_web_host(host);
      if (!normal) return fail("invalid host");
      out = std::move(*normal);
    } else {
      out.host_kind = WebUrl::HostKind::name;
      out.host = std::string(host);
    }
  }
  out.scheme = std::move(scheme);
  if (u.has_port() && !u.port().empty()) {
    const std::string_view port(u.port().data(), u.port().size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid URL");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool is_loopback_web_host(const WebUrl& url) {
  switch (url.host_kind) {
    case WebUrl::HostKind::name: return url.host == "localhost";
    case WebUrl::HostKind::ipv4: return url.host.starts_with("127.");
    case WebUrl::HostKind::ipv6: return url.host == "::1";
    case WebUrl::HostKind::none: return false;
  }
  return false;
}

}  // namespace kf::server
