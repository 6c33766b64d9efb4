#include "semantic/llm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "semantic/http_status.h"

namespace kf {
namespace {

constexpr std::size_t kErrorBodyChars = 300;
constexpr long kMaxRedirects = 10;

struct HttpReply {
  long status = 0;
  std::string body;
};

struct Header {
  std::string name;
  std::string value;
};

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value must not hold control characters other than the tab; such a
// value would split the request.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (text::ascii_lower_case(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};

// The scheme and host of an absolute http or https URL. Nothing is guessed:
// a URL without a scheme would otherwise go out as plain http.
Result<UrlParts> parse_http_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u) return fail("could not parse the URL");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("invalid URL");
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts parts;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    parts.scheme = text::ascii_lower_case(scheme);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
  curl_free(scheme);
  curl_free(host);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail("URL scheme is not http or https");
  if (parts.host.empty()) return fail("URL has no host");
  return parts;
}

// True when `url` is plain http to a host that is not a loopback one.
bool is_plain_http_remote(const std::string& url) {
  auto parts = parse_http_url(url);
  return parts && parts->scheme == "http" && !is_loopback_host(parts->host);
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One HTTP client: built for one call and dropped after it.
class HttpClient {
 public:
  // `base_url` is what the plain-http warning names.
  HttpClient(const HttpTimeouts& timeouts, std::string base_url)
      : timeouts_(timeouts), base_url_(std::move(base_url)) {}

  // POSTs `body` as JSON. A failure to build or send the request comes back as
  // an error holding the HTTP client's own message; a reply of any status is
  // a success. Header values are never put into a message.
  Result<HttpReply> post_json(const std::string& url, const std::vector<Header>& headers,
                              const std::string& body) {
    init_curl_once();
    if (auto parts = parse_http_url(url); !parts) return fail(std::move(parts.error()));
    if (!warned_plain_http_ && is_plain_http_remote(base_url_)) {
      warned_plain_http_ = true;
      std::cerr << "Warning: LLM base URL " << base_url_
                << " is not HTTPS; the API key is sent in the clear\n";
    }
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return fail("could not create an HTTP client");

    std::unique_ptr<curl_slist, CurlDeleter> list;
    auto add = [&](const std::string& line) -> bool {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    bool credentials = false;
    if (!add("Content-Type: application/json") || !add("Expect:")) {
      return fail("could not build the request headers");
    }
    for (const auto& header : headers) {
      if (!valid_header_value(header.value))
        return fail(fmt::format("invalid value of header {}", header.name));
      const std::string lower = text::ascii_lower_case(header.name);
      if (lower == "authorization" || lower == "x-api-key") credentials = true;
      // "Name;" is how the client sends a header with an empty value.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!add(line)) return fail("could not build the request headers");
    }

    std::string reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With a credential header set, a redirect would hand the key to another
    // URL; follow none then.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, credentials ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return fail(std::move(message));
    }
    HttpReply out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(reply);
    return out;
  }

 private:
  HttpTimeouts timeouts_;
  std::string base_url_;
  bool warned_plain_http_ = false;
};

// The body as text, each invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (text::next_scalar(s, pos, c)) {
      out.append(s.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// The names one call uses in its messages.
struct CallNames {
  std::string_view request;     // "chat" in "chat request to {} failed"
  std::string_view api_error;   // "LLM API error"
  std::string_view parse_fail;  // "failed to parse ... response"
};

constexpr CallNames kChatNames{"chat", "LLM API error",
                               "failed to parse OpenAI-shaped chat response"};
constexpr CallNames kMessagesNames{"messages", "Anthropic API error",
                                   "failed to parse Anthropic messages response"};
constexpr CallNames kEmbeddingsNames{"embeddings", "embeddings API error",
                                     "failed to parse embeddings response"};

// Sends one request record and reads its reply record.
template <class Reply, class Request>
Result<Reply> call(const CallNames& names, const LlmConfig& config, std::string_view path,
                   const Request& request, const std::vector<Header>& headers,
                   const HttpTimeouts& timeouts) {
  const std::string url = config.base_url + std::string(path);
  std::string body;
  json::write_record(json::Out{body}, request);
  HttpClient client(timeouts, config.base_url);
  auto reply = client.post_json(url, headers, body);
  if (!reply) {
    return fail(Error::with_cause(fmt::format("{} request to {} failed", names.request, url),
                                  std::move(reply.error())));
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail(fmt::format("{} {}: {}", names.api_error,
                            status_text(static_cast<unsigned>(reply->status)),
                            truncate_error_body(lossy_utf8(reply->body))));
  }
  auto parsed = json::from_json_text<Reply>(reply->body);
  if (!parsed) return fail(Error::with_cause(std::string(names.parse_fail), std::move(parsed.error())));
  return parsed;
}

std::vector<Header> bearer_headers(const LlmConfig& config) {
  if (config.api_key.empty()) return {};
  return {Header{"Authorization", "Bearer " + config.api_key}};
}

}  // namespace

std::string truncate_error_body(std::string_view body) {
  const std::string_view trimmed = text::trim_white_space(body);
  if (text::count_scalars(trimmed) <= kErrorBodyChars) return std::string(trimmed);
  std::string out(text::cut_scalars(trimmed, kErrorBodyChars));
  out += "\xE2\x80\xA6 [truncated]";
  return out;
}

Result<std::string> complete_chat(const LlmConfig& config, std::string_view system_prompt,
                                  std::string_view user_prompt, const HttpTimeouts& timeouts) {
  if (config.provider == LlmProvider::Anthropic)
    return anthropic_messages(config, system_prompt, user_prompt, timeouts);
  return openai_chat(config, system_prompt, user_prompt, timeouts);
}

Result<std::string> openai_chat(const LlmConfig& config, std::string_view system_prompt,
                                std::string_view user_prompt, const HttpTimeouts& timeouts) {
  OpenaiChatRequest request;
  request.model = config.model;
  request.messages = {ChatMessage{"system", std::string(system_prompt)},
                      ChatMessage{"user", std::string(user_prompt)}};
  auto reply = call<OpenaiChatResponse>(kChatNames, config, "/chat/completions", request,
                                        bearer_headers(config), timeouts);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->choices.empty()) return std::string();
  return std::move(reply->choices.front().message.content);
}

