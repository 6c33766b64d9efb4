// Hook groups and MCP registrations edited in a settings value: groups of
// ours recognised by their command whatever else changed, added once,
// replaced when edited or repeated, removed with what they leave empty;
// settings of another shape refused; the Codex block planned as text and
// checked with the TOML reader; skill files and the owned-path rules.
#include "hosts/setup/hook_settings.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/json/json_writer.h"
#include "hosts/setup/mcp_registration.h"
#include "hosts/setup/program_lookup.h"
#include "support/host_project.h"

namespace kf::hosts {
namespace {

// Plays installs, reinstalls and removals through the setup code that edits host configuration.
// The JSON tests hold settings as a value which each merge or removal edits in place, so a test
// compares it with a copy or a literal. What one call returns (added groups, the managed config,
// the owned path) is handed to the next as the record, and that record is how an untouched item is
// told from an edited one. The Codex tests work on text instead and parse the result again.
// Warnings and actions collect in the fixture across the calls of a test, so they are cleared
// before a check that wants only later lines.
class HostFiles : public test::HostProject {
 protected:
  std::vector<std::string> actions_, warnings_;
};

// Holds just type and command. The Claude SessionEnd group checked below also carries a timeout
// and a status message, so a handler built here can be recognised as ours by its command without
// equalling an installed one.
JsonValue handler(const std::string& command) {
  return JsonValue{{"type", "command"}, {"command", command}};
}
// The explicit JsonValue turns the vector into an array even for one handler: group_of({h}) gives
// {"hooks":[h]}. No other member is set.
JsonValue group_of(std::vector<JsonValue> handlers) {
  return JsonValue{{"hooks", JsonValue(std::move(handlers))}};
}

// Recognition splits off the program word and judges the arguments after it, so a full path, a
// quoted path or the name kestrelfin-1.0 changes nothing, while another host, an event with no
// value or anything trailing the event does.
TEST(AgentHookCommands, OursByArgumentsHostAndEventWhateverTheProgramPath) {
  const struct {
    JsonValue handler;
    // The event the handler must be recognised for, or none when it is not one of Claude's.
    std::optional<std::string> event;
  } cases[] = {
      {handler("kestrelfin agent hook --host claude --event session-end"), "session-end"},
      {handler("/opt/kf/bin/kestrelfin agent hook --host claude --event stop"), "stop"},
      {handler("'/my dir/kestrelfin' agent hook --host claude --event stop"), "stop"},
      {handler("kestrelfin agent hook --host codex --event stop"), std::nullopt},
      {handler("kestrelfin-1.0 agent hook --host claude --event stop"), "stop"},
      {handler("other-tool agent run --host claude --event stop"), std::nullopt},
      {handler("kestrelfin claude hook session-end"), std::nullopt},
      {handler("kestrelfin agent hook --host claude --event"), std::nullopt},
      {handler("kestrelfin agent hook --host claude --event stop; rm -rf x"), std::nullopt},
      {JsonValue{{"command", 5}}, std::nullopt},
      {JsonValue("kestrelfin agent hook --host claude --event stop"), std::nullopt},
  };
  // Each row is asked about as Claude, which is why the well-formed Codex command yields none. The
  // row with "; rm -rf x" shows that the whole command has to match, not just its start. The
  // numeric command and the bare string must give none rather than throw.
  for (const auto& c : cases) {
    EXPECT_EQ(agent_hook_event(c.handler, AgentHost::Claude), c.event) << c.handler.dump();
  }
  // A path that needs quoting goes into the command as one shell word and
  // comes back out the same.
  for (const std::string path : {"/usr/bin/kestrelfin", "/my dir/it's/kestrelfin"}) {
    // The rest is a view into the command, which must outlive it.
    const std::string command = shell_word(path) + " agent hook";
    // The rest starts after the blank that ends the word, so it is compared without a leading
    // space.
    const auto [word, rest] = split_program_word(command);
    EXPECT_EQ(word, path);
    EXPECT_EQ(rest, "agent hook");
  }
  // The round trip above would pass with whatever quoting the splitter can undo; this pins the
  // single quotes themselves.
  EXPECT_EQ(shell_word("/my dir/kestrelfin"), "'/my dir/kestrelfin'");
}

// One settings value goes through install, reinstall and repair, so each step depends on the state
// the one before left. The groups added first serve as the record for both later merges.
TEST_F(HostFiles, MergeAddsOnceThenReplacesEditedRepeatedAndStaleGroups) {
  // Stands first under SessionStart, so our group has to land behind it at index 1 and leave index
  // 0 alone.
  const JsonValue foreign = group_of({handler("other-tool")});
  JsonValue settings = {{"theme", "dark"},
                        {"hooks", {{"SessionStart", JsonValue::array({foreign})}}}};
  // The empty list means nothing is recorded yet. Of the four events installed, only SessionStart
  // exists already; the merge has to create the other three.
  auto first =
      merge_host_hooks(settings, "/p/s.json", AgentHost::Claude, "kestrelfin", true, {}, warnings_);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->added.size(), 4u);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(settings["hooks"]["SessionStart"][0], foreign);
  // Comparing the whole text pins every member of the group, not just the command. The members
  // come out in alphabetical order.
  EXPECT_EQ(json::to_compact_text(settings["hooks"]["SessionEnd"][0]),
            "{\"hooks\":[{\"command\":\"kestrelfin agent hook --host claude --event "
            "session-end\",\"statusMessage\":\"Finalizing KestrelFin run\",\"timeout\":60,"
            "\"type\":\"command\"}]}");
  // The fingerprint covers the whole group, so a changed timeout is enough to make it count as
  // edited. Index 1 is ours because the foreign group holds index 0.
  EXPECT_EQ(first->added[0].fingerprint, json_fingerprint(settings["hooks"]["SessionStart"][1]));

