#include "platform/web_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <vector>

#include "platform/hex.h"

namespace kf::platform {
namespace {

// `s` with A to Z lowered; every other byte as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
    const int d = hex_digit_value(static_cast<unsigned char>(c));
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
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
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

// The browser's domain-to-ASCII step: UTS #46 non-transitional mapping with
// the bidi and joiner checks, and without the hyphen and DNS length rules.
// None when the mapping reports any other error. The one mapping object is
// immutable once made, so every thread shares it.
std::optional<std::string> uts46_to_ascii(std::string_view name) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr || name.size() > 0x7fff'0000u) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(name.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool forbidden_host_byte(unsigned char c) {
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_single_dot_segment(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }

bool is_double_dot_segment(std::string_view seg) {
  const std::string lower = lower_ascii(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of an http(s) URL as the browser keeps it: "." and ".."
// segments (also written with %2e) resolved, an empty path written "/".
std::string browser_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot_segment(seg)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_single_dot_segment(seg)) {
      if (last) kept.emplace_back();
    } else {
      kept.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& seg : kept) out += "/" + seg;
  return out.empty() ? "/" : out;
}

std::uint16_t default_web_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// The schemes whose URLs the browser splits by its own special rules
// ("\" as "/", any run of slashes after the scheme, a host required).
bool is_special_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The browser's percent-encode sets, by the part of the URL a byte is in.
// Every byte outside printable ASCII is in each of them.
enum class EncodeSet { fragment, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  constexpr std::string_view kFragment = " \"<>`";
  constexpr std::string_view kSpecialQuery = " \"#<>'";
  constexpr std::string_view kPath = " \"#<>?^`{}";
  constexpr std::string_view kUserinfo = " \"#<>?^`{}/:;=@[\\]|";
  const auto has = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::fragment:
      return has(kFragment);
    case EncodeSet::special_query:
      return has(kSpecialQuery);
    case EncodeSet::path:
      return has(kPath);
    case EncodeSet::userinfo:
      return has(kUserinfo);
  }
  return true;
}

// `text` with every byte of `set` written %XX (upper-case hex), the way the
// browser writes a URL back; a "%" already there stays as it is.
std::string percent_encode_web(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in_encode_set(c, set)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    for (const unsigned nibble : {static_cast<unsigned>(c >> 4), static_cast<unsigned>(c & 0x0f)}) {
      const char digit = platform::hex_digit(nibble);
      out.push_back(digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit);
    }
  }
  return out;
}

// Bytes outside ASCII written as %XX, as the browser encodes them before
// it reads a URL of another scheme.
std::string percent_encode_non_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) < 0x80) {
      out.push_back(ch);
    } else {
      out += percent_encode_web(std::string_view(&ch, 1), EncodeSet::fragment);
    }
  }
  return out;
}

// An IPv6 address as the browser writes it: lower-case hex pieces without
// leading zeros, the first longest run of two or more zero pieces written
// "::", never a dotted IPv4 tail.
std::string browser_ipv6_text(const in6_addr& address) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = (static_cast<unsigned>(address.s6_addr[2 * i]) << 8) | address.s6_addr[2 * i + 1];
  }
  std::size_t run_at = 8;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_at = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::array<char, 4> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), pieces[i], 16);
    out.append(digits.data(), written.ptr);
    if (i != 7) out += ':';
  }
  return out;
}

// The scheme at the start of `text` ("scheme:"), lower-cased, and the rest
// after its colon; none when the text does not start with one.
std::optional<std::pair<std::string, std::string_view>> split_web_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return std::pair{lower_ascii(text.substr(0, i)), text.substr(i + 1)};
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The browser's normalisation of the host of an http(s) URL (percent-encoded
// bytes decoded, names mapped to lower-case ASCII by UTS #46 (non-
// transitional, hyphen and DNS length rules off), a name ending in a number
// read as IPv4 with its numeric forms made dotted, IPv6 in brackets written
// as the browser writes it (compressed, lower case, no dotted tail), without
// the brackets), with its kind; none when the host is invalid.
std::optional<WebUrl> normalise_web_host(std::string_view host) {
  WebUrl out;
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    // inet_pton reads up to a NUL; one inside must not cut the text short.
    in6_addr a{};
    if (inner.find('\0') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &a) != 1) {
      return std::nullopt;
    }
    out.host_kind = WebUrl::HostKind::ipv6;
    out.host = browser_ipv6_text(a);
    return out;
  }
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