Result<std::string> anthropic_messages(const LlmConfig& config, std::string_view system_prompt,
                                       std::string_view user_prompt,
                                       const HttpTimeouts& timeouts) {
  AnthropicRequest request;
  request.model = config.model;
  request.system = std::string(system_prompt);
  request.messages = {ChatMessage{"user", std::string(user_prompt)}};
  const std::vector<Header> headers{Header{"x-api-key", config.api_key},
                                    Header{"anthropic-version", std::string(kAnthropicVersion)}};
  auto reply = call<AnthropicResponse>(kMessagesNames, config, "/messages", request,
                                       headers, timeouts);
  if (!reply) return fail(std::move(reply.error()));
  std::string text;
  for (const auto& block : reply->content)
    if (block.type == "text") text += block.text;
  return text;
}

Result<Embeddings> embed_texts(const LlmConfig& config, std::span<const std::string> texts,
                               std::string_view model, const HttpTimeouts& timeouts) {
  if (config.provider == LlmProvider::Anthropic)
    return fail("Anthropic does not expose an embeddings API; fall back to BoW similarity");
  return openai_embeddings(config, texts, model, timeouts);
}

Result<Embeddings> openai_embeddings(const LlmConfig& config, std::span<const std::string> texts,
                                     std::string_view model, const HttpTimeouts& timeouts) {
  EmbedRequest request;
  request.input.assign(texts.begin(), texts.end());
  request.model = std::string(model);
  auto reply = call<EmbedResponse>(kEmbeddingsNames, config, "/embeddings", request,
                                   bearer_headers(config), timeouts);
  if (!reply) return fail(std::move(reply.error()));
  Embeddings out;
  out.reserve(reply->data.size());
  for (auto& d : reply->data) out.push_back(std::move(d.embedding));
  return out;
}

}  // namespace kf

namespace kf::json {

Status F32Codec::read(Reader& r, float& v) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(r.invalid_type_here("f32"));
  auto x = r.read_f64();
  if (!x) return fail(x.error());
  v = static_cast<float>(*x);
  return {};
}

namespace {
// The float's shortest digits as the double they spell, so the JSON layout
// shows 0.1f as 0.1 rather than as its widened binary value.
double shortest_as_double(float v) {
  const std::string digits = text::format_plain(v);
  double d = 0.0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return d;
}
}  // namespace

void F32Codec::write(Out o, float v) {
  if (v != v || v - v != 0.0f) {
    o.buf += "null";
    return;
  }
  append_f64(o.buf, shortest_as_double(v));
}

JsonValue F32Codec::to_value(float v) { return f64_to_value(shortest_as_double(v)); }

Status F32ListCodec::read(Reader& r, std::vector<float>& v) {
  v.clear();
  return read_seq(r, "a sequence", [&]() -> Status {
    v.emplace_back();
    return F32Codec::read(r, v.back());
  });
}

void F32ListCodec::write(Out o, const std::vector<float>& v) {
  write_array(o, v, [](Out e, float x) { F32Codec::write(e, x); });
}

JsonValue F32ListCodec::to_value(const std::vector<float>& v) {
  JsonValue arr = JsonValue::array();
  for (float x : v) arr.push_back(F32Codec::to_value(x));
  return arr;
}

}  // namespace kf::json
