// Hook settings merge and MCP registration on their own: foreign content
// kept, earlier groups replaced only while unchanged, malformed files backed
// up, the Codex block appended as text, hand-made entries respected.
#include "cli/agent/hook_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/agent/mcp_registration.h"
#include "core/json/json_writer.h"
#include "install_fixture.h"

namespace kf::cli {
namespace {

using agent_test::InstallProject;

// Wraps the two install functions so that tests give a file name relative to the project root,
// plus the record of an earlier install or null for none. Actions and warnings land in shared
// lists that keep growing across the calls of one test, so expectations on them cover everything
// done so far unless a test clears them.
class HostFiles : public InstallProject {
 protected:
  Result<std::vector<ManagedHook>> merge(const std::string& name, const InstallRecord* existing,
                                         bool wanted = true, bool dry_run = false) {
    return install_host_hooks(root_, abs(name), AgentHost::Claude, wanted, existing, dry_run,
                              actions_, warnings_);
  }
  // The result pairs the configs this install claims as its own with a flag that can be true even
  // when nothing is claimed, as with an acceptable hand-made table.
  Result<std::pair<std::vector<ManagedConfig>, bool>> mcp(const std::string& name, AgentHost host,
                                                          const InstallRecord* existing = nullptr) {
    return register_mcp_server(root_, abs(name), host, existing, false, actions_, warnings_);
  }
  std::vector<std::string> actions_, warnings_;
};

// First a merge into nothing, then a second one with the first result as its record, to show that
// repeating an install neither duplicates our groups nor disturbs foreign ones.
TEST_F(HostFiles, MissingFileGetsTheFourEventsAndAForeignHandlerStaysFirst) {
  auto hooks = merge(".claude/settings.json", nullptr);
  ASSERT_TRUE(hooks) << hooks.error().chained();
  ASSERT_EQ(hooks->size(), 4u);
  JsonValue doc = read_json(".claude/settings.json");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["hooks"].size(), 4u);
  EXPECT_EQ(json::to_compact_text(doc["hooks"]["SessionEnd"][0]),
            "{\"hooks\":[{\"command\":\"kestrelfin agent hook --host claude --event "
            "session-end\",\"statusMessage\":\"Finalizing KestrelFin run\",\"timeout\":60,"
            "\"type\":\"command\"}]}");
  // The fingerprint covers the whole group as written to the file, which is how a later merge can
  // tell an untouched group from an edited one.
  EXPECT_EQ((*hooks)[0].fingerprint, json_fingerprint(doc["hooks"]["SessionStart"][0]));
  // There was no earlier file, so no backup may appear.
  EXPECT_TRUE(files_starting(".claude", "settings.json.").empty());

