// `agent install`, `status`, `doctor` and `uninstall` against host files as
// the hosts read them: Gemini CLI settings with comments, a Codex
// configuration whose mcp_servers is an inline table, Claude Code's
// ~/.claude.json, hook groups the user edited or repeated, and the programs
// the hosts will start (`kestrelfin` on PATH or not this program,
// `kestrelfin-mcp` missing).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <filesystem>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "hosts/setup/settings_text.h"
#include "install_fixture.h"

namespace kf::cli {
namespace {

// The files are read back as the hosts read them, with the host layer's reader.
using hosts::AgentHost;
using hosts::settings_syntax;

using agent_test::InstallProject;
using agent_test::texts_of;

constexpr const char* kGemini = ".gemini/settings.json";

// A Gemini CLI settings file in the shape users write it: comments, a
// sign-in choice, a model, an MCP server and a hook of their own.
const std::string kGeminiSettings = R"({
  // Gemini CLI strips comments before it reads this file
  "security": { "auth": { "selectedType": "oauth-personal" } },
  "model": { "name": "gemini-2.5-pro" }, /* the model */
  "mcpServers": {
    "github": { "command": "github-mcp", "args": ["--stdio"] }
  },
  "hooks": {
    "BeforeTool": [
      { "matcher": "run_shell_command", "hooks": [ { "name": "guard", "type": "command", "command": "./guard.sh", "timeout": 5000 } ] }
    ]
  }
}
)";

class HostFileCases : public InstallProject {
 protected:
  // The file as the host reads it.
  JsonValue host_view(const std::string& name, AgentHost host) const {
    return json::read_json_document(read(name), settings_syntax(host)).value_or(nullptr);
  }
  // Every command of every hook handler in a settings value.
  static std::vector<std::string> hook_commands(const JsonValue& settings) {
    std::vector<std::string> out;
    if (!settings.contains("hooks")) return out;
    for (const auto& [event, groups] : settings["hooks"].items()) {
      for (const JsonValue& group : groups) {
        for (const JsonValue& handler : group["hooks"]) out.push_back(handler["command"]);
      }
    }
    return out;
  }
  std::size_t backups_of(const std::string& name) const {
    const std::filesystem::path p(name);
    return files_starting(p.parent_path().string(), p.filename().string() + ".bak.").size();
  }
  void remove_backups(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(abs(dir))) {
      if (e.path().filename().string().find(".bak.") != std::string::npos) {
        std::filesystem::remove(e.path());
      }
    }
  }
};

// Every user member survives any order of install, edits, reinstall and
// uninstall, read as Gemini CLI reads the file; each run backs the file up
// at most once, and the comments stay.
TEST_F(HostFileCases, GeminiCommentsAndUserMembersSurviveEveryOrder) {
  enum Step { Install, AddComment, ChangeModel, Uninstall };
  const std::vector<std::vector<Step>> orders = {
      {Install, Uninstall},
      {Install, AddComment, Uninstall},
      {Install, ChangeModel, Install, Uninstall},
      {Install, AddComment, ChangeModel, Install, AddComment, Uninstall},
      {AddComment, Install, Install, Uninstall},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    std::filesystem::remove_all(abs(".gemini"));
    write_file(kGemini, kGeminiSettings);
    std::string model = "gemini-2.5-pro";
    int comments = 2;
    bool installed = false;
    for (Step step : order) {
      remove_backups(".gemini");
      switch (step) {
        case Install: {
          const JsonValue r = install({"--host", "gemini"});
          EXPECT_TRUE(r["warnings"].is_array());
          installed = true;
          break;
        }
        case AddComment: {
          std::string text = read(kGemini);
          text.insert(text.find('{') + 1, "\n  // a note added later");
          write(kGemini, text);
          ++comments;
          break;
        }
        case ChangeModel: {
          std::string text = read(kGemini);
          const std::size_t at = text.find("gemini-2.5-pro");
          ASSERT_NE(at, std::string::npos);
          text.replace(at, 14, "gemini-2.5-flash");
          write(kGemini, text);
          model = "gemini-2.5-flash";
          break;
        }
        case Uninstall:
          uninstall({"--host", "gemini"});
          installed = false;
          break;
      }
      EXPECT_LE(backups_of(kGemini), 1u);
      const JsonValue doc = host_view(kGemini, AgentHost::Gemini);
      ASSERT_TRUE(doc.is_object()) << read(kGemini);
      EXPECT_EQ(doc["security"]["auth"]["selectedType"], "oauth-personal");
      EXPECT_EQ(doc["model"]["name"], model);
      EXPECT_EQ(doc["mcpServers"]["github"],
                JsonValue({{"command", "github-mcp"}, {"args", JsonValue::array({"--stdio"})}}));
      EXPECT_EQ(doc["hooks"]["BeforeTool"][0]["hooks"][0]["command"], "./guard.sh");
      EXPECT_EQ(doc["mcpServers"].contains("kestrelfin"), installed);
      std::size_t ours = 0;
      for (const std::string& command : hook_commands(doc)) {
        ours += command.starts_with("kestrelfin agent hook --host gemini --event ");
      }
      EXPECT_EQ(ours, installed ? 4u : 0u);
      std::size_t found = 0;
      for (std::size_t at = read(kGemini).find("//"); at != std::string::npos;
           at = read(kGemini).find("//", at + 2)) {
        ++found;
      }
      EXPECT_EQ(found + (read(kGemini).find("/* the model */") != std::string::npos), comments + 0u)
          << read(kGemini);
    }
  }
  // Install then uninstall gives the user's bytes back.
  std::filesystem::remove_all(abs(".gemini"));
  write_file(kGemini, kGeminiSettings);
  install({"--host", "gemini"});
  uninstall({"--host", "gemini"});
  EXPECT_EQ(read(kGemini), kGeminiSettings);
}