  // Again: nothing changes.
  const JsonValue installed = settings;
  auto again = merge_host_hooks(settings, "/p/s.json", AgentHost::Claude, "kestrelfin", true,
                                first->added, warnings_);
  ASSERT_TRUE(again);
  // The groups are reported again although nothing was written. A record made from an empty answer
  // would forget groups that are still installed.
  EXPECT_EQ(again->added, first->added);
  EXPECT_EQ(settings, installed);
  EXPECT_TRUE(warnings_.empty());

  // An edited group, a second copy, one of ours inside a group of others,
  // and one under an event this version does not use.
  settings["hooks"]["SessionStart"][1]["hooks"][0]["timeout"] = 99;
  // An exact copy still matches the recorded fingerprint, so it is a repeat and not an edit.
  settings["hooks"]["SessionEnd"].push_back(settings["hooks"]["SessionEnd"][0]);
  // The group now holds our handler and the user's. Only ours may go; dropping the group whole
  // would lose "mine".
  settings["hooks"]["SubagentStop"][0]["hooks"].push_back(handler("mine"));
  // Not among the recorded groups, since the install added nothing under Stop for Claude. It can
  // be found by its command only.
  settings["hooks"]["Stop"] =
      JsonValue::array({group_of({handler("kestrelfin agent hook --host claude --event stop")})});
  // Passing the first record is what lets the merge tell the edited groups from the ones it wrote.
  auto fixed = merge_host_hooks(settings, "/p/s.json", AgentHost::Claude, "kestrelfin", true,
                                first->added, warnings_);
  ASSERT_TRUE(fixed);
  // Counted through: SessionStart 1, SubagentStop 1, Stop 1, and SessionEnd 0 because both of its
  // copies are as recorded.
  EXPECT_EQ(fixed->edited, 3u);  // the edited, the mixed and the unrecorded stale group
  // The comparison includes the order: the stale event comes first, then the events in use.
  // SubagentStart was left untouched and so has no line.
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "removed 1 KestrelFin hook group(s) under Stop from /p/s.json, an "
                           "event it no longer uses",
                           "replaced the edited KestrelFin SessionStart hook group in /p/s.json",
                           "replaced 2 KestrelFin SessionEnd hook groups in /p/s.json by one",
                           "replaced the edited KestrelFin SubagentStop hook group in "
                           "/p/s.json"}));
  // Repair must end with exactly one group of ours per event, neither losing one nor leaving the
  // repeat.
  for (const char* event : {"SessionStart", "SessionEnd", "SubagentStart", "SubagentStop"}) {
    EXPECT_EQ(count_agent_hook_groups(settings, AgentHost::Claude, event), 1u) << event;
  }
  // The arrays are equal as a whole, so the foreign group is still at index 0 and the timeout of
  // 99 is gone.
  EXPECT_EQ(settings["hooks"]["SessionStart"], installed["hooks"]["SessionStart"]);
  // Our group was the only one under Stop, so the event goes with it.
  EXPECT_FALSE(settings["hooks"].contains("Stop"));
  // The user's handler stays in its old group at index 0, and a fresh group of ours follows at
  // index 1, where the install had it at index 0.
  EXPECT_EQ(settings["hooks"]["SubagentStop"][0], group_of({handler("mine")}));
  EXPECT_EQ(settings["hooks"]["SubagentStop"][1], installed["hooks"]["SubagentStop"][0]);
}

