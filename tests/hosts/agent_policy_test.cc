// The project policy file: defaults, mapping, validation, template text and
// description.
#include "hosts/agent_policy.h"

#include <gtest/gtest.h>

#include "support/agent_project.h"

namespace kf::hosts {
namespace {

using test::AgentProject;

// Keeps one policy file per test: each load() replaces the text of the previous one, so cases in a
// loop do not add up.
class PolicyFile : public AgentProject {
 protected:
  Result<AgentPolicy> load(const std::string& text) {
    write("kestrelfin.toml", text);
    return load_agent_policy(dir_.file("kestrelfin.toml"));
  }
  // The expected errors are built from this path because the messages quote it in full.
  std::string path() const { return dir_.file("kestrelfin.toml"); }
};

TEST_F(PolicyFile, EmptyAndPartialFilesTakeTheDefaults) {
  EXPECT_EQ(load(""), AgentPolicy{});
  // Settings may sit under a [kestrelfin] table. Unknown keys are skipped, and the mode in the
  // unrelated [ignored] table must not replace "passive".
  auto p = load(
      "[kestrelfin]\nmode = \"passive\"\nmin_steps = 2\nunknown = 1\n"
      "[kestrelfin.quality]\nverifier = \"pytest\"\nother = true\n"
      "[ignored]\nmode = \"off\"\n");
  ASSERT_TRUE(p) << p.error().chained();
  EXPECT_EQ(p->mode, AgentMode::Passive);
  EXPECT_EQ(p->min_steps, 2u);
  EXPECT_EQ(p->quality.verifier, "pytest");
  // The same settings are also read from the top level, with an inline table for enforcement. Raw
  // privacy is set as well because persist_raw_content is refused without it.
  p = load("enforcement = { enabled = true }\nprivacy = \"raw\"\npersist_raw_content = true\n");
  ASSERT_TRUE(p) << p.error().chained();
  EXPECT_TRUE(p->enforcement.enabled);
  EXPECT_TRUE(p->persist_raw_content);
}

TEST_F(PolicyFile, FailuresNameTheFileAndTheCause) {
  // This prefix marks values that do not fit their field's type or names. Rules on well-typed
  // values give messages that start with the path instead: schema_version = 4294967296 is one
  // above the u32 maximum and fails the first way, while 2 fits and fails the second.
  const std::string fields = "invalid KestrelFin policy fields in " + path() + ": ";
  const struct {
    std::string text, error;
  } cases[] = {
      {"mode = \"Coach\"\n",
       fields + "mode: unknown variant `Coach`, expected one of `off`, `passive`, `coach`, "
                "`enforce`"},
      {"capture = \"Auto\"\n", fields + "capture: unknown variant `Auto`, expected one of "
                                        "`auto`, `manual`, `off`"},
      {"schema_version = -1\n",
       fields + "schema_version: invalid value: integer `-1`, expected u32"},
      {"schema_version = 4294967296\n",
       fields + "schema_version: invalid value: integer `4294967296`, expected u32"},
      {"hermetic = \"true\"\n", fields + "hermetic: invalid type: string, expected a boolean"},
      {"min_steps = 5.0\n", fields + "min_steps: invalid type: float, expected u64"},
      {"kestrelfin = \"x\"\n", fields + "kestrelfin: invalid type: string, expected a table"},
      {"quality = 3\n", fields + "quality: invalid type: integer, expected a table"},
      {"schema_version = 2\n", path() + " must use schema_version = 1"},
      {"min_steps = 1\n", path() + " min_steps must be at least 2"},
      {"artifact_dir = \"   \"\n", path() + " artifact_dir must not be empty"},
      {"persist_raw_content = true\n", path() + " persist_raw_content requires privacy = \"raw\""},
  };
  for (const auto& c : cases) {
    auto p = load(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().chained(), c.error) << c.text;
  }
  // A repeated key is a TOML error, found before any field is mapped. Only the prefix is compared,
  // leaving the parser's own wording free.
  auto dup = load("mode = \"off\"\nmode = \"coach\"\n");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().chained().starts_with("invalid TOML policy " + path() + ": "))
      << dup.error().chained();
  // The byte 0xff cannot occur in UTF-8, so this fails as a read error rather than a TOML error.
  write("kestrelfin.toml", "mode = \"\xff\"\n");
  EXPECT_EQ(load_agent_policy(path()).error().chained(),
            "cannot read KestrelFin policy " + path() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(
      load_agent_policy(dir_.file("none.toml")).error().chained(),
      "cannot read KestrelFin policy " + dir_.file("none.toml") + ": No such file or directory");
}

TEST_F(PolicyFile, ArtifactDirMustBeAConfinedRelativePath) {
  // The doubled escapes pass through C++ and then TOML, so the last case arrives as a\..\b.
  // Backslashes count as separators and drive prefixes are refused even where the platform uses
  // only slashes.
  for (const std::string bad :
       {"/runs", "C:\\\\runs", "../runs", "./runs", "runs/../x", "a\\\\..\\\\b"}) {
    auto p = load("artifact_dir = \"" + bad + "\"\n");
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().chained(), path() + " artifact_dir must be a confined relative path")
        << bad;
  }
  // A "." is refused at the start but allowed inside. Accepted paths are stored as written,
  // without tidying "a//b" or trimming the leading space.
  for (const std::string good : {"runs", "a/b", "a/./b", "a//b", " lead"}) {
    auto p = load("artifact_dir = \"" + good + "\"\n");
    ASSERT_TRUE(p) << good << ": " << p.error().chained();
    EXPECT_EQ(p->artifact_dir, good);
  }
}

TEST_F(PolicyFile, TemplateTextReadsBack) {
  // The plain keys must come before [quality], since TOML assigns every key after a table header
  // to that table.
  EXPECT_EQ(AgentPolicy{}.to_toml_text(),
            "schema_version = 1\nmode = \"coach\"\ncapture = \"auto\"\nhermetic = true\n"
            "privacy = \"local-redacted\"\npersist_raw_content = false\n"
            "artifact_dir = \".kestrelfin/runs\"\nmin_steps = 5\n\n[quality]\nverifier = \"\"\n\n"
            "[enforcement]\nenabled = false\n");
  AgentPolicy p;
  p.mode = AgentMode::Enforce;
  p.enforcement.enabled = true;
  p.artifact_dir = "my \"runs\"";
  p.quality.verifier = "say \"ok\"\t\x01";
  const std::string text = p.to_toml_text();
  EXPECT_NE(text.find("verifier = \"say \\\"ok\\\"\\t\\u0001\"\n"), std::string::npos) << text;
  EXPECT_EQ(load(text), p);
}

TEST_F(PolicyFile, PolicyPathAndDescription) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("sub/deeper")));
  std::filesystem::current_path(dir_.file("sub/deeper"));
  // With no policy file found yet, the answer is the path in the working folder. Once one exists
  // two levels up, the same call returns that one.
  EXPECT_EQ(project_policy_path(), dir_.file("sub/deeper/kestrelfin.toml"));
  write("kestrelfin.toml", "mode = \"off\"\n");
  EXPECT_EQ(project_policy_path(), path());

  auto [described, error] = describe_policy_file(path());
  EXPECT_EQ(error, std::nullopt);
  // Mode "off" gives false here although capture is left at its default, "auto".
  EXPECT_EQ(described["automatic_capture"], false);
  EXPECT_EQ(described["mode"], "off");
  EXPECT_EQ(described["verifier"], "");
  EXPECT_EQ(described["valid"], true);

  // A missing file counts as valid here, while load_agent_policy reports an error for it. The
  // whole object is compared, so no policy fields such as mode may appear.
  auto missing = describe_policy_file(dir_.file("nope.toml"));
  EXPECT_EQ(missing.first, JsonValue({{"automatic_capture", false},
                                      {"exists", false},
                                      {"path", dir_.file("nope.toml")},
                                      {"valid", true}}));
  write("kestrelfin.toml", "min_steps = 1\n");
  auto invalid = describe_policy_file(path());
  // The path appears twice: once from the description's prefix and once from the rule's own
  // message.
  EXPECT_EQ(invalid.second,
            "invalid policy " + path() + ": " + path() + " min_steps must be at least 2");
  EXPECT_EQ(invalid.first["error"], *invalid.second);
  EXPECT_EQ(invalid.first["valid"], false);
}

}  // namespace
}  // namespace kf::hosts
