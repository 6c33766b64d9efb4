// The LLM provider settings of the process, read from the environment each
// time they are needed and never stored.
//
// Variables: KESTRELFIN_LLM_PROVIDER names the provider; without it,
// OPENAI_API_KEY chooses the OpenAI API, else ANTHROPIC_API_KEY the Anthropic
// API, else KESTRELFIN_LLM_BASE_URL an OpenAI-compatible endpoint.
// KESTRELFIN_LLM_API_KEY is the first-choice key of a named provider and of
// one chosen by base URL; KESTRELFIN_LLM_MODEL replaces the chat model. A
// variable counts as set when present with a valid UTF-8 value, even empty.
//
// The API key goes only into the authentication header of a request: it is
// never printed, logged or written anywhere, which is why LlmConfig has no
// printer of its own.
// Thread-safety: from_env reads the environment on the calling thread; see
// platform/env.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kf {

enum class LlmProvider : std::uint8_t {
  OpenAi,            // the OpenAI API: chat completions and embeddings, bearer key
  Anthropic,         // the Anthropic messages API: no embeddings
  OpenAiCompatible,  // the OpenAI request shapes at a configured base URL
};

// The provider a name stands for: lower-cases `text` and compares it exactly,
// without trimming. "openai"; "claude", "anthropic"; "oai-compat",
// "openai-compatible", "openai_compatible". Anything else gives none.
std::optional<LlmProvider> parse_llm_provider(std::string_view text);

// The API roots used when KESTRELFIN_LLM_BASE_URL is not set.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";

// The chat models used when KESTRELFIN_LLM_MODEL is not set.
inline constexpr std::string_view kAnthropicDefaultModel = "claude-haiku-4-5-20251001";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4o-mini";

struct LlmConfig {
  LlmProvider provider = LlmProvider::OpenAi;
  std::string base_url;  // the API root, never ending in "/"
  std::string model;     // chat model of chat and messages requests
  std::string api_key;   // may be empty: no bearer header is sent then

  // The settings from the environment, or none when no provider is
  // configured (or an OpenAI-compatible one has no non-empty base URL).
  static std::optional<LlmConfig> from_env();
};

// What is wrong with the provider variables, naming the variable, or none:
// a KESTRELFIN_LLM_PROVIDER that names no provider (from_env ignores it), or
// one naming an OpenAI-compatible endpoint without a non-empty
// KESTRELFIN_LLM_BASE_URL (from_env then gives none). The commands print it,
// as the error when from_env gives none, else as a warning.
std::optional<std::string> llm_env_problem();

}  // namespace kf
