/*
 * Sends chat, messages and embeddings requests to a configured provider and reduces each reply to
 * plain text or vectors. The public functions fill a request record and headers, then hand both to
 * one shared template that serializes, posts, checks the status and parses. Failures at any of
 * these stages become an error worded by the call's name set, and warnings are collected in a
 * vector owned by the public function, so they survive a failure. The codecs at the end keep
 * 32-bit floats short in JSON and are used by the records' declarations.
 */
#include "semantic/llm_client.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/text/format.h"
#include "core/text/unicode.h"
#include "platform/http_status.h"
#include "platform/net_address.h"

namespace kf {
namespace {

using platform::HttpHeader;
using platform::HttpTimeouts;

constexpr std::size_t kErrorBodyChars = 300;

// True when `url` is plain http to a host that is not a loopback one.
bool is_plain_http_remote(const std::string& url) {
  // A URL that does not parse counts as not remote; post_json has already refused a bad request
  // URL by the time it asks.
  auto parts = platform::parse_http_url(url);
  return parts && parts->scheme == "http" && !platform::is_loopback_host(parts->host);
}

// POSTs `body` as JSON to `url`, following redirects unless a credential
// header is set. The URL must be absolute http or https. A failure to build
// or send the request comes back as an error holding the HTTP client's own
// message; a reply of any status is a success. A plain-http `base_url` to a
// remote host adds its warning to `warnings` before anything is sent.
Result<platform::HttpReply> post_json(const std::string& base_url, const std::string& url,
                                      std::vector<HttpHeader> headers, std::string body,
                                      const HttpTimeouts& timeouts,
                                      std::vector<std::string>& warnings) {
  // Comes first, so a malformed URL returns its parse error with no warning added and nothing
  // sent.
  if (auto parts = platform::parse_http_url(url); !parts) return fail(std::move(parts.error()));
  if (is_plain_http_remote(base_url)) {
    warnings.push_back(
        fmt::format("Warning: LLM base URL {} is not HTTPS; the API key is sent in the clear",
                    platform::redact_url(base_url)));
  }
  platform::HttpPost post;
  post.url = url;
  post.headers = std::move(headers);
  post.body = std::move(body);
  post.timeouts = timeouts;
  post.follow_redirects = true;
  return platform::http_post(post);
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

// Sends one request record and reads its reply record; the call's warnings
// go to `warnings`.
template <class Reply, class Request>
Result<Reply> call(const CallNames& names, const LlmConfig& config, std::string_view path,
                   const Request& request, std::vector<HttpHeader> headers,
                   const HttpTimeouts& timeouts, std::vector<std::string>& warnings) {
  // The join adds no separator, so each path brings its own leading slash: a base ending in /v1
  // becomes /v1/embeddings.
  const std::string url = config.base_url + std::string(path);
  std::string body;
  json::write_record(json::Out{body}, request);
  auto reply =
      post_json(config.base_url, url, std::move(headers), std::move(body), timeouts, warnings);
  // Reached only when no usable reply arrived. The URL is redacted before it enters the message,
  // and the lower-level error stays attached as the cause.
  if (!reply) {
    return fail(Error::with_cause(
        fmt::format("{} request to {} failed", names.request, platform::redact_url(url)),
        std::move(reply.error())));
  }
  // post_json reports a reply of any status as a success, so this is where a 404 or 500 turns into
  // an error. The body is made valid UTF-8 first because the truncation counts scalar values, not
  // bytes.
  if (reply->status < 200 || reply->status > 299) {
    return fail(fmt::format("{} {}: {}", names.api_error, platform::status_text(reply->status),
                            truncate_error_body(text::utf8_lossy(reply->body))));
  }
  // Reply appears only in the return type and cannot be deduced, so callers name it explicitly
  // while Request follows from the argument.
  auto parsed = json::from_json_text<Reply>(reply->body);
  if (!parsed)
    return fail(Error::with_cause(std::string(names.parse_fail), std::move(parsed.error())));
  return parsed;
}

std::vector<HttpHeader> bearer_headers(const LlmConfig& config) {
  // Without a key the header is left out altogether, rather than sent as a bearer token with
  // nothing after it.
  if (config.api_key.empty()) return {};
  return {HttpHeader{"Authorization", "Bearer " + config.api_key}};
}

}  // namespace

std::string truncate_error_body(std::string_view body) {
  // Trimming precedes counting, so surrounding white space never uses up the limit.
  const std::string_view trimmed = text::trim_white_space(body);
  if (text::count_scalars(trimmed) <= kErrorBodyChars) return std::string(trimmed);
  std::string out(text::cut_scalars(trimmed, kErrorBodyChars));
  // The escaped bytes are the UTF-8 form of the ellipsis. The marker adds 13 scalars beyond the
  // limit, so a body of 301 comes out as 313.
  out += "\xE2\x80\xA6 [truncated]";
  return out;
}

LlmResult<std::string> complete_chat(const LlmConfig& config, std::string_view system_prompt,
                                     std::string_view user_prompt, const HttpTimeouts& timeouts) {
  if (config.provider == LlmProvider::Anthropic)
    return anthropic_messages(config, system_prompt, user_prompt, timeouts);
  return openai_chat(config, system_prompt, user_prompt, timeouts);
}

LlmResult<std::string> openai_chat(const LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt, const HttpTimeouts& timeouts) {
  OpenaiChatRequest request;
  request.model = config.model;
  request.messages = {ChatMessage{"system", std::string(system_prompt)},
                      ChatMessage{"user", std::string(user_prompt)}};
  std::vector<std::string> warnings;
  auto reply = call<OpenaiChatResponse>(kChatNames, config, "/chat/completions", request,
                                        bearer_headers(config), timeouts, warnings);
  if (!reply) return {fail(std::move(reply.error())), std::move(warnings)};
  std::string text;
  // Calling front() on an empty vector is undefined, hence the test. No choices therefore yields
  // an empty text and still counts as success.
  if (!reply->choices.empty()) text = std::move(reply->choices.front().message.content);
  return {std::move(text), std::move(warnings)};
}

LlmResult<std::string> anthropic_messages(const LlmConfig& config, std::string_view system_prompt,
                                          std::string_view user_prompt,
                                          const HttpTimeouts& timeouts) {
  AnthropicRequest request;
  request.model = config.model;
  // The system prompt travels in its own field here, whereas openai_chat sends it as the first
  // message.
  request.system = std::string(system_prompt);
  request.messages = {ChatMessage{"user", std::string(user_prompt)}};
  std::vector<HttpHeader> headers{HttpHeader{"x-api-key", config.api_key},
                                  HttpHeader{"anthropic-version", std::string(kAnthropicVersion)}};
  std::vector<std::string> warnings;
  auto reply = call<AnthropicResponse>(kMessagesNames, config, "/messages", request,
                                       std::move(headers), timeouts, warnings);
  if (!reply) return {fail(std::move(reply.error())), std::move(warnings)};
  std::string text;
  // Blocks of other types are skipped and no separator is inserted: text "ab", a block of another
  // type, then text "c" give "abc".
  for (const auto& block : reply->content)
    if (block.type == "text") text += block.text;
  return {std::move(text), std::move(warnings)};
}

LlmResult<Embeddings> embed_texts(const LlmConfig& config, std::span<const std::string> texts,
                                  std::string_view model, const HttpTimeouts& timeouts) {
  // Returns with an empty warnings list, since nothing was sent; build_enhanced_similarity turns
  // this error into its bag-of-words fallback.
  if (config.provider == LlmProvider::Anthropic)
    return {fail("Anthropic does not expose an embeddings API; fall back to BoW similarity")};
  return openai_embeddings(config, texts, model, timeouts);
}

LlmResult<Embeddings> openai_embeddings(const LlmConfig& config, std::span<const std::string> texts,
                                        std::string_view model, const HttpTimeouts& timeouts) {
  EmbedRequest request;
  // The request record owns its strings, so the texts are copied and the caller's remain intact
  // for building the index afterwards.
  request.input.assign(texts.begin(), texts.end());
  request.model = std::string(model);
  std::vector<std::string> warnings;
  auto reply = call<EmbedResponse>(kEmbeddingsNames, config, "/embeddings", request,
                                   bearer_headers(config), timeouts, warnings);
  if (!reply) return {fail(std::move(reply.error())), std::move(warnings)};
  Embeddings out;
  out.reserve(reply->data.size());
  // Entry i of the data array becomes vector i, the position that SimilarityIndex::from_embeddings
  // gives to text i.
  for (auto& d : reply->data) out.push_back(std::move(d.embedding));
  return {std::move(out), std::move(warnings)};
}

}  // namespace kf

namespace kf::json {

Status F32Codec::read(Reader& r, float& v) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  // A JSON number can only start with a minus sign or a digit. Testing that here makes a string,
  // null or array fail with a type error that names f32.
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
  // Widening 0.1f directly gives about 0.10000000149; going through its shortest digits "0.1"
  // gives the double nearest 0.1, which prints short again.
  const std::string digits = text::format_plain(v);
  double d = 0.0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return d;
}
}  // namespace

