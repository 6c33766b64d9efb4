// Scope roots, confinement, link refusal, backups and the confined reads and
// writes, on real files of a temporary directory; and the run identifiers.
#include "hosts/scope_root.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/agent_project.h"
#include "hosts/run_context.h"
#include "core/provenance/digest.h"
#include "support/fake_clock.h"

namespace kf::hosts {
namespace {

using test::AgentProject;

class ScopeRoot : public AgentProject {
 protected:
  ScopeRoot() {
    EXPECT_TRUE(platform::create_dirs(root() + "/inside"));
    EXPECT_TRUE(platform::create_dirs(dir_.file("outside")));
    std::filesystem::create_directory_symlink(root() + "/inside", root() + "/link");
    std::filesystem::create_directory_symlink(dir_.file("outside"), root() + "/escape");
  }
  std::string root() const { return dir_.file("root"); }
};

TEST_F(ScopeRoot, ConfinementRefusesEscapesAndLinks) {
  const std::string r = root();
  const struct {
    std::string target, error;  // "" = accepted
  } cases[] = {
      {r, ""},
      {r + "/inside/new/deeper/file", ""},
      {r + "/missing/dir/file", ""},
      {r + "/a/../../etc/x", "unsafe run artifacts path component in " + r + "/a/../../etc/x"},
      {dir_.file("rootbc/file"), "refusing to access run artifacts outside scope root " + r +
                                     ": " + dir_.file("rootbc/file")},
      {r + "/link/file", "refusing to access run artifacts through symlink " + r + "/link"},
      {r + "/escape", "refusing to access run artifacts through symlink " + r + "/escape"},
  };
  for (const auto& c : cases) {
    auto st = confine_to_scope_root(r, c.target, "run artifacts");
    EXPECT_EQ(st ? "" : st.error().chained(), c.error) << c.target;
  }
  // The root itself may be reached through a link.
  std::filesystem::create_directory_symlink(r, dir_.file("root-link"));
  EXPECT_TRUE(confine_to_scope_root(dir_.file("root-link"), dir_.file("root-link/inside/x"),
                                    "run artifacts"));
  // A relative target is taken from the working directory.
  std::filesystem::current_path(r);
  EXPECT_TRUE(confine_to_scope_root(r, "inside/x", "run artifacts"));
  EXPECT_EQ(resolve_artifact_dir(r, "runs"), r + "/runs");
  EXPECT_FALSE(resolve_artifact_dir(r, "/runs"));
}

TEST_F(ScopeRoot, ConfinedReadsAndWrites) {
  const std::string r = root();
  const std::string file = r + "/inside/run/manifest.json";
  EXPECT_EQ(read_confined_file(r, file, "run manifest").value(), std::nullopt);
  ASSERT_TRUE(write_file_atomically(r, file, "", "run manifest"));
  EXPECT_EQ(read_confined_file(r, file, "run manifest").value(), "");
  ASSERT_TRUE(write_file_atomically(r, file, "{}", "run manifest"));
  EXPECT_EQ(platform::read_file(file), "{}");
  EXPECT_TRUE(std::filesystem::is_empty(r + "/inside/run") == false);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r + "/inside/run"),
                          std::filesystem::directory_iterator()),
            1);

  std::filesystem::create_symlink(dir_.file("outside/target"), r + "/inside/linked.json");
  auto st = write_file_atomically(r, r + "/inside/linked.json", "x", "run manifest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(),
            "refusing to access run manifest through symlink " + r + "/inside/linked.json");
  EXPECT_EQ(ensure_not_symlink(r + "/inside/linked.json", "policy").error().chained(),
            "refusing to modify symlinked policy at " + r + "/inside/linked.json");
  EXPECT_TRUE(ensure_not_symlink(r + "/inside/missing", "policy"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside/target")));
  EXPECT_TRUE(std::filesystem::is_symlink(r + "/inside/linked.json"));
  EXPECT_FALSE(write_file_atomically(r, r + "/escape/x.json", "x", "run manifest"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside/x.json")));

  write("root/inside/bad.txt", "\xff\xfe");
  EXPECT_EQ(read_confined_file(r, r + "/inside/bad.txt", "events spool").error().chained(),
            "stream did not contain valid UTF-8");
}

TEST_F(ScopeRoot, BackupsAreTimestampedSiblings) {
  test::FakeClock clock(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) +
                        std::chrono::hours(5) + std::chrono::minutes(6) +
                        std::chrono::seconds(7) + std::chrono::milliseconds(89));
  EXPECT_EQ(timestamped_backup_path(root() + "/none.json", "bak", clock).value(), std::nullopt);
  write("root/settings.json", "old");
  EXPECT_EQ(timestamped_backup_path(root() + "/settings.json", "bak", clock).value(),
            root() + "/settings.json.bak.20260304050607089");
  EXPECT_EQ(platform::read_file(root() + "/settings.json"), "old");
  write("root/\xff.json", "bytes");
  auto backup = timestamped_backup_path(root() + "/\xff.json", "invalid", clock);
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ(**backup, root() + "/config.invalid.20260304050607089");
  EXPECT_EQ(platform::read_file(**backup), "bytes");
}

TEST_F(ScopeRoot, ScopeAndProjectRoots) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("child/below")));
  write("child/kestrelfin.toml", "");
  EXPECT_EQ(find_project_root(dir_.file("child/below")), dir_.file("child"));
  EXPECT_EQ(find_project_root(dir_.file("child")), dir_.file("child"));
  EXPECT_EQ(find_project_root(dir_.file("outside")), dir_.path());

  test::ScopedEnv home({"HOME", "USERPROFILE"});
  home.set("HOME", dir_.path());
  home.set("USERPROFILE", "/elsewhere");
  EXPECT_EQ(resolve_scope_root(AgentScope::User), dir_.path());
  home.unset("HOME");
  home.unset("USERPROFILE");
  EXPECT_EQ(resolve_scope_root(AgentScope::User).error().message(),
            "HOME/USERPROFILE is not set for user scope");
  EXPECT_EQ(resolve_scope_root(AgentScope::Image).error().message(),
            "image scope requires KESTRELFIN_IMAGE_ROOT to name the provisioned image root");
  env_.set("KESTRELFIN_IMAGE_ROOT", dir_.file("nope"));
  EXPECT_EQ(resolve_scope_root(AgentScope::Image).error().chained(),
            "KESTRELFIN_IMAGE_ROOT does not exist: " + dir_.file("nope"));
  write("image-file", "");
  env_.set("KESTRELFIN_IMAGE_ROOT", dir_.file("image-file"));
  EXPECT_EQ(resolve_scope_root(AgentScope::Image), dir_.file("image-file"));
  EXPECT_EQ(resolve_scope_root(AgentScope::Project), dir_.path());
}

