// `claude install` and `claude uninstall` in a temporary folder and HOME:
// the groups they write and replace, the entries they own, the documents
// they refuse, their backups, and the messages they print.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "claude_fixture.h"
#include "hosts/setup/agent_skill.h"

namespace kf::cli::claude_test {
namespace {

// The skill text the command places.
using hosts::agent_skill_text;

constexpr const char* kLocal = ".claude/settings.local.json";

class ClaudeInstallTest : public ClaudeProject {
 protected:
  // The names in .claude that match `pattern` (a regular expression).
  std::vector<std::string> backups(const std::string& pattern) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(".claude")) {
      if (std::regex_match(name, std::regex(pattern))) found.push_back(name);
    }
    return found;
  }

  // The groups of `event` in the local settings.
  JsonValue groups(const std::string& event) { return read_json(kLocal)["hooks"][event]; }
};

TEST_F(ClaudeInstallTest, InstallWritesOneGroupPerEventAndSaysWhere) {
  const ClaudeRun r = run({"install"});
  ASSERT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.out,
            "Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in "
            ".claude/settings.local.json (Coach mode).\n"
            "Reports will be written under .kestrelfin/claude-code/<session-id>/\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(kLocal), R"({
  "hooks": {
    "SessionEnd": [
      {
        "hooks": [
          {
            "args": [
              "claude",
              "hook",
              "session-end",
              "--mode",
              "coach"
            ],
            "command": "kestrelfin",
            "statusMessage": "KestrelFin auditing Claude Code session",
            "timeout": 60,
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "args": [
              "claude",
              "hook",
              "session-start"
            ],
            "command": "kestrelfin",
            "statusMessage": "KestrelFin coach context",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ]
  }
})");
  EXPECT_TRUE(backups(".*\\.bak\\..*").empty());

  // Again, in passive mode: still one group each, the mode replaced, and the
  // first file in one backup with a 14-digit stamp.
  const std::string first = read(kLocal);
  ASSERT_EQ(run({"install", "--mode", "passive"}).exit, 0);
  ASSERT_EQ(groups("SessionEnd").size(), 1u);
  ASSERT_EQ(groups("SessionStart").size(), 1u);
  EXPECT_EQ(groups("SessionEnd")[0]["hooks"][0]["args"].back(), "passive");
  const auto baks = backups("settings\\.local\\.json\\.bak\\.[0-9]{14}");
  ASSERT_EQ(baks.size(), 1u);
  EXPECT_EQ(read(".claude/" + baks[0]), first);
}

// Only the coach's entries move: other handlers, groups and events stay as
// they were, empty ones included, and uninstall drops only what it emptied.
TEST_F(ClaudeInstallTest, ForeignEntriesAndEmptyGroupsStay) {
  put(kLocal, R"({"model":"opus","hooks":{
    "SessionEnd":[
      {"matcher":"x","hooks":[{"type":"command","command":"kestrelfin","args":["claude","hook","session-end"]},
                              {"type":"command","command":"other-tool"}]},
      {"hooks":[]},
      {"matcher":"only"},
      {"hooks":[{"type":"command","command":"kestrelfin agent hook --host claude --event session-end"}]}],
    "Stop":[{"hooks":[]}],
    "PreToolUse":"not an array"}})");
  ASSERT_EQ(run({"install"}).exit, 0);
  const JsonValue settings = read_json(kLocal);
  EXPECT_EQ(settings["model"], "opus");
  const JsonValue& end = settings["hooks"]["SessionEnd"];
  ASSERT_EQ(end.size(), 5u);
  EXPECT_EQ(end[0]["matcher"], "x");
  ASSERT_EQ(end[0]["hooks"].size(), 1u);
  EXPECT_EQ(end[0]["hooks"][0]["command"], "other-tool");
  EXPECT_EQ(end[1], JsonValue({{"hooks", JsonValue::array()}}));
  EXPECT_EQ(end[2], JsonValue({{"matcher", "only"}}));
  EXPECT_EQ(end[3]["hooks"][0]["command"],
            "kestrelfin agent hook --host claude --event session-end");
  EXPECT_EQ(end[4]["hooks"][0]["args"][2], "session-end");
  EXPECT_EQ(settings["hooks"]["Stop"],
            JsonValue::array({JsonValue{{"hooks", JsonValue::array()}}}));
  EXPECT_EQ(settings["hooks"]["PreToolUse"], "not an array");
  // The text the user wrote before the edited groups is still there.
  EXPECT_TRUE(read(kLocal).starts_with(R"({"model":"opus","hooks":{)")) << read(kLocal);

  const ClaudeRun r = run({"uninstall"});
  EXPECT_EQ(r.out, "Removed KestrelFin Claude Code hooks in .claude/settings.local.json.\n");
  const JsonValue after = read_json(kLocal);
  ASSERT_EQ(after["hooks"]["SessionEnd"].size(), 4u);
  EXPECT_FALSE(after["hooks"].contains("SessionStart"));
  EXPECT_EQ(after["hooks"]["Stop"], settings["hooks"]["Stop"]);
  const auto before = read(kLocal);
  EXPECT_EQ(run({"uninstall"}).out,
            "No KestrelFin Claude Code hooks in .claude/settings.local.json.\n");
  EXPECT_EQ(read(kLocal), before);
}

// Settings Claude Code cannot use as settings, or whose hooks cannot take
// the groups, are refused and left exactly as they were.
TEST_F(ClaudeInstallTest, SettingsThatCannotTakeTheHooksAreRefusedUntouched) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1, 2]",
       ".claude/settings.local.json is not a JSON object, so Claude Code does not read "
       "it as settings; nothing was changed. Fix the file and run install again, or "
       "add these members to it by hand: {\"hooks\":{\"SessionEnd\":[{\"hooks\":[{"
       "\"args\":[\"claude\",\"hook\",\"session-end\",\"--mode\",\"coach\"],"},
      {"{ not json",
       ".claude/settings.local.json cannot be read as Claude Code reads it: key "
       "must be a string at line 1 column 3; nothing was changed"},
      {"{\"a\": 1} // note",
       ".claude/settings.local.json cannot be read as Claude Code reads "
       "it: trailing characters at line 1 column 10; nothing was changed"},
      {R"({"hooks": []})",
       "cannot add the KestrelFin hooks to .claude/settings.local.json: its "
       "\"hooks\" member is an array, not an object; nothing was changed. "
       "Add by hand under \"hooks\": {\"SessionEnd\":[{\"hooks\":"},
      {R"({"hooks": {"SessionStart": "x"}})",
       "cannot add the KestrelFin hooks to .claude/settings.local.json: its \"hooks\" member "
       "\"SessionStart\" is a string, not an array"},
  };
  for (const auto& c : cases) {
    put(kLocal, c.text);
    for (const char* command : {"install", "uninstall"}) {
      const ClaudeRun r = run({command});
      if (std::string(command) == "uninstall" &&
          std::string(c.text).find("hooks") != std::string::npos) {
        EXPECT_EQ(r.exit, 0) << c.text;  // nothing of ours to take out
        continue;
      }
      EXPECT_EQ(r.exit, -1) << c.text;
      if (std::string(command) == "install") {
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
      }
      EXPECT_EQ(read(kLocal), c.text);
      EXPECT_EQ(names_in(".claude"), std::vector<std::string>{"settings.local.json"});
    }
  }
}