void F32Codec::write(Out o, float v) {
  // JSON has no NaN or infinity, so both become null. NaN differs from itself, and infinity minus
  // infinity is NaN, which differs from zero. Both tests rely on IEEE arithmetic and would break
  // under compiler options that assume finite values.
  if (v != v || v - v != 0.0f) {
    o.buf += "null";
    return;
  }
  append_f64(o.buf, shortest_as_double(v));
}

// Shares the helper with write, so a finite float has the same digits in a value tree as in
// written text.
JsonValue F32Codec::to_value(float v) { return f64_to_value(shortest_as_double(v)); }

Status F32ListCodec::read(Reader& r, std::vector<float>& v) {
  // Drops what a reused vector held, so the result contains only elements of this array.
  v.clear();
  return read_seq(r, "a sequence", [&]() -> Status {
    // Each element is added first and then read in place. If a number fails to read, the vector
    // keeps the earlier elements plus this last one, so callers should use it only on success.
    v.emplace_back();
    return F32Codec::read(r, v.back());
  });
}

void F32ListCodec::write(Out o, const std::vector<float>& v) {
  // Elements are written one by one through F32Codec, so a non-finite one becomes null in its own
  // slot and the later ones keep their positions.
  write_array(o, v, [](Out e, float x) { F32Codec::write(e, x); });
}

JsonValue F32ListCodec::to_value(const std::vector<float>& v) {
  JsonValue arr = JsonValue::array();
  for (float x : v) arr.push_back(F32Codec::to_value(x));
  return arr;
}

}  // namespace kf::json
