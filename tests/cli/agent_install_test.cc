// `agent install`: the policy, skill, hook and MCP steps in order, the state
// written last and only on change, dry runs that touch nothing, and the
// host, mode and policy choices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "install_fixture.h"
#include "support/scoped_umask.h"

namespace kf::cli {
namespace {

using agent_test::InstallProject;
using agent_test::texts_of;

// Runs install through the fixture and compares its report with the files it leaves behind.
// install() gives the JSON report, while agent() gives the raw result with its text and error,
// which the tests for refusals and text output need. User-scope files appear under home/, project
// files at the root that abs() builds paths from. Tests that expect no write compare a snapshot()
// from before the command with one from after. Steps within a test build on each other: a later
// install meets the state and files of the earlier one, so their order matters.
class AgentInstall : public InstallProject {};

TEST_F(AgentInstall, FreshClaudeProjectThenAgainThenDryRunElsewhere) {
  const JsonValue first = install({"--host", "claude"});
  // The comparison keeps the order, so a step that moves fails just as a missing one does. With
  // the state last, it cannot record a step that a failure kept from happening.
  const std::vector<std::string> expected = {
      "create policy " + abs("kestrelfin.toml"),
      "create agent_skill " + abs(".claude/skills/kestrelfin/SKILL.md"),
      "update claude hooks in " + abs(".claude/settings.local.json"),
      "register kestrelfin-mcp in " + abs(".mcp.json"),
      "write state " + abs(".kestrelfin/agent-install.json")};
  EXPECT_EQ(texts_of(first["actions"]), expected);
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(first["automatic_capture"], true);
  EXPECT_EQ(first["capture_status"], "complete_when_transcript_available");
  EXPECT_EQ(first["hook_trust_required"], false);
  EXPECT_EQ(first["mcp_registered"], true);
  EXPECT_EQ(first["policy"]["path"], abs("kestrelfin.toml"));
  const JsonValue& record = first["record"];
  EXPECT_EQ(record["host"], "claude");
  // The two owned paths are the files install writes whole, the skill and the policy. The settings
  // file can hold other programs' content, so it is listed under modified_paths and its hook
  // groups are recorded one by one.
  EXPECT_EQ(record["owned_paths"].size(), 2u);
  EXPECT_EQ(record["managed_hooks"].size(), 4u);
  EXPECT_EQ(texts_of(record["modified_paths"]),
            std::vector<std::string>{abs(".claude/settings.local.json")});
  EXPECT_EQ(record["managed_configs"][0]["kind"], "json_mcp");
  EXPECT_EQ(read_json(".mcp.json")["mcpServers"]["kestrelfin"]["command"], "kestrelfin-mcp");

  // Again: only the policy step speaks, and no file is rewritten.
  const auto before = snapshot();
  const JsonValue second = install({"--host", "claude"});
  EXPECT_EQ(texts_of(second["actions"]),
            std::vector<std::string>{"reuse existing policy " + abs("kestrelfin.toml")});
  EXPECT_EQ(second["changed"], false);
  // The whole record is compared, so nothing in it may vary from run to run. A field such as the
  // time of the run would make every repeat a change and rewrite the state.
  EXPECT_EQ(second["record"], first["record"]);
  EXPECT_EQ(snapshot(), before);

  // The text report.
  auto text = agent({"install", "--host", "claude"});
  ASSERT_TRUE(text.ok) << text.error;
  // The hint is printed even here, where the run changed nothing.
  EXPECT_EQ(text.out,
            "Installed KestrelFin for claude at project scope in coach mode.\n- reuse "
            "existing policy " +
                abs("kestrelfin.toml") + "\nWarning: " + claude_pending_hint() + "\n");
}

// The text and JSON dry runs come before the real install in the same fresh project, so all three
// plan from the same start. Had a dry run written something, the real run's actions would differ
// too.
TEST_F(AgentInstall, DryRunReportsTheSameAndCreatesNothing) {
  const auto before = snapshot();
  auto run = agent({"install", "--host", "claude", "--dry-run"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(
      run.out.starts_with("Would install KestrelFin for claude at project scope in "
                          "coach mode.\n- create policy "));
  const JsonValue dry = install({"--host", "claude", "--dry-run"});
  EXPECT_EQ(dry["changed"], true);
  EXPECT_EQ(dry["dry_run"], true);
  // Four and not five: the dry run lists the policy, skill, hook and MCP steps but no state line.
  // That line is appended below before the two lists are compared.
  EXPECT_EQ(dry["actions"].size(), 4u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(exists(".claude"));
  EXPECT_FALSE(exists(".kestrelfin"));
  const JsonValue real = install({"--host", "claude"});
  auto dry_actions = texts_of(dry["actions"]);
  dry_actions.push_back("write state " + abs(".kestrelfin/agent-install.json"));
  EXPECT_EQ(texts_of(real["actions"]), dry_actions);
  // A dry run must also work out the record it would store, not just the action texts.
  EXPECT_EQ(real["record"]["managed_hooks"], dry["record"]["managed_hooks"]);
  EXPECT_EQ(real["record"]["owned_paths"], dry["record"]["owned_paths"]);
}

TEST_F(AgentInstall, UserScopeRepeatSaysNoChanges) {
  const JsonValue first = install({"--host", "codex", "--scope", "user"});
  // User scope has no policy step, so the path is null.
  EXPECT_EQ(first["policy"]["path"], nullptr);
  EXPECT_EQ(first["hook_trust_required"], true);
  // read() gives this marker text for an absent file, so the pair of checks shows that the state
  // went to the home folder and not to the project.
  EXPECT_EQ(read(".kestrelfin/agent-install.json"), "<missing>");
  EXPECT_NE(read("home/.kestrelfin/agent-install.json"), "<missing>");
  // The Codex configuration is TOML, so the server goes in as a block of text between marker
  // lines. The whole file is compared, which also rules out a blank line before the block when the
  // file is new.
  EXPECT_EQ(read("home/.codex/config.toml"),
            "# >>> kestrelfin managed mcp >>>\n[mcp_servers.kestrelfin]\ncommand = "
            "\"kestrelfin-mcp\"\n# <<< kestrelfin managed mcp <<<\n");
  const JsonValue second = install({"--host", "codex", "--scope", "user"});
  // Without a policy step a repeat has nothing to list, and this line stands in for the empty
  // list. At project scope the line about reusing the policy takes that place.
  EXPECT_EQ(texts_of(second["actions"]),
            std::vector<std::string>{"no changes; installation is already current"});
  EXPECT_EQ(second["changed"], false);
}

TEST_F(AgentInstall, ImageAndUserScopesUseTheirOwnRootsAndFiles) {
  std::filesystem::create_directories(abs("img"));
  // Places the image root in a folder of its own inside the project, so that files written to the
  // wrong scope can be told apart.
  env_.set("KESTRELFIN_IMAGE_ROOT", abs("img"));
  const JsonValue image = install({"--host", "claude", "--scope", "image"});
  EXPECT_EQ(image["root"], abs("img"));
  EXPECT_TRUE(exists("img/kestrelfin.toml"));
  // Image and user scope use settings.json, while project scope uses settings.local.json.
  EXPECT_TRUE(exists("img/.claude/settings.json"));
  EXPECT_TRUE(exists("img/.mcp.json"));
  EXPECT_TRUE(exists("img/.kestrelfin/agent-install.json"));
  const JsonValue user = install({"--host", "claude", "--scope", "user"});
  EXPECT_TRUE(exists("home/.claude/settings.json"));
  // Claude Code reads user-scope MCP servers from ~/.claude.json.
  EXPECT_EQ(read_json("home/.claude.json")["mcpServers"]["kestrelfin"]["command"],
            "kestrelfin-mcp");
  EXPECT_FALSE(exists("home/.claude/.mcp.json"));
  EXPECT_FALSE(exists("home/kestrelfin.toml"));
  // Only the skill is owned, as user scope creates no policy.
  EXPECT_EQ(user["record"]["owned_paths"].size(), 1u);
  // Neither install ran at project scope, so the project itself must have no state folder.
  EXPECT_FALSE(exists(".kestrelfin"));

  // The variable is still set, so doctor finds the image root and reads the policy that the image
  // install created there.
  auto doctor = agent({"doctor", "--format", "json"});
  ASSERT_TRUE(doctor.ok) << doctor.error;
  EXPECT_EQ(doctor.json["image_root"], abs("img"));
  EXPECT_EQ(doctor.json["image_policy"]["exists"], true);
  EXPECT_EQ(doctor.json["image_policy"]["mode"], "coach");
}

// Claude Code creates ~/.claude.json readable by its owner alone, since it
// later keeps the account's credentials there, and keeps the mode it finds:
// install creates it so too; an existing one, and every other new file, keep
// the usual bits.
TEST_F(AgentInstall, TheClaudeJsonItCreatesIsPrivate) {
  // Fixes the mask so the expected bits do not depend on the shell that runs the tests: 0666
  // without 022 is 0644. Under a mask of 077 every new file would be 0600, and the check would
  // prove nothing.
  const test::ScopedUmask mask(022);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // one fails the comparison. A lambda that returns a value cannot use ASSERT; after a failed stat
  // the zeroed struct gives mode 0, which matches none of the expected modes.
  const auto mode_of = [this](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(abs(path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  install({"--host", "claude", "--scope", "user"});
  EXPECT_EQ(mode_of("home/.claude.json"), 0600u);
  EXPECT_EQ(mode_of("home/.claude/settings.json"), 0644u);
  install({"--host", "claude"});
  EXPECT_EQ(mode_of(".mcp.json"), 0644u);

  // Uninstall takes away the file it made; one Claude Code made keeps its bits.
  agent({"uninstall", "--host", "claude", "--scope", "user"});
  ASSERT_FALSE(exists("home/.claude.json"));
  std::ofstream(abs("home/.claude.json")) << "{\"numStartups\": 3}\n";
  // 0640 is neither the 0600 of a newly created file nor the 0644 that the mask would give, so
  // only keeping the mode that was found can pass.
  ASSERT_EQ(::chmod(abs("home/.claude.json").c_str(), 0640), 0);
  install({"--host", "claude", "--scope", "user"});
  EXPECT_EQ(read_json("home/.claude.json")["numStartups"], 3);
  EXPECT_EQ(mode_of("home/.claude.json"), 0640u);
}

TEST_F(AgentInstall, AutoHostChoiceAndGeneric) {
  // Without a host folder or program to go by, auto settles on generic. The report keeps both the
  // request and the outcome.
  const JsonValue generic = install({});
  EXPECT_EQ(generic["host"], "generic");
  EXPECT_EQ(generic["requested_host"], "auto");
  EXPECT_EQ(texts_of(generic["actions"]),
            (std::vector<std::string>{"create policy " + abs("kestrelfin.toml"),
                                      "record generic policy/state integration",
                                      "write state " + abs(".kestrelfin/agent-install.json")}));
  EXPECT_EQ(generic["automatic_capture"], false);
  EXPECT_EQ(generic["capture_status"], "disabled");
  EXPECT_EQ(generic["mcp_registered"], false);
  EXPECT_EQ(generic["hook_trust_required"], false);

  // Claude's folder and a codex executable reached through a link: codex.
  std::filesystem::create_directories(abs(".claude"));
  write_file("tools/codex-real", "#!/bin/sh\n");
  std::filesystem::create_symlink(abs("tools/codex-real"), abs("bin/codex"));
  // The folder alone would speak for Claude, so this result shows that an executable on the path
  // outranks a project folder.
  EXPECT_EQ(install({"--dry-run"})["host"], "codex");
}

TEST_F(AgentInstall, GeminiEditsOneSettingsFileTwice) {
  const JsonValue r = install({"--host", "gemini"});
  EXPECT_EQ(r["hook_trust_required"], true);
  const std::string settings = abs(".gemini/settings.json");
  const auto actions = texts_of(r["actions"]);
  // Entries 0 and 1 are the policy and the skill. The hook and MCP steps then edit the same file,
  // so the second has to start from the first one's result; working from the text read before it
  // would lose the hooks. The document read below must hold both.
  EXPECT_EQ(actions[2], "update gemini hooks in " + settings);
  EXPECT_EQ(actions[3], "register kestrelfin-mcp in " + settings);
  const JsonValue doc = read_json(".gemini/settings.json");
  EXPECT_EQ(doc["hooks"].size(), 4u);
  EXPECT_EQ(doc["hooks"]["AfterAgent"][0]["hooks"][0]["timeout"], 60000);
  EXPECT_EQ(doc["mcpServers"]["kestrelfin"]["command"], "kestrelfin-mcp");
  EXPECT_TRUE(exists(".agents/skills/kestrelfin/SKILL.md"));
}

TEST_F(AgentInstall, ModeOffAndPolicyOverrides) {
  const JsonValue off = install({"--host", "claude", "--mode", "off"});
  EXPECT_EQ(off["mode"], "off");
  EXPECT_EQ(off["automatic_capture"], false);
  // Mode off leaves out the hook step alone. No settings file is created for an empty hook list,
  // while the policy, skill and MCP entry are still written.
  EXPECT_TRUE(off["record"]["managed_hooks"].empty());
  EXPECT_FALSE(exists(".claude/settings.local.json"));
  EXPECT_NE(read("kestrelfin.toml").find("mode = \"off\""), std::string::npos);
  EXPECT_TRUE(exists(".claude/skills/kestrelfin/SKILL.md"));
  EXPECT_TRUE(exists(".mcp.json"));

  // A passive policy wins over --mode enforce.
  write_file("kestrelfin.toml", "[kestrelfin]\nmode = \"passive\"\n");
  const JsonValue passive = install({"--host", "claude", "--mode", "enforce"});
  EXPECT_EQ(texts_of(passive["warnings"]),
            (std::vector<std::string>{
                "policy mode `passive` overrides requested --mode `enforce`",
                "existing kestrelfin.toml was not changed; its policy takes precedence over "
                "--mode",
                claude_pending_hint()}));
  EXPECT_EQ(passive["mode"], "passive");
  EXPECT_EQ(passive["requested_mode"], "enforce");
  // The record stores the mode that took effect, not the one asked for.
  EXPECT_EQ(passive["record"]["mode"], "passive");
  // The edited policy is the user's now.
  EXPECT_EQ(passive["record"]["owned_paths"].size(), 1u);
}

TEST_F(AgentInstall, MissingPolicyVariableFileFailsBeforeAnyWrite) {
  env_.set("KESTRELFIN_POLICY", "nowhere.toml");
  const auto before = snapshot();
  auto run = agent({"install", "--host", "claude"});
  EXPECT_FALSE(run.ok);
  // The variable held a relative name, and the message shows it resolved against the project
  // folder.
  EXPECT_EQ(run.error, "KESTRELFIN_POLICY does not exist: " + abs("nowhere.toml"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(exists(".claude"));
}

TEST_F(AgentInstall, LinkedHostFilesAreRefusedBeforeAnyWrite) {
  // Pairs each file with the label its refusal uses, so a case cannot pass on the other file's
  // error.
  const struct {
    const char* name;
    const char* label;
  } cases[] = {{".mcp.json", "MCP configuration"},
               {".claude/settings.local.json", "host hook settings"}};
  write_file("elsewhere.json", "{}");
  for (const auto& c : cases) {
    // For .mcp.json the parent is the project folder, which exists already; create_directories
    // accepts that.
    std::filesystem::create_directories(std::filesystem::path(abs(c.name)).parent_path());
    std::filesystem::create_symlink(abs("elsewhere.json"), abs(c.name));
    const auto before = snapshot();
    auto run = agent({"install", "--host", "claude"});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error,
              std::string("refusing to access ") + c.label + " through symlink " + abs(c.name));
    EXPECT_EQ(snapshot(), before);
    // The policy is the first thing a normal install writes. Its absence shows that the later
    // targets are checked before any step runs.
    EXPECT_FALSE(exists("kestrelfin.toml"));
    // Takes the link away so that the next case meets only its own.
    std::filesystem::remove(abs(c.name));
  }
  // A write that followed either link would have changed this target.
  EXPECT_EQ(read("elsewhere.json"), "{}");
}

TEST_F(AgentInstall, EveryCommandRefusesALinkedStateFile) {
  write_file("elsewhere.json", "{}");
  std::filesystem::create_directories(abs(".kestrelfin"));
  std::filesystem::create_symlink(abs("elsewhere.json"), abs(".kestrelfin/agent-install.json"));
  // Status and doctor only read, yet they refuse as well. The error speaks of the link and not of
  // the content, so the link is checked before the target is parsed.
  const std::vector<std::vector<std::string>> commands = {
      {"install", "--host", "claude"}, {"uninstall", "--host", "claude"}, {"status"}, {"doctor"}};
  for (const auto& command : commands) {
    auto run = agent(command);
    EXPECT_FALSE(run.ok) << command[0];
    EXPECT_EQ(run.error, "refusing to access agent installation state through symlink " +
                             abs(".kestrelfin/agent-install.json"))
        << command[0];
  }
  EXPECT_EQ(read("elsewhere.json"), "{}");
}

TEST_F(AgentInstall, CorruptStateIsBackedUpAndReplaced) {
  write_file(".kestrelfin/agent-install.json", "{\"installations\": [");
  const JsonValue r = install({"--host", "claude"});
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(texts_of(r["warnings"]),
            (std::vector<std::string>{"existing invalid state will be backed up before "
                                      "replacement: " +
                                          abs(".kestrelfin/agent-install.json"),
                                      claude_pending_hint()}));
  const auto backups = files_starting(".kestrelfin", "agent-install.json.invalid.");
  ASSERT_EQ(backups.size(), 1u);
  // Checks the length of the name only: 27 characters of prefix and 17 more, 44 in all.
  EXPECT_EQ(backups[0].size(), std::string("agent-install.json.invalid.").size() + 17);
  // The backup holds the broken text unchanged, and the new state starts over with this
  // installation as its only record.
  EXPECT_EQ(read(".kestrelfin/" + backups[0]), "{\"installations\": [");
  EXPECT_EQ(read_json(".kestrelfin/agent-install.json")["installations"].size(), 1u);
}

TEST_F(AgentInstall, SecondHostAddsAnOrderedRecordAndKeepsPermissions) {
  install({"--host", "codex"});
  // Read from the stored file before the second install, to show below that adding a host leaves
  // the other record alone.
  const JsonValue codex_record = read_json(".kestrelfin/agent-install.json")["installations"][0];
  ::chmod(abs(".kestrelfin/agent-install.json").c_str(), 0600);
  // The permissions key belongs to the user and must survive the hook edit. The modes 0600 and
  // 0640 differ from the usual 0644, so a file replaced without carrying its bits over would be
  // noticed.
  write_file(".claude/settings.local.json", "{\"permissions\": {\"allow\": []}}");
  ::chmod(abs(".claude/settings.local.json").c_str(), 0640);
  install({"--host", "claude"});
  const JsonValue state = read_json(".kestrelfin/agent-install.json");
  ASSERT_EQ(state["installations"].size(), 2u);
  // Claude was installed second but is stored first: records are sorted, not appended.
  EXPECT_EQ(state["installations"][0]["host"], "claude");
  EXPECT_EQ(state["installations"][1], codex_record);
  struct stat st {};
  ASSERT_EQ(::stat(abs(".kestrelfin/agent-install.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(abs(".claude/settings.local.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_json(".claude/settings.local.json")["permissions"]["allow"], JsonValue::array());
  // The shared policy is owned by both records.
  EXPECT_EQ(state["installations"][0]["owned_paths"][1]["kind"], "policy");
}

}  // namespace
}  // namespace kf::cli