// The host and the port of an authority without its user-info: the host
// runs to the first ":" outside brackets, the port is decimal digits (none
// when empty).
Result<WebUrl> read_web_host_port(std::string_view text) {
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < text.size() && colon == std::string_view::npos; ++i) {
    if (text[i] == '[') in_brackets = true;
    if (text[i] == ']') in_brackets = false;
    if (text[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return fail("invalid URL: empty host");
  auto normal = normalise_web_host(host);
  if (!normal) return fail("invalid host");
  if (colon == std::string_view::npos) return std::move(*normal);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty()) return std::move(*normal);
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return fail("invalid URL: invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return fail("invalid URL: port out of range");
  }
  normal->port = static_cast<std::uint16_t>(value);
  return std::move(*normal);
}

// An http, https, ws or wss URL split as the browser's URL parser splits
// it: `rest` is what follows "scheme:", tabs and line breaks removed.
Result<WebUrl> parse_special_web_url(std::string scheme, std::string_view rest) {
  const auto after_slashes = rest.find_first_not_of("/\\");
  rest.remove_prefix(after_slashes == std::string_view::npos ? rest.size() : after_slashes);
  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  // The last "@" ends the user-info; any earlier one is part of it.
  const auto at = authority.rfind('@');
  const bool has_userinfo = at != std::string_view::npos;
  const std::string_view userinfo = has_userinfo ? authority.substr(0, at) : std::string_view();
  const std::string_view host_port = has_userinfo ? authority.substr(at + 1) : authority;
  auto read = read_web_host_port(host_port);
  if (!read) return std::unexpected(read.error());
  WebUrl out = std::move(*read);
  out.scheme = std::move(scheme);

  const auto query_at = rest.find_first_of("?#");
  std::string path(rest.substr(0, query_at));
  std::replace(path.begin(), path.end(), '\\', '/');
  rest.remove_prefix(path.size());
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  if (rest.starts_with('?')) {
    const auto hash = rest.find('#');
    query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) fragment = rest.substr(1);

  std::string href = out.scheme + "://";
  if (has_userinfo) {
    const auto colon = userinfo.find(':');
    const std::string username = percent_encode_web(userinfo.substr(0, colon), EncodeSet::userinfo);
    const std::string password =
        colon == std::string_view::npos
            ? std::string()
            : percent_encode_web(userinfo.substr(colon + 1), EncodeSet::userinfo);
    if (!username.empty() || !password.empty()) {
      href += username;
      if (!password.empty()) href += ":" + password;
      href += '@';
    }
  }
  href += out.host_kind == WebUrl::HostKind::ipv6 ? "[" + out.host + "]" : out.host;
  if (out.port && *out.port != default_web_port(out.scheme)) {
    href += ':';
    href += std::to_string(*out.port);
  }
  href += browser_path(percent_encode_web(path, EncodeSet::path));
  if (query) href += "?" + percent_encode_web(*query, EncodeSet::special_query);
  if (fragment) href += "#" + percent_encode_web(*fragment, EncodeSet::fragment);
  out.href = std::move(href);
  return out;
}

// A URL of any other scheme, read by RFC 3986: the scheme, and the host and
// port as written.
Result<WebUrl> parse_other_url(std::string scheme, std::string_view text) {
  const std::string encoded = percent_encode_non_ascii(text);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return fail("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  WebUrl out;
  out.scheme = std::move(scheme);
  if (u.has_authority() && !u.encoded_host().empty()) {
    out.host_kind = WebUrl::HostKind::name;
    out.host = std::string(u.encoded_host().data(), u.encoded_host().size());
  }
  if (u.has_port() && !u.port().empty()) {
    const std::string_view port(u.port().data(), u.port().size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid URL: port out of range");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(static_cast<unsigned char>(s[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::uint16_t WebUrl::effective_port() const { return port ? *port : default_web_port(scheme); }

Result<WebUrl> parse_web_url(std::string_view text) {
  // The browser first trims C0 controls and blanks at both ends and drops
  // every tab and line break.
  const auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  auto split = split_web_scheme(cleaned);
  if (!split) return fail("invalid URL: missing scheme");
  auto& [scheme, rest] = *split;
  if (is_special_web_scheme(scheme)) return parse_special_web_url(std::move(scheme), rest);
  return parse_other_url(std::move(scheme), cleaned);
}

std::optional<WebUrl> parse_web_host_port(std::string_view text) {
  auto read = read_web_host_port(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool is_loopback_web_host(const WebUrl& url) {
  switch (url.host_kind) {
    case WebUrl::HostKind::name:
      return url.host == "localhost";
    case WebUrl::HostKind::ipv4:
      return url.host.starts_with("127.");
    case WebUrl::HostKind::ipv6:
      return url.host == "::1";
    case WebUrl::HostKind::none:
      return false;
  }
  return false;
}

}  // namespace kf::platform
