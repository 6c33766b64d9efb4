#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "platform/shared_library.h"

namespace kf::platform {
namespace {

constexpr long kMaxRedirects = 10;

// libcurl's entry points, looked up when the first request or URL needs
// them. Linked in, libcurl and the two dozen libraries it pulls in would be
// loaded and relocated at every start, at about the cost of a short command,
// while most commands never make a request.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

Curl curl_entry_points;

// Loads libcurl and initialises it, once for the process. Fails with
// "cannot load libcurl: {reason}" when the library or one of its entry
// points is missing.
Status load_curl() {
  static const Status loaded = []() -> Status {
    SharedLibrary lib("libcurl.so.4");
    Curl c;
    lib.bind(c.global_init, "curl_global_init");
    lib.bind(c.easy_init, "curl_easy_init");
    lib.bind(c.easy_setopt, "curl_easy_setopt");
    lib.bind(c.easy_perform, "curl_easy_perform");
    lib.bind(c.easy_getinfo, "curl_easy_getinfo");
    lib.bind(c.easy_strerror, "curl_easy_strerror");
    lib.bind(c.easy_cleanup, "curl_easy_cleanup");
    lib.bind(c.slist_append, "curl_slist_append");
    lib.bind(c.slist_free_all, "curl_slist_free_all");
    lib.bind(c.url, "curl_url");
    lib.bind(c.url_set, "curl_url_set");
    lib.bind(c.url_get, "curl_url_get");
    lib.bind(c.url_cleanup, "curl_url_cleanup");
    lib.bind(c.free, "curl_free");
    // An incomplete library stays loaded; nothing calls it.
    if (!lib.complete()) return fail("cannot load libcurl: " + lib.error());
    c.global_init(CURL_GLOBAL_DEFAULT);
    curl_entry_points = c;
    return {};
  }();
  return loaded;
}

// The loaded entry points (load_curl succeeded).
const Curl& curl() { return curl_entry_points; }

struct CurlDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters, whatever the process's locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A header value must not hold control characters other than the tab; such a
// value would split the request.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Appends `line` to `list`; false when the list could not grow.
bool append(CurlList& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

// The parts of one exchange that both request forms set.
struct Exchange {
  std::string_view method;
  const std::string* url = nullptr;
  const std::vector<HttpHeader>* headers = nullptr;
  const std::string* body = nullptr;
  HttpTimeouts timeouts;
  bool json_body = false;
  bool follow_redirects = false;
  const std::vector<std::string>* resolve = nullptr;
  bool keep_headers = false;
  bool no_proxy = false;
  bool discard_body = false;
};

size_t append_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new reply (after a 100 Continue): keep the last.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers->push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

// The request's header list in `headers`, with "Expect:", which spares the
// "100-continue" round trip; answers whether it carries a credential header.
Result<bool> build_request_headers(const Exchange& ex, CurlList& headers) {
  if (ex.json_body && !append(headers, "Content-Type: application/json")) {
    return fail("could not build the request headers");
  }
  if (!append(headers, "Expect:")) return fail("could not build the request headers");
  bool credentials = false;
  for (const auto& header : *ex.headers) {
    if (!valid_header_value(header.value))
      return fail(fmt::format("invalid value of header {}", header.name));
    if (ascii_iequals(header.name, "authorization") || ascii_iequals(header.name, "x-api-key"))
      credentials = true;
    // "Name;" is how the client sends a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(headers, line)) return fail("could not build the request headers");
  }
  return credentials;
}

// Sets the request's method and its body (which must outlive the transfer).
void set_method_and_body(CURL* c, const std::string& method, const std::string& body) {
  if (method == "HEAD") {
    curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || !body.empty()) {
    curl().easy_setopt(c, CURLOPT_POST, 1L);
    curl().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (method != "GET" && method != "HEAD" && method != "POST") {
    curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && !body.empty()) {
    curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

Result<HttpReply> perform(const Exchange& ex) {
  if (auto loaded = load_curl(); !loaded) return fail(std::move(loaded.error()));
  std::unique_ptr<CURL, CurlDeleter> handle(curl().easy_init());
  if (!handle) return fail("could not create an HTTP client");

  CurlList headers;
  auto credentials = build_request_headers(ex, headers);
  if (!credentials) return fail(std::move(credentials.error()));
  CurlList resolve;
  if (ex.resolve != nullptr) {
    for (const auto& entry : *ex.resolve) {
      if (!append(resolve, entry)) return fail("could not build the pinned addresses");
    }
  }

  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method(ex.method);
  CURL* c = handle.get();
  curl().easy_setopt(c, CURLOPT_URL, ex.url->c_str());
  curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With a credential header set, a redirect would hand the key to another
  // URL; follow none then.
  curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, ex.follow_redirects && !*credentials ? 1L : 0L);
  curl().easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.timeouts.connect.count()));
  curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeouts.total.count()));
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl().easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (ex.no_proxy) {
    curl().easy_setopt(c, CURLOPT_PROXY, "");
    curl().easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  set_method_and_body(c, method, *ex.body);
  if (ex.discard_body) {
    curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, drop_body);
  } else {
    curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl().easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  }
  if (ex.keep_headers) {
    curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, append_header);
    curl().easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  }
  curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl().easy_perform(c);
  if (rc != CURLE_OK) {
    return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc)));
  }
  long status = 0;
  curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<unsigned>(status);
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<HttpReply> http_post(const HttpPost& post) {
  Exchange ex;
  ex.method = "POST";
  ex.url = &post.url;
  ex.headers = &post.headers;
  ex.body = &post.body;
  ex.timeouts = post.timeouts;
  ex.json_body = true;
  ex.follow_redirects = post.follow_redirects;
  ex.resolve = &post.resolve;
  ex.no_proxy = post.no_proxy;
  ex.discard_body = post.discard_body;
  return perform(ex);
}