// Two shapes are refused: a "hooks" that is no object, and an event inside it that is no array.
// The second half turns the wanted flag off after an install.
TEST_F(HostFiles, MergeRefusesHooksOfAnotherShapeAndOffRemoves) {
  for (const JsonValue& settings :
       {JsonValue{{"hooks", "x"}}, JsonValue{{"hooks", {{"SessionStart", JsonValue::object()}}}}}) {
    // The merge gets a copy so that the original is there to compare with: a refused merge has to
    // leave the value as it was, with nothing half written.
    JsonValue copy = settings;
    auto r = merge_host_hooks(copy, "/p", AgentHost::Claude, "kestrelfin", true, {}, warnings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(copy, settings);
  }
  // The message names the type found and the type needed, here a string for an object.
  JsonValue bad = {{"hooks", "x"}};
  EXPECT_EQ(merge_host_hooks(bad, "/p", AgentHost::Claude, "kestrelfin", true, {}, warnings_)
                .error()
                .message(),
            "its \"hooks\" member is a string, not an object");

  // Not wanted (mode off): every group of ours goes.
  JsonValue settings = JsonValue::object();
  ASSERT_TRUE(
      merge_host_hooks(settings, "/p", AgentHost::Gemini, "kestrelfin", true, {}, warnings_));
  // No record is passed, yet all four groups go: removal finds them by their commands.
  auto off =
      merge_host_hooks(settings, "/p", AgentHost::Gemini, "kestrelfin", false, {}, warnings_);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->removed, 4u);
  EXPECT_TRUE(off->added.empty());
  // Once the last group has gone, the event arrays and the "hooks" member go too, back to the
  // empty object the test began with.
  EXPECT_EQ(settings, JsonValue::object());
}

// Sets an edited group, a foreign group and an empty array side by side, to separate what removal
// empties from what was empty before.
TEST_F(HostFiles, RemovalTakesEveryGroupOfOursAndOnlyWhatItEmptied) {
  JsonValue settings = JsonValue::object();
  // Installs with a full program path, which removal must recognise without being told it.
  auto added =
      merge_host_hooks(settings, "/p", AgentHost::Codex, "/opt/kestrelfin", true, {}, warnings_);
  ASSERT_TRUE(added);
  settings["hooks"]["Stop"][0]["hooks"][0]["timeout"] = 1;  // edited: still ours
  settings["hooks"]["SessionStart"].push_back(group_of({handler("other")}));
  settings["hooks"]["Notification"] = JsonValue::array();  // the user's own, empty
  settings["model"] = "o3";
  // The record decides only the edited count. All four groups are removed, and one of them, Stop
  // with its changed timeout, no longer matches its fingerprint.
  const HookGroupEdit removed = remove_host_hooks(settings, AgentHost::Codex, added->added);
  EXPECT_EQ(removed.removed, 4u);
  EXPECT_EQ(removed.edited, 1u);
  // Stop is gone because removal emptied it. Notification stays, as it was empty already, and
  // SessionStart stays for the other tool's group.
  EXPECT_EQ(settings,
            (JsonValue{{"model", "o3"},
                       {"hooks",
                        {{"SessionStart", JsonValue::array({group_of({handler("other")})})},
                         {"Notification", JsonValue::array()}}}}));
  // Another host's groups are not ours.
  JsonValue claude = JsonValue::object();
  ASSERT_TRUE(merge_host_hooks(claude, "/p", AgentHost::Claude, "kestrelfin", true, {}, warnings_));
  EXPECT_EQ(remove_host_hooks(claude, AgentHost::Codex, {}).removed, 0u);
  // The Codex removal just before must have left the value whole, or fewer than four would be
  // found here. The empty record again leaves only the commands to go by.
  EXPECT_EQ(remove_host_hooks(claude, AgentHost::Claude, {}).removed, 4u);
  EXPECT_EQ(claude, JsonValue::object());
}

