// Where each host keeps its user-scope files: the folder its own variable
// names (CODEX_HOME, CLAUDE_CONFIG_DIR, GEMINI_CLI_HOME), wherever it is,
// and a config folder that a dotfile manager made a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json/json_writer.h"
#include "install_fixture.h"

namespace kf::cli {
namespace {

using agent_test::InstallProject;
using agent_test::texts_of;

class HostHomes : public InstallProject {};

// Install, status and uninstall follow the variable; nothing of the host's
// lands in HOME, and uninstall takes back all it put there.
TEST_F(HostHomes, EachHostsVariableMovesItsUserFiles) {
  const struct {
    const char* host;
    const char* var;
    std::string home;    // what the variable names, made beforehand
    std::string folder;  // the folder the host reads
    std::vector<std::string> files;
    std::string in_home;  // the host's folder in HOME, which stays untouched
  } cases[] = {
      {"codex",
       "CODEX_HOME",
       "elsewhere/codex",
       "elsewhere/codex",
       {"hooks.json", "config.toml"},
       "home/.codex"},
      {"claude",
       "CLAUDE_CONFIG_DIR",
       "elsewhere/claude",
       "elsewhere/claude",
       {"settings.json", ".claude.json", "skills/kestrelfin/SKILL.md"},
       "home/.claude"},
      {"gemini",
       "GEMINI_CLI_HOME",
       "elsewhere/gemini",
       "elsewhere/gemini/.gemini",
       {"settings.json"},
       "home/.gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::filesystem::create_directories(abs(c.home));
    host_env_.set(c.var, abs(c.home));
    install({"--host", c.host, "--scope", "user"});
    for (const std::string& f : c.files) EXPECT_TRUE(exists(c.folder + "/" + f)) << f;
    EXPECT_FALSE(exists(c.in_home));
    EXPECT_FALSE(exists("home/.claude.json"));

    const JsonValue entry = status({"--host", c.host, "--scope", "user"})["installations"][0];
    EXPECT_EQ(entry["config_folder"]["path"], abs(c.folder));
    EXPECT_EQ(entry["config_folder"]["env"], c.var);
    EXPECT_EQ(entry["healthy"], true) << json::to_compact_text(entry["reasons"]);
    EXPECT_NE(agent({"status", "--scope", "user"})
                  .out.find("reads " + abs(c.folder) + " (from " + c.var + ")"),
              std::string::npos);
    EXPECT_NE(agent({"doctor"}).out.find(": " + abs(c.folder) + " (from " + c.var + ")"),
              std::string::npos);

    uninstall({"--host", c.host, "--scope", "user"});
    EXPECT_EQ(names_in(c.home), std::vector<std::string>{});
    EXPECT_FALSE(exists("home/.kestrelfin"));
    host_env_.unset(c.var);
  }
}

// Installed before the variable was set, the hooks sit where the host no
// longer reads them: status says so and names the folder it read.
TEST_F(HostHomes, StatusNamesTheFolderTheVariableMovedTo) {
  install({"--host", "codex", "--scope", "user"});
  std::filesystem::create_directories(abs("codex-home"));
  host_env_.set("CODEX_HOME", abs("codex-home"));
  const JsonValue entry = status({"--host", "codex", "--scope", "user"})["installations"][0];
  EXPECT_EQ(entry["healthy"], false);
  const std::string text = agent({"status", "--scope", "user"}).out;
  EXPECT_NE(
      text.find("- codex: needs attention (the recorded settings " + abs("home/.codex/hooks.json") +
                " are not those Codex reads; the kestrelfin "
                "MCP server is not registered in " +
                abs("codex-home/config.toml") + "); reads " + abs("codex-home") +
                " (from CODEX_HOME)"),
      std::string::npos)
      << text;
}

// A config folder that is the user's own link is followed once, as the
// root of the host's files; a link below it, another user's link, and a
// link at project scope are refused.
TEST_F(HostHomes, AUserOwnedLinkAsConfigFolderIsFollowedOnce) {
  std::filesystem::create_directories(abs("dotfiles/claude"));
  std::filesystem::create_directory_symlink(abs("dotfiles/claude"), abs("home/.claude"));
  install({"--host", "claude", "--scope", "user"});
  EXPECT_TRUE(exists("dotfiles/claude/settings.json"));
  EXPECT_TRUE(exists("dotfiles/claude/skills/kestrelfin/SKILL.md"));
  EXPECT_TRUE(std::filesystem::is_symlink(abs("home/.claude")));
  EXPECT_EQ(status({"--host", "claude", "--scope", "user"})["installations"][0]["healthy"], true);
  uninstall({"--host", "claude", "--scope", "user"});
  EXPECT_EQ(names_in("dotfiles/claude"), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_symlink(abs("home/.claude")));

  std::filesystem::create_directories(abs("outside"));
  std::filesystem::create_directory_symlink(abs("outside"), abs("dotfiles/claude/skills"));
  auto below = agent({"install", "--host", "claude", "--scope", "user"});
  EXPECT_FALSE(below.ok);
  EXPECT_NE(below.error.find("through symlink " + abs("home/.claude/skills")), std::string::npos)
      << below.error;
  EXPECT_EQ(names_in("outside"), std::vector<std::string>{});
  std::filesystem::remove(abs("dotfiles/claude/skills"));

  std::filesystem::create_directory_symlink(abs("dotfiles/claude"), abs(".claude"));
  auto project = agent({"install", "--host", "claude"});
  EXPECT_FALSE(project.ok);
  EXPECT_NE(project.error.find("through symlink " + abs(".claude")), std::string::npos)
      << project.error;

  // A link another user owns is not the user's own: refused as any link.
  if (::lchown(abs("home/.claude").c_str(), 4242, 4242) == 0) {
    auto foreign = agent({"install", "--host", "claude", "--scope", "user"});
    EXPECT_FALSE(foreign.ok);
    EXPECT_NE(foreign.error.find("through symlink " + abs("home/.claude")), std::string::npos)
        << foreign.error;
  }
  EXPECT_EQ(names_in("dotfiles/claude"), std::vector<std::string>{});
}

// Every file error names its file: a file where the host's folder should
// be stops install and the hook with the path in the message.
TEST_F(HostHomes, FileErrorsNameTheirFile) {
  write_file("home/.codex", "not a folder");
  auto run = agent({"install", "--host", "codex", "--scope", "user"});
  ASSERT_FALSE(run.ok);
  EXPECT_NE(run.error.find(abs("home/.codex/")), std::string::npos) << run.error;
  EXPECT_NE(run.error.find("Not a directory"), std::string::npos) << run.error;

  write_file(".kestrelfin", "not a folder");
  const std::string hook_error = [&] {
    Console console;
    console.set_input(R"({"session_id":"s"})");
    const std::vector<std::string> args = {"agent", "hook",    "--host",
                                           "codex", "--event", "session-start"};
    (void)run_cli(args, console);
    return console.captured_err();
  }();
  EXPECT_NE(hook_error.find("KestrelFin agent hook warning: cannot "), std::string::npos)
      << hook_error;
  EXPECT_NE(hook_error.find(abs(".kestrelfin/")), std::string::npos) << hook_error;

  // Status says which owned file it cannot read; uninstall refuses naming it.
  std::filesystem::remove(abs(".kestrelfin"));
  install({"--host", "claude"});
  const std::string skill = ".claude/skills/kestrelfin/SKILL.md";
  std::filesystem::remove(abs(skill));
  std::filesystem::create_directories(abs(skill));
  auto status = agent({"status"});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_NE(status.out.find("needs attention (the agent_skill " + abs(skill) + " cannot be read: "),
            std::string::npos)
      << status.out;
  run = agent({"uninstall"});
  ASSERT_FALSE(run.ok);
  EXPECT_NE(run.error.find(abs(skill)), std::string::npos) << run.error;
}

}  // namespace
}  // namespace kf::cli