// A file the host cannot read is refused before anything is written, by an
// error that names it; so is a member of another shape.
TEST_F(HostFileCases, FilesTheHostCannotReadAreRefusedAndNothingChanges) {
  const struct {
    const char* host;
    const char* file;
    std::string text;
    std::string error;
  } cases[] = {
      {"gemini", kGemini, "{\n  \"model\": {},\n}\n",
       "cannot be read as Gemini CLI reads it: trailing comma at line 3 column 1; nothing was "
       "changed. Fix the file and run install again, or add these members to it by hand: "
       "{\"hooks\":{\"AfterAgent\":[{\"hooks\":[{\"command\":\"kestrelfin agent hook --host gemini "
       "--event after-agent\""},
      {"gemini", kGemini, "not json",
       "\"mcpServers\":{\"kestrelfin\":{\"args\":[],\"command\":\"kestrelfin-mcp\"}}}"},
      {"gemini", kGemini, "{\"hooks\": [\"x\"]}",
       ": its \"hooks\" member is an array, not an object; nothing was changed. Add by hand under "
       "\"hooks\": {\"AfterAgent\":[{\"hooks\":[{\"command\":\"kestrelfin agent hook --host "
       "gemini --event after-agent\""},
      {"gemini", kGemini, "{\"mcpServers\": \"x\"}",
       ": its \"mcpServers\" member is a string, not an object; nothing was changed. Add by hand "
       "under \"mcpServers\": {\"kestrelfin\":{\"args\":[],\"command\":\"kestrelfin-mcp\"}}"},
      {"claude", ".claude/settings.local.json", "{ // Claude Code reads strict JSON\n}",
       "cannot be read as Claude Code reads it: key must be a string at line 1 column 3; nothing "
       "was changed. Fix "
       "the file and run install again, or add these members to it by hand: {\"hooks\":{"
       "\"SessionEnd\":[{\"hooks\":[{\"command\":\"kestrelfin agent hook --host claude --event "
       "session-end\""},
      {"claude", ".mcp.json", "[]",
       " is not a JSON object, so Claude Code does not read it as settings; nothing was changed. "
       "Fix the file "
       "and run install again, or add these members to it by hand: {\"mcpServers\":{\"kestrelfin\":"
       "{\"args\":[],\"command\":\"kestrelfin-mcp\"}}}"},
      {"codex", ".codex/hooks.json", "{\"hooks\": {\"Stop\": 1}}",
       ": its \"hooks\" member \"Stop\" is a number, not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* folder : {".gemini", ".claude", ".codex", ".agents"}) {
      std::filesystem::remove_all(abs(folder));
    }
    std::filesystem::remove(abs(".mcp.json"));
    write_file(c.file, c.text);
    const auto before = snapshot();
    auto run = agent({"install", "--host", c.host});
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.error.find(abs(c.file)), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
    EXPECT_EQ(snapshot(), before);
  }
}