// Follows one entry through being added, met again, replaced and removed. The same config serves
// every step, and its fingerprint is what an entry is measured against.
TEST_F(HostFiles, JsonMcpEntryMergedClaimedReplacedAndRemoved) {
  const ManagedConfig config = mcp_managed_config(AgentHost::Claude, "/p/.mcp.json");
  EXPECT_EQ(config.kind, "json_mcp");
  EXPECT_EQ(config.fingerprint, json_fingerprint(build_mcp_json_entry()));
  EXPECT_EQ(json::to_compact_text(build_mcp_json_entry()),
            "{\"args\":[],\"command\":\"kestrelfin-mcp\"}");
  JsonValue settings = {{"mcpServers", {{"other", {{"command", "x"}}}}}};
  // The flag says whether the entry is already recorded as ours. Here it is not, but no entry of
  // that name exists, so it is added and returned for recording.
  auto merged = merge_mcp_entry(settings, config, false, warnings_);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, std::vector<ManagedConfig>{config});
  EXPECT_EQ(settings["mcpServers"]["kestrelfin"], build_mcp_json_entry());
  // The same entry: claimed only when recorded.
  EXPECT_TRUE(merge_mcp_entry(settings, config, false, warnings_)->empty());
  // With the flag set, an equal entry is returned although nothing is written, which keeps the
  // registration on record.
  EXPECT_EQ(*merge_mcp_entry(settings, config, true, warnings_),
            std::vector<ManagedConfig>{config});
  // Another entry of that name is replaced.
  settings["mcpServers"]["kestrelfin"]["env"] = JsonValue::object();
  ASSERT_TRUE(merge_mcp_entry(settings, config, false, warnings_));
  // The entry is replaced as a whole and not merged: the "env" member put in above is gone.
  EXPECT_EQ(settings["mcpServers"]["kestrelfin"], build_mcp_json_entry());
  // Four merges have run by now and just the replacement warned.
  EXPECT_EQ(warnings_,
            std::vector<std::string>{
                "existing kestrelfin MCP entry in /p/.mcp.json was backed up and replaced"});
  JsonValue not_object = {{"mcpServers", JsonValue::array()}};
  EXPECT_EQ(merge_mcp_entry(not_object, config, false, warnings_).error().message(),
            "its \"mcpServers\" member is an array, not an object");

  warnings_.clear();
  // The edit is made to a copy, because the untouched entry in settings is needed for the removal
  // that succeeds below.
  JsonValue edited = settings;
  edited["mcpServers"]["kestrelfin"]["args"] = JsonValue::array({"-v"});
  // The added argument changes the fingerprint, so removal answers false, warns and leaves the
  // entry to its user.
  EXPECT_FALSE(remove_mcp_entry(edited, config, "/p/.mcp.json", warnings_));
  EXPECT_EQ(warnings_,
            std::vector<std::string>{"left user-modified MCP registration in /p/.mcp.json"});
  EXPECT_TRUE(remove_mcp_entry(settings, config, "/p/.mcp.json", warnings_));
  // The other server keeps "mcpServers" alive; in the next case ours is the only entry, so the
  // member goes as well.
  EXPECT_EQ(settings, (JsonValue{{"mcpServers", {{"other", {{"command", "x"}}}}}}));
  JsonValue only = {{"mcpServers", {{"kestrelfin", build_mcp_json_entry()}}}};
  EXPECT_TRUE(remove_mcp_entry(only, config, "/p/.mcp.json", warnings_));
  EXPECT_EQ(only, JsonValue::object());
}