TEST_F(ClaudeInstallTest, UninstallWithoutSettingsWritesNothing) {
  const ClaudeRun r = run({"uninstall"});
  ASSERT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.out, "No KestrelFin Claude Code hooks in .claude/settings.local.json.\n");
  EXPECT_FALSE(exists(".claude"));
  // An unchanged file is neither rewritten nor backed up.
  put(kLocal, R"({"model": "opus"})");
  ASSERT_EQ(run({"uninstall"}).exit, 0);
  EXPECT_EQ(names_in(".claude"), std::vector<std::string>{"settings.local.json"});
}

TEST_F(ClaudeInstallTest, ScopesNameTheirFiles) {
  ASSERT_EQ(run({"install", "--scope", "project"}).exit, 0);
  EXPECT_TRUE(exists(".claude/settings.json"));
  const ClaudeRun user = run({"install", "--scope", "user"});
  ASSERT_EQ(user.exit, 0) << user.error;
  const std::string home_settings = dir_.file("home") + "/.claude/settings.json";
  EXPECT_TRUE(user.out.starts_with(
      "Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in " + home_settings +
      " (Coach mode).\n"))
      << user.out;
  EXPECT_TRUE(exists("home/.claude/settings.json"));

  env_.unset("HOME");
  for (const char* command : {"install", "uninstall"}) {
    const ClaudeRun r = run({command, "--scope", "user"});
    EXPECT_EQ(r.exit, -1);
    EXPECT_EQ(r.error, "HOME/USERPROFILE is not set");
  }
  env_.set("USERPROFILE", dir_.file("profile"));
  ASSERT_EQ(run({"install", "--scope", "user"}).exit, 0);
  EXPECT_TRUE(exists("profile/.claude/settings.json"));
  // Nothing but the coach's hooks was in it: the file goes.
  const ClaudeRun removed = run({"uninstall", "--scope", "user"});
  EXPECT_EQ(removed.out, "Removed KestrelFin Claude Code hooks in " + dir_.file("profile") +
                             "/.claude/settings.json, which held nothing else and was removed.\n");
  EXPECT_FALSE(exists("profile/.claude/settings.json"));
}

