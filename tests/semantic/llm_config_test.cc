/*
 * Checks how environment variables become an LLM configuration and how a wrong provider variable
 * is reported. Each table row sets a few variables inside a fresh scoped environment, calls the
 * function under test and compares the whole outcome. An absent result means that no provider was
 * chosen, or that the chosen one cannot be used. The rows together fix an order of precedence, so
 * a change to one rule can show up under the name of another row.
 */
#include "semantic/llm_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"

namespace kf {
namespace {

// Case is folded before the comparison but blanks are not trimmed: "OpenAI_Compatible" matches by
// way of "openai_compatible", while " openai" and "openai " match nothing. Hyphen and underscore
// spellings are both accepted for the compatible provider.
TEST(LlmProviderParse, NamesAreLowerCasedAndMatchedExactly) {
  struct Case {
    const char* text;
    std::optional<LlmProvider> expected;
  } cases[] = {
      {"openai", LlmProvider::OpenAi},
      {"OpenAI", LlmProvider::OpenAi},
      {"claude", LlmProvider::Anthropic},
      {"ANTHROPIC", LlmProvider::Anthropic},
      {"oai-compat", LlmProvider::OpenAiCompatible},
      {"openai-compatible", LlmProvider::OpenAiCompatible},
      {"OpenAI_Compatible", LlmProvider::OpenAiCompatible},
      {" openai", std::nullopt},
      {"openai ", std::nullopt},
      {"open ai", std::nullopt},
      {"", std::nullopt},
      {"gemini", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_llm_provider(c.text), c.expected) << c.text;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// The configuration a row should produce. Rows without one hold nullopt instead.
struct Expected {
  LlmProvider provider;
  std::string base_url;
  std::string model;
  // Empty both when no key was found and when the deciding variable was set to an empty string; a
  // missing key does not prevent a configuration.
  std::string api_key;
};

// A recognised provider name decides first, then the presence of the OpenAI key, then that of the
// Anthropic key, and last a base URL that is not empty. An unrecognised name is passed over: "
// openai" beside an Anthropic key gives Anthropic. A recognised compatible provider without a base
// URL gives nothing, even with an OpenAI key set, so there is no falling through to detection.
TEST(LlmConfigFromEnv, ResolutionOrderKeysBaseUrlsAndModels) {
  const std::string openai(kOpenAiBaseUrl);
  const std::string anthropic(kAnthropicBaseUrl);
  const std::string gpt(kOpenAiDefaultModel);
  const std::string haiku(kAnthropicDefaultModel);
  struct Case {
    const char* name;
    Vars vars;
    std::optional<Expected> expected;
  } cases[] = {
      {"nothing set", {}, std::nullopt},
      {"generic key alone chooses nothing", {{"KESTRELFIN_LLM_API_KEY", "k"}}, std::nullopt},
      {"openai key wins over anthropic key",
       {{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::OpenAi, openai, gpt, "o"}},
      {"detected openai ignores the generic key",
       {{"OPENAI_API_KEY", "o"}, {"KESTRELFIN_LLM_API_KEY", "k"}},
       Expected{LlmProvider::OpenAi, openai, gpt, "o"}},
      {"anthropic key alone",
       {{"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, "a"}},
      {"named provider in any case takes the generic key first",
       {{"KESTRELFIN_LLM_PROVIDER", "AnThRoPiC"},
        {"KESTRELFIN_LLM_API_KEY", "k"},
        {"OPENAI_API_KEY", "o"},
        {"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, "k"}},
      {"named provider falls back to its vendor key",
       {{"KESTRELFIN_LLM_PROVIDER", "anthropic"},
        {"OPENAI_API_KEY", "o"},
        {"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, "a"}},
      {"named provider without any key",
       {{"KESTRELFIN_LLM_PROVIDER", "claude"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, ""}},
      {"empty generic key beats the vendor key",
       {{"KESTRELFIN_LLM_PROVIDER", "openai"},
        {"KESTRELFIN_LLM_API_KEY", ""},
        {"OPENAI_API_KEY", "o"}},
       Expected{LlmProvider::OpenAi, openai, gpt, ""}},
      {"empty openai key still chooses openai",
       {{"OPENAI_API_KEY", ""}},
       Expected{LlmProvider::OpenAi, openai, gpt, ""}},
      {"provider with blanks is ignored",
       {{"KESTRELFIN_LLM_PROVIDER", " openai"}, {"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, "a"}},
      {"base url alone chooses a compatible endpoint",
       {{"KESTRELFIN_LLM_BASE_URL", "http://h:8/v1"}},
       Expected{LlmProvider::OpenAiCompatible, "http://h:8/v1", gpt, ""}},
      {"unknown provider with base url and generic key",
       {{"KESTRELFIN_LLM_PROVIDER", "gemini"},
        {"KESTRELFIN_LLM_BASE_URL", "http://h"},
        {"KESTRELFIN_LLM_API_KEY", "k"}},
       Expected{LlmProvider::OpenAiCompatible, "http://h", gpt, "k"}},
      {"empty base url alone", {{"KESTRELFIN_LLM_BASE_URL", ""}}, std::nullopt},
      {"compatible provider without base url",
       {{"KESTRELFIN_LLM_PROVIDER", "oai-compat"}, {"OPENAI_API_KEY", "o"}},
       std::nullopt},
      {"compatible provider with a base url of slashes only",
       {{"KESTRELFIN_LLM_PROVIDER", "oai-compat"}, {"KESTRELFIN_LLM_BASE_URL", "//"}},
       Expected{LlmProvider::OpenAiCompatible, "", gpt, ""}},
      {"compatible provider takes the openai key second, trailing slashes go",
       {{"KESTRELFIN_LLM_PROVIDER", "openai_compatible"},
        {"KESTRELFIN_LLM_BASE_URL", "http://h/v1//"},
        {"OPENAI_API_KEY", "o"}},
       Expected{LlmProvider::OpenAiCompatible, "http://h/v1", gpt, "o"}},
      {"empty base url is kept for openai",
       {{"OPENAI_API_KEY", "o"}, {"KESTRELFIN_LLM_BASE_URL", ""}},
       Expected{LlmProvider::OpenAi, "", gpt, "o"}},
      {"base url replaces the anthropic endpoint",
       {{"ANTHROPIC_API_KEY", "a"}, {"KESTRELFIN_LLM_BASE_URL", "http://127.0.0.1:9/"}},
       Expected{LlmProvider::Anthropic, "http://127.0.0.1:9", haiku, "a"}},
      {"model set even when empty",
       {{"OPENAI_API_KEY", "o"}, {"KESTRELFIN_LLM_MODEL", ""}},
       Expected{LlmProvider::OpenAi, openai, "", "o"}},
      {"model replaces the anthropic default",
       {{"ANTHROPIC_API_KEY", "a"}, {"KESTRELFIN_LLM_MODEL", "m1"}},
       Expected{LlmProvider::Anthropic, anthropic, "m1", "a"}},
      {"a key that is not UTF-8 counts as unset",
       {{"OPENAI_API_KEY", "\xff"}, {"ANTHROPIC_API_KEY", "a"}},
       Expected{LlmProvider::Anthropic, anthropic, haiku, "a"}},
  };
  // The rows are independent of each other, and the row name in each message tells which rule
  // broke.
  for (const auto& c : cases) {
    // Made anew in each pass, because a variable left over from an earlier row could choose the
    // provider for this one.
    test::ScopedEnv env(test::llm_env_names());
    for (const auto& [k, v] : c.vars) env.set(k, v);
    const auto got = LlmConfig::from_env();
    // Must be an ASSERT: the lines below read c.expected, which is empty when only the function
    // gave a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // Reached without a value only if none was expected, so there is nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->provider, c.expected->provider) << c.name;
    EXPECT_EQ(got->base_url, c.expected->base_url) << c.name;
    EXPECT_EQ(got->model, c.expected->model) << c.name;
    EXPECT_EQ(got->api_key, c.expected->api_key) << c.name;
  }
}

// A provider variable that is wrong is named with what is wrong, whether or
// not another variable chooses a provider.
TEST(LlmEnvProblem, NamesTheVariable) {
  // The shared end of two messages. Unset and empty base URLs are reported alike, and the quoted
  // provider before it is the user's own spelling, "oai-compat" or "openai-compatible".
  const std::string no_base =
      " needs KESTRELFIN_LLM_BASE_URL, the endpoint's API root (such as "
      "http://127.0.0.1:8000/v1)";
  // The problem is the full message, or nullopt if the provider variable is unset or usable. A
  // typo is reported even beside an OpenAI key, although that key would by itself choose a
  // provider.
  const struct {
    const char* name;
    Vars vars;
    std::optional<std::string> problem;
  } cases[] = {
      {"nothing set", {}, std::nullopt},
      {"a known provider", {{"KESTRELFIN_LLM_PROVIDER", "OpenAI"}}, std::nullopt},
      {"a typo",
       {{"KESTRELFIN_LLM_PROVIDER", "opneai"}},
       "KESTRELFIN_LLM_PROVIDER \"opneai\" names no provider (openai, anthropic or "
       "openai-compatible)"},
      {"a typo beside a key",
       {{"KESTRELFIN_LLM_PROVIDER", "opneai"}, {"OPENAI_API_KEY", "o"}},
       "KESTRELFIN_LLM_PROVIDER \"opneai\" names no provider (openai, anthropic or "
       "openai-compatible)"},
      {"compatible without a base URL",
       {{"KESTRELFIN_LLM_PROVIDER", "openai-compatible"}, {"OPENAI_API_KEY", "o"}},
       "KESTRELFIN_LLM_PROVIDER \"openai-compatible\"" + no_base},
      {"compatible with an empty base URL",
       {{"KESTRELFIN_LLM_PROVIDER", "oai-compat"}, {"KESTRELFIN_LLM_BASE_URL", ""}},
       "KESTRELFIN_LLM_PROVIDER \"oai-compat\"" + no_base},
      {"compatible with a base URL",
       {{"KESTRELFIN_LLM_PROVIDER", "oai-compat"}, {"KESTRELFIN_LLM_BASE_URL", "http://h"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env(test::llm_env_names());
    for (const auto& [k, v] : c.vars) env.set(k, v);
    // Compares optionals, so an unexpected message and a missing one both fail.
    EXPECT_EQ(llm_env_problem(), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace kf
