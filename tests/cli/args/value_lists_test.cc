// The value lists of the command line and the agent enumerations: texts and
// numbering, the conversion to reader formats, JSON reading and the
// similarity that chooses a tip.
#include "cli/args/value_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/args/did_you_mean.h"
#include "hosts/agent_enums.h"
#include "hosts/hook_event.h"

namespace kf::cli {
namespace {

// The agent enumerations and the hook events are the host layer's.
using namespace hosts;

// Consumers index price tables by the variant number.
TEST(ValueListsTest, NumbersFollowListOrder) {
  // Pins the raw number as well as the text: a variant inserted or moved ahead of this one would
  // shift it and make the price tables answer for the wrong preset.
  EXPECT_EQ(static_cast<int>(ProviderPreset::AnthropicClaude35Sonnet), 2);
  EXPECT_EQ(as_str(ProviderPreset::AnthropicClaude35Sonnet), "anthropic-claude-3-5-sonnet");
  EXPECT_EQ(as_str(ProviderPreset::GoogleGemini15Flash), "google-gemini-1-5-flash");
  EXPECT_EQ(as_str(TraceFormatArg::ClaudeCode), "claude-code");
  EXPECT_EQ(as_str(HookEvent::PreCompress), "pre-compress");
  EXPECT_EQ(as_str(AgentHost::Generic), "generic");
  EXPECT_EQ(as_str(AgentScope::Image), "image");
  EXPECT_EQ(as_str(AgentMode::Enforce), "enforce");
  // display gives the capitalised form, while as_str gives the lower-case spelling with hyphens.
  EXPECT_EQ(display(CoachMode::Passive), "Passive");
  EXPECT_EQ(display(CoachMode::Coach), "Coach");
}

// The two enumerations number their variants differently; the conversion
// goes by name.
TEST(ValueListsTest, TraceFormatConvertsByName) {
  const struct {
    TraceFormatArg arg;
    TraceFormat expected;
  } cases[] = {
      {TraceFormatArg::Auto, TraceFormat::Auto},
      {TraceFormatArg::Raw, TraceFormat::Raw},
      {TraceFormatArg::LangSmith, TraceFormat::LangSmith},
      {TraceFormatArg::Otel, TraceFormat::Otel},
      {TraceFormatArg::ClaudeCode, TraceFormat::ClaudeCode},
      {TraceFormatArg::Langfuse, TraceFormat::Langfuse},
      {TraceFormatArg::Phoenix, TraceFormat::Phoenix},
      {TraceFormatArg::Codex, TraceFormat::Codex},
      {TraceFormatArg::Gemini, TraceFormat::Gemini},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_trace_format(c.arg), c.expected) << as_str(c.arg);
    // The texts must agree too, so a variant renamed in only one of the two enumerations fails
    // here even when the conversion is right.
    EXPECT_EQ(as_str(to_trace_format(c.arg)), as_str(c.arg));
  }
  // The checks above go by name and would survive a reordering of TraceFormat; this one pins its
  // number for Auto.
  EXPECT_EQ(static_cast<int>(to_trace_format(TraceFormatArg::Auto)), 6);
}

// The log texts use underscores where as_str uses hyphens: pre_compress against pre-compress.
// PreCompress also shows that is_terminal cannot be derived from the event type, because it logs
// run_end and yet does not end the run.
TEST(ValueListsTest, HookEventLogTexts) {
  const struct {
    HookEvent event;
    const char* lifecycle;
    const char* type;
    bool terminal;
  } cases[] = {
      {HookEvent::SessionStart, "session_start", "run_start", false},
      {HookEvent::SessionEnd, "session_end", "run_end", true},
      {HookEvent::AfterAgent, "after_agent", "run_end", true},
      {HookEvent::SubagentStart, "subagent_start", "run_start", false},
      {HookEvent::SubagentStop, "subagent_stop", "run_end", true},
      {HookEvent::PreCompress, "pre_compress", "run_end", false},
      {HookEvent::Stop, "stop", "run_end", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lifecycle_event_text(c.event), c.lifecycle) << as_str(c.event);
    EXPECT_EQ(event_type_text(c.event), c.type) << as_str(c.event);
    EXPECT_EQ(is_terminal(c.event), c.terminal) << as_str(c.event);
  }
}

TEST(ValueListsTest, AgentEnumsReadFromJson) {
  EXPECT_EQ(json::from_json_text<AgentScope>("\"user\""), AgentScope::User);
  // A variant may also be written as an object with its name as the single key and null as the
  // value. Writing gives the plain string, as the next check shows.
  EXPECT_EQ(json::from_json_text<AgentHost>("{\"gemini\": null}"), AgentHost::Gemini);
  EXPECT_EQ(json::to_json_text(AgentHost::Gemini), "\"gemini\"");

  // Names match exactly, so neither a capital nor a leading blank is forgiven. The column is that
  // of the closing quote: both inputs are 8 characters long with their quotes.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"\"Claude\"",
       "unknown variant `Claude`, expected one of `auto`, `codex`, `claude`, `gemini`, `generic` "
       "at line 1 column 8"},
      {"\" codex\"",
       "unknown variant ` codex`, expected one of `auto`, `codex`, `claude`, `gemini`, `generic` "
       "at line 1 column 8"},
  };
  for (const auto& c : refused) {
    auto r = json::from_json_text<AgentHost>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // A valid AgentHost name is still refused here, because each enumeration accepts and lists only
  // its own names.
  auto mode = json::from_json_text<AgentMode>("\"auto\"");
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().message(),
            "unknown variant `auto`, expected one of `off`, `passive`, `coach`, `enforce` at "
            "line 1 column 6");
  // The variants have numbers in C++, but JSON must give the name.
  EXPECT_FALSE(json::from_json_text<AgentScope>("1").has_value());
}

// With m matching characters and t transpositions the result is the mean of m/|a|, m/|b| and
// (m-t)/m. MARTHA and MARHTA match in all 6 characters with one swapped pair, hence 1, 1 and 5/6.
// For lang and langfuse it is 4/4, 4/8 and 4/4. Case counts, so JSON and json share nothing.
TEST(SimilarityTest, Jaro) {
  const struct {
    const char* a;
    const char* b;
    double expected;
  } cases[] = {
      {"", "", 1.0},
      {"", "a", 0.0},
      {"a", "a", 1.0},
      {"JSON", "json", 0.0},
      {"Markdown", "markdown", (7.0 / 8 + 7.0 / 8 + 1.0) / 3},
      {"MARTHA", "MARHTA", (1.0 + 1.0 + 5.0 / 6) / 3},
      {"lang", "langfuse", (1.0 + 0.5 + 1.0) / 3},
      {"lang", "langsmith", (1.0 + 4.0 / 9 + 1.0) / 3},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},  // counted in characters
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(jaro(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
  }
}

TEST(SimilarityTest, MostSimilarTakesTheLaterOfEqualCandidates) {
  // Both candidates share three of four characters with abcz and score (3/4 + 3/4 + 1) / 3, so
  // only their position decides.
  constexpr std::string_view pair[] = {"abcx", "abcy"};
  EXPECT_EQ(most_similar("abcz", pair), "abcy");
  constexpr std::string_view formats[] = {"markdown", "json"};
  EXPECT_EQ(most_similar("jsno", formats), "json");
  // A best score can still be too low for a tip: xml shares just the m with markdown, which gives
  // (1/3 + 1/8 + 1) / 3, about 0.49, and nothing with json.
  EXPECT_EQ(most_similar("xml", formats), std::nullopt);
}

}  // namespace
}  // namespace kf::cli
