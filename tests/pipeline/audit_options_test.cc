// The fixes file read from disk: the read's failures named after the file,
// and the text handed to the parser with the file's path.
#include "pipeline/audit_options.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

TEST(LoadFixesFile, ReadsAndParsesTheFile) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string message;  // empty: the file's one fix
  };
  const std::string fix =
      R"([{"fix_type":"tool_schema","target":"t","patch":"p","estimated_token_savings":5}])";
  const Case cases[] = {
      {"fixes", fix.c_str(), ""},
      {"missing", nullptr, "Cannot read fixes file: {path}: No such file or directory"},
      {"not UTF-8", "[\"\xff\"]",
       "Cannot read fixes file: {path}: stream did not contain valid UTF-8"},
      {"wrong shape", "5",
       "{path} is neither a Fix array nor an audit report with a `fixes` field"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".json");
    if (c.content) {
      ASSERT_TRUE(platform::write_file_atomic(path, c.content));
    }
    auto fixes = load_fixes_file(path);
    if (c.message.empty()) {
      ASSERT_TRUE(fixes) << fixes.error().chained();
      ASSERT_EQ(fixes->fixes.size(), 1u);
      EXPECT_EQ(fixes->fixes[0].target, "t");
      continue;
    }
    ASSERT_FALSE(fixes) << c.name;
    std::string expected = c.message;
    expected.replace(expected.find("{path}"), 6, path);
    EXPECT_EQ(fixes.error().chained(), expected) << c.name;
  }
}

}  // namespace
}  // namespace kf
