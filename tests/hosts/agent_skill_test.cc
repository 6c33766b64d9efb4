// The skill text install writes: byte for byte the golden file, ASCII, every
// line ended by CR LF, with its front matter and sections in order.
#include "hosts/setup/agent_skill.h"

#include <gtest/gtest.h>

#include <string>

#include "support/golden.h"

namespace kf::hosts {
namespace {

TEST(AgentSkill, TextIsTheGoldenFileOfCrLfAsciiLines) {
  const std::string text(agent_skill_text());
  test::expect_golden("cli/agent/SKILL.md", text);
  EXPECT_EQ(text.size(), 4332u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass the
    // ASCII check.
    const auto c = static_cast<unsigned char>(text[i]);
    ASSERT_LT(c, 0x80u) << "byte " << i;
    if (c == '\n') {
      // Checking both directions, LF after CR here and CR before LF below, rules out a stray half
      // of a line ending anywhere.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
      ++lines;
    } else if (c == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
  EXPECT_EQ(lines, 123u);
  EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST(AgentSkill, FrontMatterAndSectionsComeInOrder) {
  const std::string text(agent_skill_text());
  EXPECT_TRUE(
      text.starts_with("---\r\nname: kestrelfin\r\ndescription: Audit and improve "
                       "AI-agent token efficiency locally. Use when"));
  // The leading CR LF ties a heading to the start of a line. The last marker has none, so it may
  // stand anywhere after the MCP heading.
  const char* const markers[] = {
      "\r\nlicense: MIT\r\n---\r\n",
      "\r\n# KestrelFin agent efficiency supervisor\r\n",
      "\r\n## Non-negotiable reporting rules\r\n",
      "\r\n## Resolve and diagnose\r\n",
      "\r\n## Trusted setup\r\n",
      "\r\n## Find an input\r\n",
      "\r\n## Audit\r\n",
      "\r\n## Preview and verify changes\r\n",
      "\r\n## MCP workflow\r\n",
      "`record_validation`",
  };
  std::size_t at = 0;
  for (const char* marker : markers) {
    const std::size_t found = text.find(marker, at);
    ASSERT_NE(found, std::string::npos) << marker;
    // Moving on by one byte, not by the marker's length, lets the next marker begin with the CR LF
    // that ends this one.
    at = found + 1;
  }
}

}  // namespace
}  // namespace kf::hosts