// A comment added after install no longer stops uninstall, and an unreadable
// file stops it with the file named and every file as it was.
TEST_F(HostFileCases, GeminiUninstallReadsCommentsAndNamesAFileItCannotRead) {
  install({"--host", "gemini"});
  write(kGemini, "// mine\n" + read(kGemini));
  const JsonValue commented = status({"--host", "gemini"})["installations"][0];
  EXPECT_EQ(commented["healthy"], true);
  EXPECT_EQ(commented["mcp_registered"], true);
  const JsonValue r = uninstall({"--host", "gemini"});
  // Everything else in it was ours; the file install created stays for the comment.
  EXPECT_EQ(read(kGemini), "// mine\n{}");
  EXPECT_TRUE(texts_of(r["warnings"]).empty());

  install({"--host", "gemini"});
  write(kGemini, read(kGemini) + "}");
  const auto before = snapshot();
  auto failed = agent({"uninstall", "--host", "gemini"});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error.starts_with(abs(kGemini) + " cannot be read as Gemini CLI reads it: "
                                                      "trailing characters"))
      << failed.error;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HostFileCases, CodexInlineMcpServersAreRefusedAndAValidResultParses) {
  const std::string inline_servers =
      "model = \"gpt-5-codex\"\nmcp_servers = { github = { command = \"github-mcp\", args = "
      "[\"--stdio\"] } }\n";
  write_file(".codex/config.toml", inline_servers);
  const auto before = snapshot();
  auto run = agent({"install", "--host", "codex"});
  ASSERT_FALSE(run.ok);
  EXPECT_TRUE(run.error.starts_with("cannot add the [mcp_servers.kestrelfin] table to " +
                                    abs(".codex/config.toml")))
      << run.error;
  EXPECT_NE(run.error.find("Add `kestrelfin = { command = \"kestrelfin-mcp\" }` to its "
                           "mcp_servers by hand"),
            std::string::npos);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(exists("kestrelfin.toml"));

  // With the server added by hand as asked, install claims nothing and
  // leaves the file as it is; the result is what Codex reads.
  write(".codex/config.toml",
        "model = \"gpt-5-codex\"\nmcp_servers = { github = { command = \"github-mcp\" }, "
        "kestrelfin = { command = \"kestrelfin-mcp\" } }\n");
  const std::string by_hand = read(".codex/config.toml");
  const JsonValue r = install({"--host", "codex"});
  EXPECT_EQ(r["mcp_registered"], true);
  EXPECT_TRUE(r["record"]["managed_configs"].empty());
  EXPECT_EQ(read(".codex/config.toml"), by_hand);
  EXPECT_EQ(status({"--host", "codex"})["installations"][0]["mcp_registered"], true);

  // A table form takes the block, and the result still parses.
  write(".codex/config.toml", "model = \"o3\"\n[mcp_servers.github]\ncommand = \"github-mcp\"\n");
  install({"--host", "codex"});
  const toml::table doc = toml::parse(read(".codex/config.toml"));
  EXPECT_EQ(doc["mcp_servers"]["kestrelfin"]["command"].value<std::string>(),
            std::string("kestrelfin-mcp"));
  EXPECT_EQ(doc["mcp_servers"]["github"]["command"].value<std::string>(),
            std::string("github-mcp"));
}