TEST(RunContextTest, IdentifierForms) {
  const std::string a = generate_id("run"), b = generate_id("run");
  EXPECT_TRUE(std::regex_match(a, std::regex("run-[0-9]{13}-[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(derive_stable_id("agent", "x"), "agent-" + sha256_hex("x").substr(0, 24));
  EXPECT_TRUE(std::regex_match(random_hex_id(16), std::regex("[0-9a-f]{32}")));
  std::string hex = "x";
  const std::uint8_t bytes[] = {10, 255};
  append_hex_bytes(hex, bytes);
  EXPECT_EQ(hex, "x0aff");
}

TEST(RunContextTest, Traceparent) {
  const std::string trace = "0AF7651916CD43DD8448EB211C80319C";
  const std::string span = "b7ad6b7169203331";
  const std::string ok = "00-" + trace + "-" + span + "-01";
  EXPECT_EQ(parse_traceparent(ok), std::pair(trace, span));
  EXPECT_TRUE(parse_traceparent("00-" + trace + "-" + span + "-00"));
  for (const std::string& bad :
       {"00-" + std::string(32, '0') + "-" + span + "-01", "01-" + trace + "-" + span + "-01",
        ok + "-x", ok + "\n", "00-" + trace.substr(1) + "-" + span + "-01",
        "00-" + trace + "-" + std::string(16, '0') + "-01", "00-" + trace + "-" + span + "-0g",
        std::string()}) {
    auto r = parse_traceparent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chained(), "TRACEPARENT must be a valid W3C version 00 trace context");
  }
  EXPECT_TRUE(parse_traceparent(new_traceparent()));
}

TEST(RunContextTest, EnvironmentValues) {
  test::ScopedEnv env({"KF_RUN_CONTEXT_VAR"});
  for (const std::string unset : {"", "   ", "\xff", "\xe3\x80\x80"}) {
    env.set("KF_RUN_CONTEXT_VAR", unset);
    EXPECT_EQ(read_env_var("KF_RUN_CONTEXT_VAR"), std::nullopt) << unset;
  }
  env.set("KF_RUN_CONTEXT_VAR", " kept ");
  EXPECT_EQ(read_env_var("KF_RUN_CONTEXT_VAR"), " kept ");
}

}  // namespace
}  // namespace kf::hosts
