/*
 * Settles the LLM provider, key, API root and chat model from environment variables in a fixed
 * order of precedence. The provider comes first, because the key, the default root and the default
 * model depend on it. The reads share one helper that treats invalid UTF-8 as absent, while an
 * empty value still counts as set. The diagnosis uses the same helper and name parser, so its
 * message matches what the configuration step sees.
 */
#include "semantic/llm_config.h"

#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "platform/env.h"

namespace kf {
namespace {

// A variable's value when it is present and valid UTF-8.
std::optional<std::string> env_value(const std::string& name) {
  auto v = platform::get_env(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// KESTRELFIN_LLM_API_KEY, else the provider's own key variable, else empty.
std::string named_provider_key(LlmProvider provider) {
  // Presence decides, not content: a variable set to the empty string ends the search with an
  // empty key.
  if (auto key = env_value("KESTRELFIN_LLM_API_KEY")) return std::move(*key);
  const char* second = provider == LlmProvider::Anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY";
  if (auto key = env_value(second)) return std::move(*key);
  return {};
}

}  // namespace

std::optional<LlmProvider> parse_llm_provider(std::string_view text) {
  const std::string lowered = text::lower_case(text);
  if (lowered == "openai") return LlmProvider::OpenAi;
  if (lowered == "claude" || lowered == "anthropic") return LlmProvider::Anthropic;
  if (lowered == "oai-compat" || lowered == "openai-compatible" || lowered == "openai_compatible")
    return LlmProvider::OpenAiCompatible;
  return std::nullopt;
}

std::optional<std::string> llm_env_problem() {
  auto value = env_value("KESTRELFIN_LLM_PROVIDER");
  if (!value) return std::nullopt;
  const std::optional<LlmProvider> named = parse_llm_provider(*value);
  if (!named) {
    return "KESTRELFIN_LLM_PROVIDER " + text::debug_quoted(*value) +
           " names no provider (openai, anthropic or openai-compatible)";
  }
  auto base_url = env_value("KESTRELFIN_LLM_BASE_URL");
  if (*named == LlmProvider::OpenAiCompatible && (!base_url || base_url->empty())) {
    return "KESTRELFIN_LLM_PROVIDER " + text::debug_quoted(*value) +
           " needs KESTRELFIN_LLM_BASE_URL, the endpoint's API root (such as "
           "http://127.0.0.1:8000/v1)";
  }
  return std::nullopt;
}

std::optional<LlmConfig> LlmConfig::from_env() {
  LlmConfig config;
  std::optional<LlmProvider> named;
  // An unknown name leaves `named` empty, so the choice falls through to the key variables as if
  // no provider had been named.
  if (auto value = env_value("KESTRELFIN_LLM_PROVIDER")) named = parse_llm_provider(*value);
  auto base_url = env_value("KESTRELFIN_LLM_BASE_URL");

  if (named) {
    config.provider = *named;
    config.api_key = named_provider_key(*named);
  } else if (auto openai = env_value("OPENAI_API_KEY")) {
    config.provider = LlmProvider::OpenAi;
    config.api_key = std::move(*openai);
  } else if (auto anthropic = env_value("ANTHROPIC_API_KEY")) {
    config.provider = LlmProvider::Anthropic;
    config.api_key = std::move(*anthropic);
  } else if (base_url) {
    config.provider = LlmProvider::OpenAiCompatible;
    // OPENAI_API_KEY is known to be unset on this branch, so the key is KESTRELFIN_LLM_API_KEY or
    // empty.
    config.api_key = named_provider_key(LlmProvider::OpenAiCompatible);
  } else {
    return std::nullopt;
  }

  if (base_url) {
    if (config.provider == LlmProvider::OpenAiCompatible && base_url->empty()) return std::nullopt;
    config.base_url = std::move(*base_url);
  } else if (config.provider == LlmProvider::OpenAiCompatible) {
    // Reached only when this provider was named outright, since the other way to it requires a
    // base URL.
    return std::nullopt;
  } else {
    config.base_url =
        config.provider == LlmProvider::Anthropic ? kAnthropicBaseUrl : kOpenAiBaseUrl;
  }

  if (auto model = env_value("KESTRELFIN_LLM_MODEL")) {
    config.model = std::move(*model);
  } else {
    // An OpenAI-compatible endpoint also gets the OpenAI default model name.
    config.model =
        config.provider == LlmProvider::Anthropic ? kAnthropicDefaultModel : kOpenAiDefaultModel;
  }

  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  return config;
}

}  // namespace kf