TEST_F(ClaudeInstallTest, UnreadableSettingsFailBeforeAnythingIsWritten) {
  std::filesystem::create_directories(dir_.file(kLocal));  // a folder in the file's place
  const ClaudeRun r = run({"install"});
  EXPECT_EQ(r.exit, -1);
  EXPECT_TRUE(r.error.starts_with("cannot read .claude/settings.local.json: ")) << r.error;
  EXPECT_NE(r.error.find("; nothing was changed"), std::string::npos) << r.error;
  EXPECT_EQ(names_in(".claude"), std::vector<std::string>{"settings.local.json"});
}

TEST_F(ClaudeInstallTest, WithSkillPlacesAndRemovesOnlyTheSkillText) {
  constexpr const char* kSkill = ".claude/skills/kestrelfin/SKILL.md";
  const std::string hooks_line =
      "Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in "
      ".claude/settings.local.json (Coach mode).\n"
      "Reports will be written under .kestrelfin/claude-code/<session-id>/\n";
  ClaudeRun r = run({"install", "--with-skill"});
  ASSERT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.out, hooks_line + "Installed KestrelFin skill at " + kSkill + "\n");
  EXPECT_EQ(read(kSkill), agent_skill_text());

  // Over the same text: nothing rewritten, no backup, the same message.
  r = run({"install", "--with-skill"});
  EXPECT_EQ(r.out, hooks_line + "Installed KestrelFin skill at " + kSkill + "\n");
  EXPECT_EQ(names_in(".claude/skills/kestrelfin"), std::vector<std::string>{"SKILL.md"});

  // Over an edited file: the old one backed up first.
  put(kSkill, "my notes");
  r = run({"install", "--with-skill"});
  const auto names = names_in(".claude/skills/kestrelfin");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex("SKILL\\.md\\.bak\\.[0-9]{14}"))) << names[1];
  EXPECT_EQ(r.err, std::string("Backed up existing SKILL.md to .claude/skills/kestrelfin/") +
                       names[1] + "\n");
  EXPECT_EQ(read(".claude/skills/kestrelfin/" + names[1]), "my notes");
  EXPECT_EQ(read(kSkill), agent_skill_text());

  r = run({"uninstall", "--with-skill"});
  EXPECT_EQ(r.out, std::string("Removed KestrelFin Claude Code hooks in .claude/settings.local.json"
                               ", which held nothing else and was removed.\n"
                               "Removed KestrelFin skill at ") +
                       kSkill + "\n");
  EXPECT_FALSE(exists(kSkill));
  // The folder keeps the backup, and so stays.
  EXPECT_EQ(names_in(".claude/skills/kestrelfin"), std::vector<std::string>{names[1]});
  r = run({"uninstall", "--with-skill"});
  EXPECT_EQ(r.out,
            "No KestrelFin Claude Code hooks in .claude/settings.local.json.\n"
            "No KestrelFin skill to remove.\n");
  EXPECT_EQ(r.err, "");

  // A hand-edited SKILL.md is left where it is.
  put(kSkill, std::string(agent_skill_text()) + "extra");
  r = run({"uninstall", "--with-skill"});
  EXPECT_EQ(r.err, std::string("Left non-KestrelFin SKILL.md in place at ") + kSkill + "\n");
  EXPECT_TRUE(r.out.ends_with("No KestrelFin skill to remove.\n")) << r.out;
  EXPECT_TRUE(exists(kSkill));
}

