// The three provider calls: OpenAI-shaped chat completions, Anthropic
// messages and OpenAI-shaped embeddings, their request and reply records,
// and the form of error bodies in messages.
//
// Every call POSTs its request record as compact JSON through the platform's
// HTTP client to the base URL plus the call's path and blocks until the
// reply is read or a time-out passes; nothing is retried and no call changes
// any state. Errors carry the call's name as their outermost message with
// the HTTP client's own error beneath it.
//
// Credentials: the key goes only into the Authorization header (bearer
// calls, only when not empty) or the x-api-key header (messages, always).
// While such a header is set no redirect is followed, so the key reaches
// only the configured base URL; it never appears in a message or a log. A
// call to a plain-http base URL on a host other than a loopback one returns
// a warning saying so; the caller shows it.
// Thread-safety: calls share nothing and may run on any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "semantic/llm_config.h"

namespace kf {

// Time-outs of one provider call unless the caller gives others.
inline constexpr platform::HttpTimeouts kLlmTimeouts{std::chrono::seconds(10),
                                                     std::chrono::seconds(60)};

// The result of one provider call, read like a Result, and the warnings the
// call raised on the way ("Warning: ..." lines, in order). Warnings come
// back whether the call succeeded or failed.
template <class T>
struct LlmResult : Result<T> {
  LlmResult(Result<T> result, std::vector<std::string> raised = {})
      : Result<T>(std::move(result)), warnings(std::move(raised)) {}

  std::vector<std::string> warnings;
};

// Chat replies are limited to this many output tokens by the request.
inline constexpr std::uint32_t kChatMaxTokens = 256;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// ---------------------------------------------------------------------------
// Request records (written as compact JSON, keys in declaration order).

struct ChatMessage {
  std::string role;
  std::string content;
};

struct OpenaiChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;  // system, then user
  float temperature = 0.0f;
  std::uint32_t max_tokens = kChatMaxTokens;
};

struct AnthropicRequest {
  std::string model;
  std::uint32_t max_tokens = kChatMaxTokens;
  std::string system;
  std::vector<ChatMessage> messages;  // the user message
  float temperature = 0.0f;
};

struct EmbedRequest {
  std::vector<std::string> input;
  std::string model;
  std::string encoding_format = "float";
};

// ---------------------------------------------------------------------------
// Reply records (unknown keys are skipped; a listed key of the wrong type
// fails the reading).

struct OpenaiChoiceMessage {
  std::string content;  // absent: empty; null is refused
};

struct OpenaiChoice {
  OpenaiChoiceMessage message;
};

struct OpenaiChatResponse {
  std::vector<OpenaiChoice> choices;
};

struct AnthropicBlock {
  std::string type;
  std::string text;  // absent: empty
};

struct AnthropicResponse {
  std::vector<AnthropicBlock> content;  // absent: empty
};

struct EmbedData {
  std::vector<float> embedding;  // numbers read as 32-bit floats
};

struct EmbedResponse {
  std::vector<EmbedData> data;
};

using Embeddings = std::vector<std::vector<float>>;

// ---------------------------------------------------------------------------
// Calls. Each returns its result, or an error whose outermost message is one
// of "{chat|messages|embeddings} request to {url} failed", "{LLM|Anthropic|
// embeddings} API error {status}: {body}" or "failed to parse ... response",
// with the call's warnings beside either.

// One chat exchange: Anthropic goes to anthropic_messages, the two others to
// openai_chat. The reply text comes back unchanged (possibly empty).
LlmResult<std::string> complete_chat(const LlmConfig& config, std::string_view system_prompt,
                                     std::string_view user_prompt,
                                     const platform::HttpTimeouts& timeouts = kLlmTimeouts);

// POST {base}/chat/completions: the content of the first choice's message;
// empty when there is no choice.
LlmResult<std::string> openai_chat(const LlmConfig& config, std::string_view system_prompt,
                                   std::string_view user_prompt,
                                   const platform::HttpTimeouts& timeouts = kLlmTimeouts);

// POST {base}/messages: the text of every "text" block, joined in order.
LlmResult<std::string> anthropic_messages(const LlmConfig& config, std::string_view system_prompt,
                                          std::string_view user_prompt,
                                          const platform::HttpTimeouts& timeouts = kLlmTimeouts);

// Embeddings of `texts` with `model`. Fails at once, without a request, for
// Anthropic: "Anthropic does not expose an embeddings API; fall back to BoW
// similarity".
LlmResult<Embeddings> embed_texts(const LlmConfig& config, std::span<const std::string> texts,
                                  std::string_view model,
                                  const platform::HttpTimeouts& timeouts = kLlmTimeouts);

// POST {base}/embeddings carrying all texts in one request: the vectors in the
// order of the reply's data array. Their count and lengths are not checked.
LlmResult<Embeddings> openai_embeddings(const LlmConfig& config, std::span<const std::string> texts,
                                        std::string_view model,
                                        const platform::HttpTimeouts& timeouts = kLlmTimeouts);

// An error body as messages show it: trimmed of Unicode white space and, when
// longer than 300 scalar values, cut to 300 followed by "… [truncated]".
std::string truncate_error_body(std::string_view body);

}  // namespace kf

// ---------------------------------------------------------------------------
// JSON declarations of the records.

namespace kf::json {

// A 32-bit float: read as a number and narrowed; written with the shortest
// digits that read back as the same float, in the JSON number layout.
struct F32Codec {
  static Status read(Reader& r, float& v);
  static void write(Out o, float v);
  static JsonValue to_value(float v);
};

// An array of 32-bit floats.
struct F32ListCodec {
  static Status read(Reader& r, std::vector<float>& v);
  static void write(Out o, const std::vector<float>& v);
  static JsonValue to_value(const std::vector<float>& v);
};

KF_JSON_RECORD(ChatMessage, KF_REQUIRED(role), KF_REQUIRED(content));

KF_JSON_RECORD(OpenaiChatRequest, KF_REQUIRED(model), KF_REQUIRED(messages),
               with_codec<F32Codec>(KF_REQUIRED(temperature)), KF_REQUIRED(max_tokens));

KF_JSON_RECORD(AnthropicRequest, KF_REQUIRED(model), KF_REQUIRED(max_tokens), KF_REQUIRED(system),
               KF_REQUIRED(messages), with_codec<F32Codec>(KF_REQUIRED(temperature)));

KF_JSON_RECORD(EmbedRequest, KF_REQUIRED(input), KF_REQUIRED(model), KF_REQUIRED(encoding_format));

KF_JSON_RECORD(OpenaiChoiceMessage, KF_DEFAULTED(content));

KF_JSON_RECORD(OpenaiChoice, KF_REQUIRED(message));

KF_JSON_RECORD(OpenaiChatResponse, KF_REQUIRED(choices));

KF_JSON_RECORD(AnthropicBlock, KF_REQUIRED(type), KF_DEFAULTED(text));

KF_JSON_RECORD(AnthropicResponse, KF_DEFAULTED(content));

KF_JSON_RECORD(EmbedData, with_codec<F32ListCodec>(KF_REQUIRED(embedding)));

KF_JSON_RECORD(EmbedResponse, KF_REQUIRED(data));

}  // namespace kf::json