// Every planned text reads as TOML with our table in it, or the plan fails.
TEST_F(HostFiles, CodexBlockPlannedOnlyWhereItReadsAsATable) {
  // 118 bytes is what the pieces in the removal test further down add up to: two marker lines of
  // 33, a header line of 25 and a command line of 27.
  EXPECT_EQ(kCodexManagedMcpBlock.size(), 118u);
  const ManagedConfig config = mcp_managed_config(AgentHost::Codex, "/p/config.toml");
  EXPECT_EQ(config.kind, "codex_toml_mcp");
  const std::string block(kCodexManagedMcpBlock);
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> planned;  // none: no write
    std::string error;                   // the start of the error, when it fails
  } cases[] = {
      {"no final line feed", "model = \"o3\"", "model = \"o3\"\n" + block, ""},
      {"empty", "", block, ""},
      {"table header of its own", "[mcp_servers]\ngithub = { command = \"g\" }\n",
       "[mcp_servers]\ngithub = { command = \"g\" }\n" + block, ""},
      {"already ours, unrecorded", "[mcp_servers.kestrelfin]\ncommand = \"kestrelfin-mcp\"\n",
       std::nullopt, ""},
      {"inline mcp_servers", "mcp_servers = { github = { command = \"g\" } }\n", std::nullopt,
       "cannot add the [mcp_servers.kestrelfin] table to /p/config.toml ("},
      {"someone else's kestrelfin", "[mcp_servers.kestrelfin]\ncommand = \"other\"\n", std::nullopt,
       "existing unmanaged Codex mcp_servers.kestrelfin entry in /p/config.toml"},
      {"kestrelfin not a table", "[mcp_servers]\nkestrelfin = 3\n", std::nullopt,
       "existing unmanaged Codex mcp_servers.kestrelfin entry in /p/config.toml"},
      {"not TOML", "model = ", std::nullopt, "/p/config.toml cannot be read as Codex reads it: "},
      {"not UTF-8", "model = \"\xff\"", std::nullopt,
       "/p/config.toml cannot be read as Codex reads it: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument tells whether the registration is recorded; no row here has it recorded.
    auto plan = plan_codex_registration("/p/config.toml", c.text, config, false);
    // Only the start is compared, since some messages go on with the TOML reader's own words.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().message().starts_with(c.error)) << plan.error().message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    // Both sides are optional, so a plan with no text matches a row with none. The row holding our
    // table unrecorded succeeds with no text and no config: nothing to write and nothing claimed.
    EXPECT_EQ(plan->text, c.planned);
    EXPECT_EQ(plan->configs.size(), c.planned ? 1u : 0u);
    if (plan->text) {
      // Equal text alone would not show that the appended block is valid where it lands, for
      // instance after a [mcp_servers] header that already has an entry.
      const toml::table doc = toml::parse(*plan->text);
      EXPECT_EQ(doc["mcp_servers"]["kestrelfin"]["command"].value<std::string>(),
                std::string("kestrelfin-mcp"));
    }
  }
  // TOML does not let a later header extend an inline table, so appending the block would break
  // the file. The error has to give the user the line to add by hand.
  auto inline_table = plan_codex_registration(
      "/p/config.toml", "mcp_servers = { a = { command = \"g\" } }", config, false);
  ASSERT_FALSE(inline_table);
  EXPECT_NE(inline_table.error().message().find(
                "nothing was changed. Add `kestrelfin = { command = \"kestrelfin-mcp\" }` to its "
                "mcp_servers by hand"),
            std::string::npos);
  // Our block already there: recorded again, never written twice.
  auto recorded = plan_codex_registration("/p/config.toml", "x = 1\n" + block, config, true);
  ASSERT_TRUE(recorded);
  // No text means no write, while the config is still returned so that the record survives a
  // repeated install.
  EXPECT_FALSE(recorded->text);
  EXPECT_EQ(recorded->configs, std::vector<ManagedConfig>{config});
}

