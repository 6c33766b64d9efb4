// The fix labels of the one-line coach context: defaults for missing or
// mistyped members, sanitised texts, and the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/artifacts.h"
#include "core/json/json_value.h"

namespace kf {
namespace {

// A fix that is not an object and a member that is not a string are treated like a missing member.
// Defaults apply after sanitising, so a risk of two blanks also ends up as "needs_review".
TEST(FixLabelText, LabelsTakeTheTypeAndRiskOrTheirDefaults) {
  const struct {
    JsonValue fix;
    const char* label;
  } cases[] = {
      {{{"fix_type", "goal_anchor"}}, "goal_anchor (needs_review)"},
      {{{"fix_type", "tool_schema"}, {"risk", "safe"}}, "tool_schema (safe)"},
      {JsonValue(3), "fix (needs_review)"},
      {JsonValue::array({"goal_anchor"}), "fix (needs_review)"},
      {{{"fix_type", 7}, {"risk", nullptr}}, "fix (needs_review)"},
      {{{"fix_type", "a*b\tc"}, {"risk", "  "}}, "a_b c (needs_review)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_label_text({c.fix}, 3), std::vector<std::string>{c.label}) << c.label;
  }
}

// The limit keeps the first entries, so "d" and "e" are dropped. A limit of 0 is valid and gives
// no labels, as does an empty list.
TEST(FixLabelText, AtMostTheLimitInOrder) {
  std::vector<JsonValue> fixes;
  for (const char* type : {"a", "b", "c", "d", "e"}) fixes.push_back({{"fix_type", type}});
  EXPECT_EQ(fix_label_text(fixes, 3),
            (std::vector<std::string>{"a (needs_review)", "b (needs_review)", "c (needs_review)"}));
  EXPECT_TRUE(fix_label_text(fixes, 0).empty());
  EXPECT_TRUE(fix_label_text({}, 3).empty());
}

}  // namespace
}  // namespace kf