  // A foreign handler added after ours stays, ours moves after it.
  InstallRecord record;
  record.managed_hooks = *hooks;
  JsonValue foreign = JsonValue::object();
  foreign["hooks"] = JsonValue::array({JsonValue{{"type", "command"}, {"command", "other-tool"}}});
  doc["hooks"]["SessionStart"].push_back(foreign);
  doc["theme"] = "dark";
  write(".claude/settings.json", json::to_pretty_text(doc));
  auto again = merge(".claude/settings.json", &record);
  ASSERT_TRUE(again) << again.error().chained();
  // Fingerprints do not depend on position, so the new records equal the old ones although our
  // group moved.
  EXPECT_EQ(*again, *hooks);
  const JsonValue after = read_json(".claude/settings.json");
  EXPECT_EQ(after["theme"], "dark");
  // Our unchanged group at index 0 is taken out and a new one is appended, so the list goes from
  // ours, foreign to foreign, ours.
  ASSERT_EQ(after["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(after["hooks"]["SessionStart"][0], foreign);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(files_starting(".claude", "settings.json.bak.").size(), 1u);
}

// A changed timeout alters the fingerprint, so the recorded group is no longer found. It then
// counts as the user's: it stays, a warning reports it, and a fresh group goes in after it.
TEST_F(HostFiles, UserEditedGroupStaysBesideAFreshOne) {
  auto hooks = merge(".claude/settings.json", nullptr);
  ASSERT_TRUE(hooks);
  InstallRecord record;
  record.managed_hooks = *hooks;
  JsonValue doc = read_json(".claude/settings.json");
  doc["hooks"]["SessionStart"][0]["hooks"][0]["timeout"] = 99;
  write(".claude/settings.json", json::to_pretty_text(doc));
  ASSERT_TRUE(merge(".claude/settings.json", &record));
  EXPECT_EQ(warnings_, std::vector<std::string>{
                           "1 previously managed hook(s) were user-modified and left in place"});
  const JsonValue after = read_json(".claude/settings.json");
  ASSERT_EQ(after["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(after["hooks"]["SessionStart"][0]["hooks"][0]["timeout"], 99);
  // An event nobody edited still has its old group replaced, so its count stays at one.
  EXPECT_EQ(after["hooks"]["SessionEnd"].size(), 1u);
}

// The list is group, other, group, with one record for that group. One record removes one match,
// searched from the end, so the first copy survives, and two entries remain.
TEST_F(HostFiles, RemovalTakesOnlyTheLastOfIdenticalGroups) {
  const auto [event, group] = build_claude_hook_entry("Stop", "stop", 5, "x");
  JsonValue settings = JsonValue::object();
  settings["hooks"][event] = JsonValue::array({group, JsonValue{{"other", 1}}, group});
  const std::vector<ManagedHook> recorded = {{"/s", "Stop", json_fingerprint(group)},
                                             {"/s", "Missing", "00"}};
  // The pair is removed, then not found: the Stop record matches, while the record for an event
  // absent from the settings counts as not found.
  EXPECT_EQ(remove_managed_hook_groups(settings, recorded), (std::pair<std::size_t, std::size_t>(1, 1)));
  ASSERT_EQ(settings["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(settings["hooks"]["Stop"][0], group);
  JsonValue no_hooks = {{"hooks", "not an object"}};
  // When "hooks" is not an object there is nothing to search, so both records count as not found
  // and no error is raised.
  EXPECT_EQ(remove_managed_hook_groups(no_hooks, recorded), (std::pair<std::size_t, std::size_t>(0, 2)));
}

TEST_F(HostFiles, MalformedSettingsAreBackedUpAsInvalid) {
  // Valid JSON but not an object, which gets the same treatment as text that does not parse.
  write_file(".claude/settings.json", "[1, 2]");
  // The dry run must succeed and add its warning without leaving a backup; the real run after it
  // writes the files.
  ASSERT_TRUE(merge(".claude/settings.json", nullptr, true, /*dry_run=*/true));
  EXPECT_TRUE(files_starting(".claude", "settings.json.").empty());
  ASSERT_TRUE(merge(".claude/settings.json", nullptr));
  // Index 0 is the warning from the dry run, as both runs append to the same list.
  EXPECT_EQ(warnings_[0], "malformed/non-object settings will be backed up before replacement: " +
                              abs(".claude/settings.json"));
  // Replacing such a file leaves two copies, one marked invalid and the ordinary backup.
  EXPECT_EQ(files_starting(".claude", "settings.json.invalid.").size(), 1u);
  EXPECT_EQ(files_starting(".claude", "settings.json.bak.").size(), 1u);
  EXPECT_EQ(read_json(".claude/settings.json").size(), 1u);
  // A byte that is not valid UTF-8 is a hard error, unlike the wrong shape above, which is backed
  // up and replaced.
  write_file(".claude/bad.json", "{\"a\": \"\xff\"}");
  EXPECT_FALSE(merge(".claude/bad.json", nullptr));
}

// Calls the registration three times on one file and expects a single action, so neither a
// recorded nor an unrecorded block is appended again.
TEST_F(HostFiles, CodexBlockIsAppendedAsTextOnce) {
  // Pins the length of the block, so an accidental edit to its text shows up here.
  EXPECT_EQ(kCodexManagedMcpBlock.size(), 118u);
  // The missing final newline matters: one has to be added before the block, or its first line
  // would join the model setting.
  write_file(".codex/config.toml", "model = \"o3\"");
  auto first = mcp(".codex/config.toml", AgentHost::Codex);
  ASSERT_TRUE(first) << first.error().chained();
  ASSERT_EQ(first->first.size(), 1u);
  EXPECT_EQ(first->first[0].kind, "codex_toml_mcp");
  EXPECT_EQ(read(".codex/config.toml"), "model = \"o3\"\n" + std::string(kCodexManagedMcpBlock));
  // Recorded: claimed again without a write; unrecorded: left to its owner.
  InstallRecord record;
  record.managed_configs = first->first;
  auto again = mcp(".codex/config.toml", AgentHost::Codex, &record);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, first->first);
  auto unrecorded = mcp(".codex/config.toml", AgentHost::Codex);
  ASSERT_TRUE(unrecorded);
  EXPECT_TRUE(unrecorded->first.empty());
  EXPECT_EQ(actions_.size(), 1u);
}

// A hand-made table with the right command is accepted without being claimed. One that says
// something else is an error, and the file keeps its exact text.
TEST_F(HostFiles, HandMadeCodexTablesAreRespected) {
  write_file(".codex/config.toml", "[mcp_servers.kestrelfin]\ncommand = \"kestrelfin-mcp\"\n");
  auto ours = mcp(".codex/config.toml", AgentHost::Codex);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->first.empty());
  EXPECT_TRUE(ours->second);
  // The second text sets the same key through the parent table, with a value that is not a table,
  // so looking for the [mcp_servers.kestrelfin] header alone would miss it.
  for (const char* text : {"[mcp_servers.kestrelfin]\ncommand = \"other\"\n",
                           "[mcp_servers]\nkestrelfin = 3\n"}) {
    write_file(".codex/config.toml", text);
    auto theirs = mcp(".codex/config.toml", AgentHost::Codex);
    ASSERT_FALSE(theirs) << text;
    EXPECT_EQ(theirs.error().message(), "existing unmanaged Codex mcp_servers.kestrelfin entry in " +
                                            abs(".codex/config.toml") + " was preserved");
    EXPECT_EQ(read(".codex/config.toml"), text);
  }
  EXPECT_TRUE(actions_.empty());
}

// The link target holds valid, empty JSON, so the refusal can come from the link alone. Writing
// through it would change a file outside the expected location.
TEST_F(HostFiles, LinkedFilesAreRefusedBeforeAnyRead) {
  write_file("elsewhere.json", "{}");
  std::filesystem::create_symlink(abs("elsewhere.json"), abs(".mcp.json"));
  auto r = mcp(".mcp.json", AgentHost::Claude);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to modify symlinked MCP configuration at " +
                                     abs(".mcp.json"));
  // The directory has to exist first, because create_symlink does not create parents.
  std::filesystem::create_directories(abs(".claude"));
  std::filesystem::create_symlink(abs("elsewhere.json"), abs(".claude/settings.json"));
  auto hooks = merge(".claude/settings.json", nullptr);
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().message(), "refusing to modify symlinked host hook settings at " +
                                         abs(".claude/settings.json"));
  EXPECT_EQ(read("elsewhere.json"), "{}");
}

// In the JSON file the entry must match exactly. The extra empty "env" makes it differ although
// the command is right, so it is backed up and replaced, unlike the Codex case, where a differing
// entry is an error. The neighbouring server stays.
TEST_F(HostFiles, JsonEntryWithAnExtraMemberIsReplaced) {
  write_file(".mcp.json",
             "{\"mcpServers\": {\"kestrelfin\": {\"command\": \"kestrelfin-mcp\", \"args\": [], "
             "\"env\": {}}, \"other\": {\"command\": \"x\"}}}");
  auto r = mcp(".mcp.json", AgentHost::Claude);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->first[0].fingerprint, json_fingerprint(build_mcp_json_entry()));
  EXPECT_EQ(warnings_, std::vector<std::string>{"existing kestrelfin MCP entry in " +
                                                abs(".mcp.json") + " was backed up and replaced"});
  const JsonValue doc = read_json(".mcp.json");
  EXPECT_EQ(doc["mcpServers"]["kestrelfin"], build_mcp_json_entry());
  EXPECT_EQ(doc["mcpServers"]["other"]["command"], "x");
  EXPECT_EQ(json::to_compact_text(build_mcp_json_entry()),
            "{\"args\":[],\"command\":\"kestrelfin-mcp\"}");
  // Exactly the entry but no record: not claimed.
  auto unclaimed = mcp(".mcp.json", AgentHost::Claude);
  ASSERT_TRUE(unclaimed);
  EXPECT_TRUE(unclaimed->first.empty());
}

// Takes one skill file through a dry run, a real replacement, reuse and a claim. The result holds
// an optional inside it: failure is an error, while success with an empty optional means the file
// is in place but not ours to record.
TEST_F(HostFiles, SkillFileCreatedReusedReplaced) {
  const std::string path = abs(".claude/skills/kestrelfin/SKILL.md");
  write_file(".claude/skills/kestrelfin/SKILL.md", "my own notes");
  auto dry = write_agent_skill(root_, path, {}, true, actions_, warnings_);
  ASSERT_TRUE(dry);
  EXPECT_EQ(actions_, std::vector<std::string>{"back up and replace existing agent_skill " + path});
  EXPECT_EQ(warnings_, std::vector<std::string>{"existing " + path +
                                                " was preserved in a timestamped backup"});
  EXPECT_EQ(read(".claude/skills/kestrelfin/SKILL.md"), "my own notes");
  EXPECT_TRUE(files_starting(".claude/skills/kestrelfin", "SKILL.md.").empty());
  auto real = write_agent_skill(root_, path, {}, false, actions_, warnings_);
  // Both levels are tested, the call and then the optional, before the record inside is read.
  ASSERT_TRUE(real && *real);
  EXPECT_EQ((*real)->kind, "agent_skill");
  EXPECT_EQ(files_starting(".claude/skills/kestrelfin", "SKILL.md.bak.").size(), 1u);
  // Identical and not owned: reused, not recorded; owned by any record: claimed.
  actions_.clear();
  auto reused = write_agent_skill(root_, path, {}, false, actions_, warnings_);
  ASSERT_TRUE(reused);
  EXPECT_FALSE(*reused);
  EXPECT_EQ(actions_, std::vector<std::string>{"reuse existing agent_skill " + path});
  InstallRecord other;
  // A different host on purpose: ownership follows the path in any passed record, so hosts that
  // share a skill file can each claim it. The empty action list shows that nothing was rewritten.
  other.host = AgentHost::Gemini;
  other.owned_paths = {**real};
  actions_.clear();
  auto claimed = write_agent_skill(root_, path, {other}, false, actions_, warnings_);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_TRUE(actions_.empty());
}

// A path is accepted when scope, host, kind and location agree. The policy file passes for project
// scope and not for user scope, the skill directory must be the one that belongs to the host, and
// an unknown kind is refused even at a path that is valid for another kind.
TEST_F(HostFiles, ExpectedOwnedPaths) {
  const struct {
    AgentScope scope;
    AgentHost host;
    const char* kind;
    const char* name;
    bool expected;
  } cases[] = {
      {AgentScope::Project, AgentHost::Codex, "policy", "kestrelfin.toml", true},
      {AgentScope::User, AgentHost::Codex, "policy", "kestrelfin.toml", false},
      {AgentScope::Project, AgentHost::Codex, "agent_skill", ".agents/skills/kestrelfin/SKILL.md", true},
      {AgentScope::Project, AgentHost::Claude, "agent_skill", ".claude/skills/kestrelfin/SKILL.md", true},
      {AgentScope::Project, AgentHost::Claude, "agent_skill", ".agents/skills/kestrelfin/SKILL.md", false},
      {AgentScope::Project, AgentHost::Generic, "agent_skill", ".agents/skills/kestrelfin/SKILL.md", false},
      {AgentScope::Project, AgentHost::Codex, "other", "kestrelfin.toml", false},
  };
  for (const auto& c : cases) {
    auto r = expected_owned_path(c.scope, c.host, OwnedPath{abs(c.name), "", c.kind}, root_);
    // A mismatch is a normal false answer, so the call itself must succeed in every row.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << c.kind << " " << c.name << " " << as_str(c.host);
  }
}

}  // namespace
}  // namespace kf::cli