// Our table and markers go wherever Codex's editor moved them; what the
// host or the user put inside the block stays, and an edited table or a
// table that cannot be taken out alone is left.
TEST_F(HostFiles, CodexRegistrationFoundByWhatItHolds) {
  using Outcome = CodexRemoval::Outcome;
  const std::string open = "# >>> kestrelfin managed mcp >>>\n";
  const std::string close = "# <<< kestrelfin managed mcp <<<\n";
  const std::string ours = "[mcp_servers.kestrelfin]\ncommand = \"kestrelfin-mcp\"\n";
  // The blank line at the front belongs to this table. The expected texts keep it, so removal must
  // not take blank lines next to ours along.
  const std::string weather =
      "\n[mcp_servers.weather]\ncommand = \"weather-mcp\"\nargs = [\"--stdio\"]\n";
  const std::string trust = "\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n";
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
    // Read for removed rows only; the others leave it empty.
    std::string kept;
  } cases[] = {
      {"as installed", "x = 1\n" + open + ours + close, Outcome::removed, "x = 1\n"},
      {"codex mcp add inside the block", "x = 1\n" + open + ours + weather + close,
       Outcome::removed, "x = 1\n" + weather},
      {"trust table inside the block", open + ours + trust + weather + close, Outcome::removed,
       trust + weather},
      {"table moved before the marker, CRLF",
       "[mcp_servers.kestrelfin]\r\ncommand = \"kestrelfin-mcp\"\r\n" + open + close +
           "[a]\r\nb = 1\r\n",
       Outcome::removed, "[a]\r\nb = 1\r\n"},
      {"quoted header",
       open + "[ mcp_servers.\"kestrelfin\" ] # ours\ncommand = \"kestrelfin-mcp\"\n" + close,
       Outcome::removed, ""},
      {"markers only", "x = 1\n" + open + close, Outcome::removed, "x = 1\n"},
      {"nothing of ours", "x = 1\n[mcp_servers.weather]\ncommand = \"w\"\n", Outcome::absent, ""},
      {"edited table", open + ours + "args = [\"-v\"]\n" + close, Outcome::left, ""},
      {"another command", open + "[mcp_servers.kestrelfin]\ncommand = \"other\"\n" + close,
       Outcome::left, ""},
      {"header inside a multi-line string",
       "note = \"\"\"\n[mcp_servers.kestrelfin]\n\"\"\"\n[mcp_servers]\nkestrelfin = { command = "
       "\"kestrelfin-mcp\" }\n",
       Outcome::left, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finding nothing, or leaving an edited table in place, is an outcome and not an error, so the
    // call has to succeed for every row.
    auto removal = codex_text_without_registration(c.text);
    ASSERT_TRUE(removal) << removal.error().message();
    EXPECT_EQ(removal->outcome, c.outcome) << removal->reason;
    // For the absent and left outcomes only the outcome is checked, as there is no new text to
    // compare.
    if (c.outcome != Outcome::removed) continue;
    EXPECT_EQ(removal->text, c.kept);
    // What remains must still parse and hold no table of ours. The quoted header row leaves an
    // empty text, where the lookup simply finds nothing.
    const toml::table doc = toml::parse(removal->text);
    EXPECT_FALSE(doc["mcp_servers"]["kestrelfin"]);
  }
  // Text that is not TOML cannot be judged at all, so this is an error and not the left outcome.
  auto broken = codex_text_without_registration("model = ");
  ASSERT_FALSE(broken);
}

// Non-ASCII characters are read in strings and comments only; anywhere else
// the text is refused before the TOML reader sees it (its own check of such
// characters where it expects white space is unsound).
TEST_F(HostFiles, CodexTextWithNonAsciiOutsideStringsIsRefusedBeforeTheReader) {
  const ManagedConfig config = mcp_managed_config(AgentHost::Codex, "/p/config.toml");
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // empty: the text reads
  } const cases[] = {
      {"after a table header", "[projects]\xc5\xa0\nx = 1\n", "at line 1 column 11"},
      {"after a value", "model = \"o3\"\ny = 1 \xd0\x96\n", "at line 2 column 7"},
      {"in a bare key", "\xc3\xa9 = 1\n", "at line 1 column 1"},
      {"in strings and comments",
       "# caf\xc3\xa9\na = \"\xc5\xa0\\\"\"\nb = '\xd0\x96'\nc = \"\"\"\xc3\xa9\"\"\"\n"
       "d = '''\n\xc3\xa9'''\n",
       ""},
      {"quotes before a closing delimiter", "t = { a = \"\"\"x\"\"\"\", b = \"\xc3\xa9\" }\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = plan_codex_registration("/p/config.toml", c.text, config, false);
    if (c.refusal.empty()) {
      // Passing needs exact tracking of where strings end. An escaped quote does not close its
      // string, and of four quotes in a row after x the first belongs to the string and the last
      // three close it; misjudging that would put the next string's character outside.
      EXPECT_TRUE(planned) << planned.error().message();
      continue;
    }
    ASSERT_FALSE(planned);
    EXPECT_NE(planned.error().message().find(
                  "cannot be read as Codex reads it: a non-ASCII character outside a string or "
                  "comment " +
                  c.refusal),
              std::string::npos)
        << planned.error().message();
    // Removal reads the same text, so it has to refuse it as well.
    EXPECT_FALSE(codex_text_without_registration(c.text));
  }
  // Text the reader refuses on its own, holding a code point whose white-space
  // test in the reader is unsound: refused with the reader's message.
  EXPECT_FALSE(
      plan_codex_registration("/p/config.toml", "m =-?`\"?\xef\xba\xbf?\n", config, false));
  EXPECT_FALSE(plan_codex_registration("/p/config.toml", "m =-?`\"?\xd0\x96?\n", config, false));
}

