/*
 * Turns the text of an absolute URL into its scheme, normalised host, port and, for http and
 * https, a rewritten href. Text is first percent-encoded to plain ASCII and split by Boost.URL;
 * the host then goes through percent-decoding, the UTS #46 mapping and a check for forbidden
 * bytes, and is read as IPv4 when its last label looks numeric. The href is assembled last, since
 * it needs the finished scheme, host and port. Failures travel up as empty optionals and become
 * error messages only in parse_web_url. The one shared object is the ICU mapping, made on first
 * use.
 */
#include "server/web_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unicode/uidna.h>

#include "core/text/case_map.h"
#include "core/text/join.h"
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
  // A bare "0x" has no digits left once its prefix is gone and counts as zero. A lone "0" is too
  // short for the octal branch and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = platform::hex_digit_value(static_cast<unsigned char>(c));
    // The digit must also fit the base, so "08" is refused: its 0 selects octal and 8 is no octal
    // digit.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit so that v cannot wrap on a long part: it stays below 2^40 before
    // the next step, which multiplies by 16 at most. The exact range depends on the part's
    // position and is left to browser_ipv4.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range already
  }
  return v;
}

// Returns at least one part, an empty one for empty input, so callers may use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "" and "b". The views point into s.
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
  // One trailing dot is dropped, so "127.0.0.1." is judged by its "1".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even when they make no valid number: "example.09" is sent to
  // browser_ipv4, which refuses it, and so never passes as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// Reads one to four parts, where the last fills all the bytes the earlier ones leave. "127.1"
// gives 127 and 1, and the 1 covers three bytes, so the result is 127.0.0.1.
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
  // The number of bytes the last part covers: 4 for a single part (limit 2^32), 1 when there are
  // four parts (limit 256).
  const std::size_t rest = 5 - numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < rest; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  // Leading parts take the high bytes from the top: in "127.1", 127 is shifted by 24 bits. The
  // range checks above keep these bytes from overlapping the last part.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// The browser's domain-to-ASCII step: UTS #46 non-transitional mapping with
// the bidi and joiner checks, and without the hyphen and DNS length rules.
// None when the mapping reports any other error. The one mapping object is
// immutable once made, so every thread shares it.
std::optional<std::string> uts46_to_ascii(std::string_view name) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // A failed open is kept as null for the life of the process, and every name is then refused.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr || name.size() > 0x7fff'0000u) return std::nullopt;
  // ICU reports faults of the name in info.errors, apart from status, so both are tested below;
  // these bits are masked out of the first.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(name.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the full length needed, so the second attempt has room.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Applied to the decoded and mapped name. A percent sign still there, as from "%2525" decoded
// once, makes the host invalid.
bool forbidden_host_byte(unsigned char c) {
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_single_dot_segment(std::string_view seg) {
  return seg == "." || text::ascii_lower_case(seg) == "%2e";
}

bool is_double_dot_segment(std::string_view seg) {
  const std::string lower = text::ascii_lower_case(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of an http(s) URL as the browser keeps it: "." and ".."
// segments (also written with %2e) resolved, an empty path written "/".
std::string browser_path(std::string_view path) {
  // The leading slash is put back at the end. An empty path leaves one empty segment, which joins
  // to "/".
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot_segment(seg)) {
      // With nothing left to remove, ".." is dropped, so "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
      // A dot segment at the end leaves an empty segment to keep the final slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) kept.emplace_back();
    } else if (is_single_dot_segment(seg)) {
      if (last) kept.emplace_back();
    } else {
      kept.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  return "/" + text::join(kept, "/");
}

// Returns 0 for a scheme that has no default here.
std::uint16_t default_web_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Takes scheme, host and port from url, which must already be filled in, and the remaining parts
// from u, whose underlying text must still be alive.
std::string web_href(const WebUrl& url, const boost::urls::url_view& u) {
  std::string out = url.scheme + "://";
  const std::string_view userinfo(u.encoded_userinfo().data(), u.encoded_userinfo().size());
  // User-info that is empty or only ":" is left out together with its "@".
  if (u.has_userinfo() && !userinfo.empty() && userinfo != ":") {
    out.append(userinfo);
    out += '@';
  }
  out += url.host_kind == WebUrl::HostKind::ipv6 ? "[" + url.host + "]" : url.host;
  if (url.port && *url.port != default_web_port(url.scheme)) {
    out += ':';
    out += std::to_string(*url.port);
  }
  out += browser_path(std::string_view(u.encoded_path().data(), u.encoded_path().size()));
  if (u.has_query()) {
    out += '?';
    out.append(u.encoded_query().data(), u.encoded_query().size());
  }
  if (u.has_fragment()) {
    out += '#';
    out.append(u.encoded_fragment().data(), u.encoded_fragment().size());
  }
  return out;
}

// Bytes outside ASCII written as %XX (upper-case hex), as the browser
// encodes them before it reads a URL; the host's are decoded again and
// mapped by UTS #46.
std::string percent_encode_non_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    for (const unsigned nibble : {static_cast<unsigned>(c >> 4), static_cast<unsigned>(c & 0x0f)}) {
      const char digit = platform::hex_digit(nibble);
      // Raises a lower-case hex letter to upper case, so the byte 0xC3 is written "%C3".
      out.push_back(digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit);
    }
  }
  return out;
}

}  // namespace

std::uint16_t WebUrl::effective_port() const { return port ? *port : default_web_port(scheme); }

// Fills in only the host and its kind; scheme, port and href stay unset for the caller.
std::optional<WebUrl> normalise_web_host(std::string_view host) {
  WebUrl out;
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {0};
    // Writing the parsed bytes back gives one spelling per address, so "[0:0:0:0:0:0:0:1]" becomes
    // "::1" and hosts can be compared as text.
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    out.host_kind = WebUrl::HostKind::ipv6;
    out.host = buf;
    return out;
  }
  // Mapping comes before the byte and number checks because it can produce ASCII characters those
  // checks must see: full-width digits, for example, become ordinary ones.
  auto mapped = uts46_to_ascii(percent_decode(host));
  if (!mapped || mapped->empty()) return std::nullopt;
  std::string name = std::move(*mapped);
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
  // The parsed view points into this string, which therefore has to outlive the web_href call
  // below.
  const std::string encoded = percent_encode_non_ascii(text);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return fail("invalid URL: " + parsed.error().message());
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
      // For other schemes the host is kept in its encoded form, with no normalisation, and is
      // marked as a name even when it is an address.
      out.host_kind = WebUrl::HostKind::name;
      out.host = std::string(host);
    }
  }
  // Set only now, because assigning the normalised host above replaces the whole of out.
  out.scheme = std::move(scheme);
  if (u.has_port() && !u.port().empty()) {
    const std::string_view port(u.port().data(), u.port().size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid URL: port out of range");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.host_kind != WebUrl::HostKind::none && (out.scheme == "http" || out.scheme == "https")) {
    out.href = web_href(out, u);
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