// Event arrays on one line, as every real settings file seen has them,
// come back byte for byte after install then uninstall.
TEST_F(HostFileCases, OneLineEventArraysComeBackByteForByte) {
  const struct {
    const char* host;
    const char* file;
    std::string text;
  } cases[] = {
      {"claude", ".claude/settings.local.json",
       "{\n  \"permissions\": { \"allow\": [\"Bash(echo:*)\"] },\n  \"hooks\": {\n    "
       "\"SessionStart\": [ { \"matcher\": \"startup\", \"hooks\": [ { \"type\": \"command\", "
       "\"command\": \"echo other-tool\" } ] } ]\n  }\n}\n"},
      {"codex", ".codex/hooks.json",
       "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"notify\"}]}],"
       " \"SessionStart\": [ {\"hooks\": []} ]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    write_file(c.file, c.text);
    install({"--host", c.host});
    EXPECT_NE(read(c.file), c.text);
    uninstall({"--host", c.host});
    EXPECT_EQ(read(c.file), c.text);
  }
}

// Codex's own editor puts the tables it adds (`codex mcp add`, a trusted
// project) inside our block: uninstall takes only our table and markers
// out, the rest reads as before, and an edited table keeps the record until
// our part is gone.
TEST_F(HostFileCases, CodexEditsInsideOurBlockSurviveUninstall) {
  const std::string user =
      "# user config\nmodel = \"gpt-5-codex\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  write_file("home/.codex/config.toml", user);
  install({"--host", "codex", "--scope", "user"});
  const std::string block = "# <<< kestrelfin managed mcp <<<\n";
  const std::string added =
      "\n[mcp_servers.weather]\ncommand = \"weather-mcp\"\nargs = [\"--stdio\"]\n"
      "\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n";
  std::string installed = read("home/.codex/config.toml");
  ASSERT_TRUE(installed.ends_with(block));
  write("home/.codex/config.toml",
        installed.substr(0, installed.size() - block.size()) + added + block);
  const JsonValue r = uninstall({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(r["removed_records"], 1);
  EXPECT_EQ(read("home/.codex/config.toml"), user + added);
  EXPECT_FALSE(exists("home/.kestrelfin/agent-install.json"));

  // Our table edited by hand: it stays with its record, and goes with it
  // once the user has taken it out.
  write("home/.codex/config.toml", user);
  install({"--host", "codex", "--scope", "user"});
  installed = read("home/.codex/config.toml");
  const std::string command = "command = \"kestrelfin-mcp\"\n";
  const std::size_t at = installed.find(command) + command.size();
  write("home/.codex/config.toml",
        installed.substr(0, at) + "args = [\"-v\"]\n" + installed.substr(at));
  const JsonValue kept = uninstall({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(kept["removed_records"], 0);
  EXPECT_NE(texts_of(kept["warnings"])[0].find("left user-modified Codex MCP registration in " +
                                               abs("home/.codex/config.toml")),
            std::string::npos);
  const JsonValue state = read_json("home/.kestrelfin/agent-install.json");
  ASSERT_EQ(state["installations"].size(), 1u);
  EXPECT_EQ(state["installations"][0]["managed_configs"].size(), 1u);
  EXPECT_TRUE(state["installations"][0]["managed_hooks"].empty());
  write("home/.codex/config.toml", user);
  EXPECT_EQ(uninstall({"--host", "codex", "--scope", "user"})["removed_records"], 1);
  EXPECT_FALSE(exists("home/.kestrelfin/agent-install.json"));
  EXPECT_EQ(read("home/.codex/config.toml"), user);
}

// A config.toml whose last line has no line feed: install ends that line to
// append its block, and uninstall takes the line feed out again while the
// block is still the file's end; a table Codex put after our block keeps it.
TEST_F(HostFileCases, CodexConfigWithoutFinalLineFeedComesBackByteForByte) {
  const std::string user = "model = \"o3\"\n[projects.\"/x\"]\ntrust_level = \"trusted\"";
  write_file("home/.codex/config.toml", user);
  install({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(read_json("home/.kestrelfin/agent-install.json")["installations"][0]["managed_configs"]
                                                            [0]["added_line_end"],
            true);
  uninstall({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(read("home/.codex/config.toml"), user);

  install({"--host", "codex", "--scope", "user"});
  const std::string later = "[mcp_servers.weather]\ncommand = \"weather-mcp\"\n";
  write("home/.codex/config.toml", read("home/.codex/config.toml") + later);
  uninstall({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(read("home/.codex/config.toml"), user + "\n" + later);
}

// Claude Code keeps user-scope MCP servers in ~/.claude.json among much of
// its own state: only our entry comes and goes, every other byte stays, and
// the file keeps its permission bits.
TEST_F(HostFileCases, ClaudeUserScopeEditsOnlyOurEntryOfClaudeJson) {
  const std::string state =
      "{\n  \"numStartups\": 42,\n  \"installMethod\": \"native\",\n  \"tipsHistory\": {\n"
      "    \"new-user-warmup\": 1,\n    \"plan-mode\": 1.50\n  },\n  \"projects\": {\n"
      "    \"/home/u/p\": {\n      \"allowedTools\": [],\n      \"mcpServers\": {}\n    }\n  },\n"
      "  \"mcpServers\": {\n    \"other\": {\n      \"type\": \"stdio\",\n      \"command\": "
      "\"x\",\n      \"args\": []\n    }\n  },\n  \"userID\": \"0123abcd\"\n}";
  write_file("home/.claude.json", state);
  ::chmod(abs("home/.claude.json").c_str(), 0600);
  const JsonValue before = host_view("home/.claude.json", AgentHost::Claude);

  install({"--host", "claude", "--scope", "user"});
  JsonValue after = host_view("home/.claude.json", AgentHost::Claude);
  EXPECT_EQ(after["mcpServers"]["kestrelfin"]["command"], "kestrelfin-mcp");
  after["mcpServers"].erase("kestrelfin");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(
      read("home/.claude.json").starts_with(state.substr(0, state.find("\n  },\n  \"userID"))));
  struct stat st {};
  ASSERT_EQ(::stat(abs("home/.claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists("home/.claude/.mcp.json"));
  const JsonValue entry = status({"--scope", "user"})["installations"][0];
  EXPECT_EQ(entry["mcp_registered"], true);
  EXPECT_EQ(entry["healthy"], true);

  uninstall({"--scope", "user"});
  EXPECT_EQ(read("home/.claude.json"), state);
  EXPECT_FALSE(files_starting("home", ".claude.json.bak.").empty());
}

// An earlier install registered the user-scope server in ~/.claude/.mcp.json,
// which Claude Code never reads: a new install moves it where it is read.
TEST_F(HostFileCases, ClaudeUserScopeMovesAnEarlierRegistration) {
  install({"--host", "claude", "--scope", "user"});
  JsonValue state = read_json("home/.kestrelfin/agent-install.json");
  state["installations"][0]["managed_configs"][0]["path"] = abs("home/.claude/.mcp.json");
  write("home/.kestrelfin/agent-install.json", json::to_pretty_text(state));
  JsonValue claude_json = read_json("home/.claude.json");
  write("home/.claude/.mcp.json", json::to_pretty_text(claude_json));
  claude_json.erase("mcpServers");
  write("home/.claude.json", json::to_pretty_text(claude_json));
  const JsonValue r = install({"--host", "claude", "--scope", "user"});
  const auto actions = texts_of(r["actions"]);
  EXPECT_NE(std::find(actions.begin(), actions.end(),
                      "remove kestrelfin-mcp from " + abs("home/.claude/.mcp.json") +
                          ", which Claude Code does not read"),
            actions.end());
  EXPECT_FALSE(exists("home/.claude/.mcp.json"));
  ASSERT_EQ(r["record"]["managed_configs"].size(), 1u);
  EXPECT_EQ(r["record"]["managed_configs"][0]["path"], abs("home/.claude.json"));
  EXPECT_EQ(read_json("home/.claude.json")["mcpServers"]["kestrelfin"]["command"],
            "kestrelfin-mcp");
}

// A group of ours is ours whatever the user changed in it: install replaces
// it instead of adding a second, status flags a repeated one, and uninstall
// leaves nothing that runs kestrelfin.
TEST_F(HostFileCases, EditedAndRepeatedGroupsAreReplacedFlaggedAndRemoved) {
  const char* settings = ".claude/settings.local.json";
  write_file(settings, "{\"model\": \"opus\"}");
  install({"--host", "claude"});
  JsonValue doc = read_json(settings);
  doc["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"] = 120;
  write(settings, json::to_pretty_text(doc));
  EXPECT_EQ(status({})["healthy"], false);

  const JsonValue again = install({"--host", "claude"});
  EXPECT_EQ(texts_of(again["warnings"]),
            (std::vector<std::string>{
                "replaced the edited KestrelFin SessionEnd hook group in " + abs(settings),
                claude_pending_hint()}));
  doc = read_json(settings);
  EXPECT_EQ(doc["hooks"]["SessionEnd"].size(), 1u);
  EXPECT_EQ(doc["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"], 60);
  EXPECT_EQ(status({})["healthy"], true);

  // A second copy: each session would be recorded twice.
  doc["hooks"]["Stop"] = JsonValue::array();
  doc["hooks"]["SessionStart"].push_back(doc["hooks"]["SessionStart"][0]);
  write(settings, json::to_pretty_text(doc));
  const JsonValue repeated = status({});
  EXPECT_EQ(repeated["healthy"], false);
  const JsonValue& files = repeated["installations"][0]["files"];
  EXPECT_EQ(files[files.size() - 1]["duplicate_hooks"], JsonValue::array({"SessionStart"}));
  EXPECT_NE(texts_of(repeated["warnings"])[0].find("holds more than one KestrelFin SessionStart "
                                                   "hook group"),
            std::string::npos);
  auto text = agent({"status"});
  EXPECT_NE(text.out.find("\nWarning: " + abs(settings) + " holds more than one"),
            std::string::npos)
      << text.out;
  install({"--host", "claude"});
  EXPECT_EQ(status({})["healthy"], true);

  // Edited again, then uninstalled: nothing in the file runs kestrelfin,
  // and the user's own empty event stays.
  doc = read_json(settings);
  doc["hooks"]["SubagentStop"][0]["hooks"][0]["statusMessage"] = "mine";
  write(settings, json::to_pretty_text(doc));
  uninstall({});
  EXPECT_EQ(read_json(settings),
            (JsonValue{{"model", "opus"}, {"hooks", {{"Stop", JsonValue::array()}}}}));
}

// What install created goes with uninstall; what the user had stays.
TEST_F(HostFileCases, UninstallRemovesWhatInstallCreatedAndNothingElse) {
  write_file(".codex/config.toml", "");  // the user's own, empty
  std::filesystem::create_directories(abs(".agents"));
  for (const char* host : {"codex", "gemini", "claude"}) install({"--host", host});
  uninstall({});
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".agents", ".codex", ".git", "bin", "home"}));
  EXPECT_EQ(read(".codex/config.toml"), "");
  EXPECT_FALSE(exists(".codex/hooks.json"));
  EXPECT_FALSE(files_starting(".codex", "config.toml.bak.").empty());
  EXPECT_TRUE(names_in(".agents").empty());
}

// The hooks call `kestrelfin` by its bare name only when that name finds
// this program; status and doctor say what the hooks run.
TEST_F(HostFileCases, HooksRunThisProgramWhateverIsOnPath) {
  const std::string self = platform::canonical_path(platform::executable_path().value()).value();
  // Another `kestrelfin` on PATH: the hooks run this program by its path.
  std::filesystem::remove(abs("bin/kestrelfin"));
  fake_executable("kestrelfin");
  const JsonValue other = install({"--host", "claude"});
  EXPECT_EQ(texts_of(other["warnings"]),
            (std::vector<std::string>{"the `kestrelfin` on PATH (" + abs("bin/kestrelfin") +
                                          ") is not this program; the hooks run " + self +
                                          " by its absolute path",
                                      claude_pending_hint()}));
  for (const std::string& command : hook_commands(read_json(".claude/settings.local.json"))) {
    EXPECT_TRUE(command.starts_with(self + " agent hook --host claude --event ")) << command;
  }
  JsonValue entry = status({})["installations"][0];
  EXPECT_EQ(entry["hook_program"],
            (JsonValue{{"command", self}, {"path", self}, {"this_program", true}}));
  EXPECT_EQ(entry["healthy"], true);

  // No `kestrelfin` at all: the same, with its own warning; a reinstall
  // with the bare name found again puts the bare name back, once.
  std::filesystem::remove(abs("bin/kestrelfin"));
  uninstall({});
  EXPECT_EQ(texts_of(install({"--host", "codex"})["warnings"])[0],
            "no `kestrelfin` is on PATH; the hooks run " + self + " by its absolute path");
  std::filesystem::create_symlink(self, abs("bin/kestrelfin"));
  // Groups exactly as recorded are replaced without a word.
  EXPECT_EQ(texts_of(install({"--host", "codex"})["warnings"]).size(), 1u);  // the trust step
  const JsonValue codex_hooks = read_json(".codex/hooks.json");
  EXPECT_EQ(codex_hooks["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(codex_hooks["hooks"]["Stop"][0]["hooks"][0]["command"],
            "kestrelfin agent hook --host codex --event stop");

  // Installed by the bare name, then the name finds another program or none.
  std::filesystem::remove(abs("bin/kestrelfin"));
  fake_executable("kestrelfin");
  const JsonValue elsewhere = status({"--host", "codex"});
  EXPECT_EQ(elsewhere["installations"][0]["hook_program"]["this_program"], false);
  EXPECT_EQ(texts_of(elsewhere["warnings"])[0], "the codex hooks run `kestrelfin`, which is " +
                                                    abs("bin/kestrelfin") + ", not this program");
  std::filesystem::remove(abs("bin/kestrelfin"));
  const JsonValue missing = status({"--host", "codex"});
  EXPECT_EQ(missing["healthy"], false);
  EXPECT_EQ(texts_of(missing["warnings"])[0],
            "Codex cannot start its hooks: `kestrelfin` is not found on PATH");
  auto doctor = agent({"doctor", "--format", "json"});
  ASSERT_TRUE(doctor.ok) << doctor.error;
  EXPECT_EQ(doctor.json["kestrelfin_on_path"]["path"], nullptr);
  EXPECT_EQ(doctor.json["hook_programs"][0]["host"], "codex");
  EXPECT_EQ(doctor.json["hook_programs"][0]["path"], nullptr);
  auto doctor_text = agent({"doctor"});
  EXPECT_NE(doctor_text.out.find("\nkestrelfin on PATH: kestrelfin (not found)\n"),
            std::string::npos)
      << doctor_text.out;
  EXPECT_NE(doctor_text.out.find(
                "\nWarning: Codex cannot start its hooks: `kestrelfin` is not found on PATH"),
            std::string::npos)
      << doctor_text.out;
}

// `kestrelfin-mcp` is a program of its own: install, status and doctor say
// when it is not there, and the text output shows every warning, the host
// trust steps included.
TEST_F(HostFileCases, MissingMcpServerAndTrustStepsAreShownInText) {
  std::filesystem::remove(abs("bin/kestrelfin-mcp"));
  auto text = agent({"install", "--host", "codex"});
  ASSERT_TRUE(text.ok) << text.error;
  const std::string missing =
      "no `kestrelfin-mcp` is on PATH: Codex cannot start the registered kestrelfin MCP server "
      "until it is installed (it is a separate program)";
  const std::string trust =
      "Codex runs new or changed hooks only once you trust them: open /hooks in Codex and trust "
      "the KestrelFin hooks (it loads a project's hooks only in a trusted project)";
  EXPECT_NE(text.out.find("\nWarning: " + missing + "\nWarning: " + trust + "\n"),
            std::string::npos)
      << text.out;
  const JsonValue status_report = status({});
  EXPECT_EQ(texts_of(status_report["warnings"]), (std::vector<std::string>{missing, trust}));
  EXPECT_EQ(status_report["installations"][0]["mcp_server"], nullptr);
  EXPECT_NE(agent({"status"}).out.find("\nWarning: " + missing), std::string::npos);
  auto doctor = agent({"doctor", "--format", "json"});
  EXPECT_EQ(doctor.json["mcp_server"], nullptr);
  EXPECT_NE(std::find(doctor.json["warnings"].begin(), doctor.json["warnings"].end(), missing),
            doctor.json["warnings"].end());

  fake_executable("kestrelfin-mcp");
  const JsonValue gemini = install({"--host", "gemini"});
  EXPECT_EQ(texts_of(gemini["warnings"]),
            std::vector<std::string>{"Gemini CLI reads " + abs(kGemini) +
                                     ", with the KestrelFin hooks and MCP "
                                     "server, only in a trusted folder: trust " +
                                     root_ + " when Gemini CLI asks, or with /permissions"});
  EXPECT_EQ(status({"--host", "gemini"})["installations"][0]["mcp_server"],
            abs("bin/kestrelfin-mcp"));

  // Claude Code keeps a project's servers pending until the workspace is
  // trusted; its user scope needs no such step.
  const std::string pending = "Claude Code keeps the servers of " + abs(".mcp.json") +
                              " \"pending approval\" until the workspace is trusted: trust " +
                              root_ + " when Claude Code asks, then approve kestrelfin in /mcp";
  EXPECT_EQ(texts_of(install({"--host", "claude"})["warnings"]), std::vector<std::string>{pending});
  EXPECT_EQ(texts_of(status({"--host", "claude"})["warnings"]), std::vector<std::string>{pending});
  EXPECT_TRUE(texts_of(install({"--host", "claude", "--scope", "user"})["warnings"]).empty());
}

}  // namespace
}  // namespace kf::cli