// The steps build on each other: a file of the user's, a dry run over it, the real replacement,
// then two calls that meet the finished file.
TEST_F(HostFiles, SkillFileCreatedReusedReplaced) {
  const std::string path = abs(".claude/skills/kestrelfin/SKILL.md");
  write_file(".claude/skills/kestrelfin/SKILL.md", "my own notes");
  const ScopeRoot root(root_);
  // The flag asks for a dry run. It reports the same action and warning as a plan, while the
  // checks below find the file unchanged and no backup beside it.
  auto dry = write_agent_skill(root, path, {}, true, actions_, warnings_);
  ASSERT_TRUE(dry);
  EXPECT_EQ(actions_, std::vector<std::string>{"back up and replace existing agent_skill " + path});
  EXPECT_EQ(warnings_, std::vector<std::string>{"existing " + path +
                                                " was preserved in a timestamped backup"});
  EXPECT_EQ(read(".claude/skills/kestrelfin/SKILL.md"), "my own notes");
  EXPECT_TRUE(files_starting(".claude/skills/kestrelfin", "SKILL.md.").empty());
  auto real = write_agent_skill(root, path, {}, false, actions_, warnings_);
  // The outer result says whether the call succeeded, the inner one whether there is a path to
  // record. Both are needed before the kind is read.
  ASSERT_TRUE(real && *real);
  EXPECT_EQ((*real)->kind, "agent_skill");
  // Exactly one backup shows that the dry run made none.
  EXPECT_EQ(files_starting(".claude/skills/kestrelfin", "SKILL.md.bak.").size(), 1u);
  // Identical and not owned: reused, not recorded; owned by any record: claimed.
  actions_.clear();
  auto reused = write_agent_skill(root, path, {}, false, actions_, warnings_);
  ASSERT_TRUE(reused);
  EXPECT_FALSE(*reused);
  EXPECT_EQ(actions_, std::vector<std::string>{"reuse existing agent_skill " + path});
  InstallRecord other;
  other.host = AgentHost::Gemini;
  // The record belongs to Gemini while the path lies in Claude's folder; the path is what counts,
  // not the host of the record.
  other.owned_paths = {**real};
  actions_.clear();
  auto claimed = write_agent_skill(root, path, {other}, false, actions_, warnings_);
  ASSERT_TRUE(claimed && *claimed);
  // The file is already right, so claiming it gives a path to record but no action to report.
  EXPECT_TRUE(actions_.empty());
}

// The same file can be expected for one combination and not for another: kestrelfin.toml is for a
// project policy but not for user scope, and each skill path is tied to its host.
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
      {AgentScope::Project, AgentHost::Codex, "agent_skill", ".agents/skills/kestrelfin/SKILL.md",
       true},
      {AgentScope::Project, AgentHost::Claude, "agent_skill", ".claude/skills/kestrelfin/SKILL.md",
       true},
      {AgentScope::Project, AgentHost::Claude, "agent_skill", ".agents/skills/kestrelfin/SKILL.md",
       false},
      {AgentScope::Project, AgentHost::Generic, "agent_skill", ".agents/skills/kestrelfin/SKILL.md",
       false},
      {AgentScope::Project, AgentHost::Codex, "other", "kestrelfin.toml", false},
  };
  for (const auto& c : cases) {
    auto r = expected_owned_path(c.scope, c.host, OwnedPath{abs(c.name), "", c.kind}, root_);
    // An unexpected path is a plain false. The call itself must succeed in every row.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << c.kind << " " << c.name << " " << as_str(c.host);
  }
}

}  // namespace
}  // namespace kf::hosts
