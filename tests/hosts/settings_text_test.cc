// Each host's settings syntax.
#include "hosts/setup/settings_text.h"

#include <gtest/gtest.h>

namespace kf::hosts {
namespace {

// Gemini's settings may carry comments, while Claude's and Codex's are read as plain JSON; each
// host is pinned on its own.
TEST(SettingsText, SyntaxOfEachHost) {
  EXPECT_EQ(settings_syntax(AgentHost::Gemini), json::JsonSyntax::JsonWithComments);
  EXPECT_EQ(settings_syntax(AgentHost::Claude), json::JsonSyntax::Json);
  EXPECT_EQ(settings_syntax(AgentHost::Codex), json::JsonSyntax::Json);
}

}  // namespace
}  // namespace kf::hosts