// With no `kestrelfin` on PATH, or another program by that name, the hooks
// run this program by its absolute path, with the warning `agent install`
// gives; uninstall still knows them as ours and leaves no folder behind.
TEST_F(ClaudeInstallTest, HooksRunThisProgramByItsPathWhenPathHasAnother) {
  const std::string self = platform::executable_path().value();
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another kestrelfin" : "none on PATH");
    std::filesystem::remove(dir_.file("bin/kestrelfin"));
    if (other) {
      put("bin/kestrelfin", "#!/bin/sh\n");
      std::filesystem::permissions(dir_.file("bin/kestrelfin"), std::filesystem::perms::owner_all);
    }
    const ClaudeRun r = run({"install"});
    ASSERT_EQ(r.exit, 0) << r.error;
    EXPECT_EQ(r.err, other ? "Warning: the `kestrelfin` on PATH (" + dir_.file("bin/kestrelfin") +
                                 ") is not this program; the hooks run " + self +
                                 " by its absolute path\n"
                           : "Warning: no `kestrelfin` is on PATH; the hooks run " + self +
                                 " by its absolute path\n");
    for (const char* event : {"SessionEnd", "SessionStart"}) {
      EXPECT_EQ(groups(event)[0]["hooks"][0]["command"], self) << event;
    }
    EXPECT_EQ(run({"uninstall"}).out,
              "Removed KestrelFin Claude Code hooks in "
              ".claude/settings.local.json, which held nothing else and "
              "was removed.\n");
    EXPECT_FALSE(exists(".claude"));
  }
}

// Install then uninstall leaves no folder install made, skill or not; a
// folder holding something else stays.
TEST_F(ClaudeInstallTest, UninstallLeavesNoEmptyFolderBehind) {
  for (const char* with : {"", "--with-skill"}) {
    SCOPED_TRACE(with);
    std::vector<std::string> args = {"install"};
    if (*with) args.push_back(with);
    ASSERT_EQ(run(args).exit, 0);
    args[0] = "uninstall";
    ASSERT_EQ(run(args).exit, 0);
    EXPECT_FALSE(exists(".claude"));
  }
  put(".claude/notes.md", "mine");
  ASSERT_EQ(run({"install", "--with-skill"}).exit, 0);
  ASSERT_EQ(run({"uninstall", "--with-skill"}).exit, 0);
  EXPECT_EQ(names_in(".claude"), std::vector<std::string>{"notes.md"});
}

}  // namespace
}  // namespace kf::cli::claude_test