Result<HttpReply> http_request(const HttpRequest& request) {
  Exchange ex;
  ex.method = request.method;
  ex.url = &request.url;
  ex.headers = &request.headers;
  ex.body = &request.body;
  ex.timeouts = request.timeouts;
  ex.keep_headers = true;
  return perform(ex);
}

Result<HttpUrlParts> parse_http_url(const std::string& url) {
  if (auto loaded = load_curl(); !loaded) return fail(std::move(loaded.error()));
  std::unique_ptr<CURLU, CurlDeleter> u(curl().url());
  if (!u) return fail("could not parse the URL");
  if (curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("invalid URL");
  char* scheme = nullptr;
  char* host = nullptr;
  HttpUrlParts parts;
  if (curl().url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    parts.scheme = scheme;
    for (char& ch : parts.scheme) ch = ascii_lower(ch);
  }
  if (curl().url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
  curl().free(scheme);
  curl().free(host);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail("URL scheme is not http or https");
  if (parts.host.empty()) return fail("URL has no host");
  return parts;
}

namespace {

// The five parts of a URI reference as RFC 3986 (appendix B) splits it; an
// absent part is none, which differs from an empty one ("http://h/a#").
struct UriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

UriParts split_uri(std::string_view s) {
  UriParts out;
  const auto scheme_end = s.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && s[scheme_end] == ':') {
    out.scheme = s.substr(0, scheme_end);
    s.remove_prefix(scheme_end + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto end = std::min(s.find_first_of("/?#"), s.size());
    out.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    out.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const auto question = s.find('?'); question != std::string_view::npos) {
    out.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  out.path = s;
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view s) {
  return !s.empty() && is_ascii_alpha(s[0]) && std::ranges::all_of(s, [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A character that RFC 3986 allows unescaped in a path, query or fragment
// (pchar, "/" and "?"), or the "%" of an escape.
bool is_uri_text_char(char c) {
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=:@/?%";
  return is_ascii_alpha(c) || is_ascii_digit(c) || kOther.find(c) != std::string_view::npos;
}

// host [":" port]: a bracketed IP literal or a registered name of
// unreserved, escaped and sub-delimiter characters, and a port of digits.
bool is_host_and_port(std::string_view s) {
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = s.substr(1, close - 1);
    if (literal.empty() || !std::ranges::all_of(literal, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == 'v' ||
                 c == 'V';
        })) {
      return false;
    }
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const auto colon = s.find(':');
    const std::string_view host = s.substr(0, colon);
    static constexpr std::string_view kHostOther = "-._~!$&'()*+,;=%";
    if (!std::ranges::all_of(host, [](char c) {
          return is_ascii_alpha(c) || is_ascii_digit(c) ||
                 kHostOther.find(c) != std::string_view::npos;
        })) {
      return false;
    }
    port = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  }
  return std::ranges::all_of(port, is_ascii_digit);
}

}  // namespace

std::string redact_url(std::string_view url, UrlSecrets secrets) {
  // Without "://" the text is taken as host[:port] and what follows, as the
  // HTTP client itself would guess ("127.0.0.1:8080/v1", "user:pw@host").
  const bool schemeless = url.find("://") == std::string_view::npos;
  const std::string prefixed = schemeless ? "//" + std::string(url) : std::string();
  const UriParts parts = split_uri(schemeless ? std::string_view(prefixed) : url);
  // A text is shown only when its split is beyond doubt. A raw "/", "?" or
  // "#" in a password ends the authority early and leaves an "@" behind it
  // (the path, query and fragment may hold none), and an authority whose
  // host or port is malformed may be the front of a password: such texts
  // show at most their scheme.
  const bool scheme_ok = parts.scheme && is_scheme(*parts.scheme) && parts.authority;
  std::string_view host_and_port;
  bool ok = schemeless || scheme_ok;
  if (ok && parts.authority) {
    const auto at = parts.authority->rfind('@');
    host_and_port =
        at == std::string_view::npos ? *parts.authority : parts.authority->substr(at + 1);
    ok = is_host_and_port(host_and_port);
  }
  for (const std::optional<std::string_view>& text :
       {std::optional<std::string_view>(parts.path), parts.query, parts.fragment}) {
    if (!ok) break;
    if (text && (text->find('@') != std::string_view::npos ||
                 !std::ranges::all_of(*text, is_uri_text_char))) {
      ok = false;
    }
  }
  if (!ok) return scheme_ok ? std::string(*parts.scheme) + "://***" : std::string("***");

  std::string out;
  if (parts.scheme) {
    out.append(*parts.scheme);
    out += ':';
  }
  if (parts.authority) {
    if (!schemeless) out += "//";
    if (parts.authority->find('@') != std::string_view::npos) out += "***@";
    out.append(host_and_port);
  }
  if (secrets == UrlSecrets::credentials_and_path && !parts.path.empty()) {
    out += "/***";
  } else {
    out.append(parts.path);
  }
  if (parts.query) out += "?***";
  if (parts.fragment) out += "#***";
  return out;
}

}  // namespace kf::platform
