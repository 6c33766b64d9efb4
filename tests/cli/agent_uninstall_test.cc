// `agent uninstall`: what the state shows to be the installer's goes (hook
// groups of ours even when edited, unchanged MCP entries and owned files,
// created files and folders left empty); shared and edited owned content
// stays; a file that cannot be read stops it; the state loses the selected
// records.
#include <gtest/gtest.h>

#include "core/json/json_writer.h"
#include "install_fixture.h"

namespace kf::cli {
namespace {

using agent_test::InstallProject;
using agent_test::texts_of;

class AgentUninstall : public InstallProject {};

TEST_F(AgentUninstall, NothingRecorded) {
  const JsonValue r = uninstall({});
  EXPECT_EQ(texts_of(r["actions"]), std::vector<std::string>{"no matching recorded installation"});
  EXPECT_EQ(r["removed_records"], 0);
  EXPECT_FALSE(exists(".kestrelfin"));
}

TEST_F(AgentUninstall, InvalidStateIsRefused) {
  write_file(".kestrelfin/agent-install.json", "{\"schema_version\": 2}");
  auto run = agent({"uninstall"});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "cannot safely uninstall from invalid state " +
                           abs(".kestrelfin/agent-install.json") +
                           "; repair or restore its backup first");
}

TEST_F(AgentUninstall, AutoTakesTheScopeAndKeepsAnotherScopesRecord) {
  install({"--host", "claude"});
  install({"--host", "codex"});
  install({"--host", "gemini", "--scope", "user"});
  // A user-scope record kept in the project's state file stays there.
  JsonValue state = read_json(".kestrelfin/agent-install.json");
  JsonValue user_state = read_json("home/.kestrelfin/agent-install.json");
  state["installations"].push_back(user_state["installations"][0]);
  write(".kestrelfin/agent-install.json", json::to_pretty_text(state));

  const JsonValue r = uninstall({});
  EXPECT_EQ(r["removed_records"], 2);
  const auto actions = texts_of(r["actions"]);
  EXPECT_EQ(actions.back(), "update state " + abs(".kestrelfin/agent-install.json"));
  EXPECT_NE(
      std::find(actions.begin(), actions.end(),
                "remove 4 KestrelFin hook group(s) from " + abs(".claude/settings.local.json")),
      actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "remove policy " + abs("kestrelfin.toml")),
            actions.end());
  const JsonValue after = read_json(".kestrelfin/agent-install.json");
  ASSERT_EQ(after["installations"].size(), 1u);
  EXPECT_EQ(after["installations"][0]["scope"], "user");
  // Everything install created is gone again, folders included.
  for (const char* gone : {"kestrelfin.toml", ".agents", ".codex", ".claude", ".mcp.json"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
}

TEST_F(AgentUninstall, SharedPolicyEditedContentAndTheLastRecord) {
  install({"--host", "claude"});
  install({"--host", "codex"});
  // An edited Claude hook group is still ours and goes; an edited skill stays.
  JsonValue settings = read_json(".claude/settings.local.json");
  settings["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"] = 5;
  write(".claude/settings.local.json", json::to_pretty_text(settings));
  write(".claude/skills/kestrelfin/SKILL.md", "edited");

  const JsonValue claude = uninstall({"--host", "claude"});
  const auto actions = texts_of(claude["actions"]);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "keep shared " + abs("kestrelfin.toml")),
            actions.end());
  EXPECT_EQ(texts_of(claude["warnings"]),
            (std::vector<std::string>{"removed 1 edited KestrelFin hook group(s) from " +
                                          abs(".claude/settings.local.json"),
                                      "left user-modified agent_skill in place: " +
                                          abs(".claude/skills/kestrelfin/SKILL.md")}));
  EXPECT_EQ(read(".claude/skills/kestrelfin/SKILL.md"), "edited");
  EXPECT_TRUE(exists("kestrelfin.toml"));
  // The files install created held nothing else: they go, without backups.
  EXPECT_FALSE(exists(".claude/settings.local.json"));
  EXPECT_FALSE(exists(".mcp.json"));
  EXPECT_EQ(names_in(".claude"), std::vector<std::string>{"skills"});

  // The last record: the state and the then empty .kestrelfin go.
  const JsonValue codex = uninstall({"--host", "codex"});
  EXPECT_EQ(texts_of(codex["actions"]).back(),
            "remove state " + abs(".kestrelfin/agent-install.json"));
  EXPECT_FALSE(exists(".kestrelfin"));
  EXPECT_FALSE(exists("kestrelfin.toml"));
}

TEST_F(AgentUninstall, MalformedJsonMcpFailsAndKeepsTheState) {
  install({"--host", "claude"});
  const std::string state = read(".kestrelfin/agent-install.json");
  write(".mcp.json", "{not json");
  auto run = agent({"uninstall", "--host", "claude"});
  EXPECT_FALSE(run.ok);
  EXPECT_FALSE(run.error.empty());
  EXPECT_EQ(read(".kestrelfin/agent-install.json"), state);
}

TEST_F(AgentUninstall, DryRunSaysWouldRemoveAndChangesNothing) {
  install({"--host", "claude"});
  const auto before = snapshot();
  auto text = agent({"uninstall", "--dry-run"});
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_TRUE(
      text.out.starts_with("Would remove 1 KestrelFin agent installation record(s).\n- "
                           "remove 4 KestrelFin hook group(s) from "));
  const JsonValue dry = uninstall({"--dry-run"});
  EXPECT_EQ(snapshot(), before);
  const JsonValue real = uninstall({});
  auto dry_actions = texts_of(dry["actions"]);
  dry_actions.push_back("remove state " + abs(".kestrelfin/agent-install.json"));
  EXPECT_EQ(texts_of(real["actions"]), dry_actions);
  EXPECT_EQ(real["warnings"], dry["warnings"]);
}

}  // namespace
}  // namespace kf::cli
