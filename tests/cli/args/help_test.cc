// Help screens compared byte for byte with golden files, and the properties
// of the help that every command shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/arg_parser.h"
#include "cli/args/cli_command.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// The parser hands help back through the error side of its result, told apart from a usage error
// by exit code 0. If a line parses after all, the failure is recorded and an empty string
// returned, since error() may not be read from a result that holds a value.
std::string help_of(const std::vector<std::string>& args) {
  auto cli = Cli::from_command_line(args);
  EXPECT_FALSE(cli.has_value());
  if (cli.has_value()) return {};
  EXPECT_EQ(cli.error().exit_code, 0);
  return cli.error().text;
}

// The short and long forms have separate golden files, because -h and --help may print different
// text.
TEST(HelpTest, GoldenScreens) {
  const struct {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{"-h"}, "cli/top.short.txt"},
      {{"--help"}, "cli/top.long.txt"},
      {{"audit", "-h"}, "cli/audit.short.txt"},
      {{"audit", "--help"}, "cli/audit.long.txt"},
      {{"agent", "install", "--help"}, "cli/agent_install.long.txt"},
      {{"agent", "--help"}, "cli/agent.long.txt"},
      {{"keygen", "--help"}, "cli/keygen.long.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(help_of(c.args), test::read_test_data(c.golden)) << c.golden;
  }
}

// Help texts say what the commands do: each case names a claim the command
// does not keep, which the help must not make, and the one it makes instead.
TEST(HelpTest, SaysWhatTheCommandsDo) {
  const struct {
    std::vector<std::string> args;
    const char* absent;
    const char* present;
  } cases[] = {
      // compare fails on a metric drop only.
      {{"compare", "--help"}, "TAS drop exits with code 1", "a TAS drop alone does not"},
      {{"--help"}, "audit/compare --threshold", "a compare metric regression"},
      // One price alone is ignored.
      {{"cost", "--help"}, "USD. Overrides --provider", "With --output-cost, overrides"},
      // The store outlives the session.
      {{"list", "--help"}, "in the current session", "earlier audits stored"},
      {{"--help"}, "in the current session", "earlier audits stored"},
  };
  for (const auto& c : cases) {
    const std::string help = help_of(c.args);
    // Both phrases are plain substrings, so each must stand on one line of the help exactly as
    // written. Rewording a help text means updating its entry in the table.
    EXPECT_EQ(help.find(c.absent), std::string::npos) << c.args.front() << ": " << c.absent;
    EXPECT_NE(help.find(c.present), std::string::npos) << c.args.front() << ": " << c.present;
  }
}

// The help subcommand gives the long form, at every level.
TEST(HelpTest, HelpSubcommandEqualsLongHelp) {
  // Each pair must print the same text. The last one has "help" in the middle, where it applies to
  // the group before it: "claude help hook session-start" is "claude hook session-start --help".
  const struct {
    std::vector<std::string> help;
    std::vector<std::string> flag;
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "cost"}, {"cost", "--help"}},
      {{"help", "agent", "hook"}, {"agent", "hook", "--help"}},
      {{"claude", "help", "hook", "session-start"}, {"claude", "hook", "session-start", "--help"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(help_of(c.help), help_of(c.flag)) << c.help.back();
  }
}

// Every option of every command appears in its help, in table order, with
// its default and its possible values.
TEST(HelpTest, EveryArgumentIsListedInOrder) {
  // Works from the command definitions themselves, so an option added there is checked without a
  // change here.
  const CommandSpec& root = Cli::definition();
  std::vector<std::vector<std::string_view>> paths;
  // Collects the path of each command, a parent before its subcommands and the root as an empty
  // path. The lambda receives itself as `self` because it cannot name itself, and the written
  // return type lets it call itself before a type could be deduced.
  auto walk = [&](auto& self, const CommandSpec& cmd, std::vector<std::string_view> path) -> void {
    paths.push_back(path);
    for (const CommandSpec& sub : cmd.subcommands) {
      auto next = path;
      next.push_back(sub.name);
      self(self, sub, next);
    }
  };
  walk(walk, root, {});
  // The root, 16 top-level commands, 7 under agent, 4 under claude and 2 under claude hook, 30 in
  // total. The built-in help subcommand is not in the definition. Adding or removing a command
  // must change this sum.
  EXPECT_EQ(paths.size(), 1u + 16u + 7u + 4u + 2u);
  for (const auto& path : paths) {
    const CommandSpec* cmd = find_command(root, path);
    ASSERT_NE(cmd, nullptr);
    for (bool long_form : {false, true}) {
      const std::string help = render_help(root, path, long_form);
      // The search position is carried from one argument to the next and moves only forward, so an
      // argument printed before its predecessor is not found and the order is checked along the
      // way.
      std::size_t at = 0;
      for (const ArgSpec& a : cmd->args) {
        // Positionals have no dashes and are looked up by their display form, options by their
        // long name.
        const std::string shown =
            a.form == ArgForm::Positional ? arg_display(a) : "--" + std::string(a.long_name);
        const std::size_t found = help.find(shown, at);
        ASSERT_NE(found, std::string::npos) << cmd->name << " " << shown;
        // Stays at the start of the match, so the help text and default are searched from the
        // argument's own entry onwards.
        at = found;
        ASSERT_NE(help.find(a.help, at), std::string::npos) << cmd->name << " " << shown;
        // A flag may have a default text, but its help is not required to show it.
        if (a.default_text && a.form != ArgForm::Flag) {
          EXPECT_NE(help.find("[default: " + std::string(*a.default_text) + "]", at),
                    std::string::npos)
              << cmd->name << " " << shown;
        }
      }
    }
  }
}

TEST(HelpTest, ListOptionsEndWithDefaultThenPossibleValues) {
  const std::string audit = help_of({"audit", "-h"});
  // The line feed at the end of the expected text shows that nothing follows the possible values.
  EXPECT_NE(audit.find("Output format (markdown: the text in a fenced code block) [default: text] "
                       "[possible values: text, markdown, json]\n"),
            std::string::npos);
  const std::string hook = help_of({"agent", "hook", "-h"});
  // This option has no default, so the possible values come straight after the description.
  EXPECT_NE(hook.find("Host lifecycle event being recorded [possible values: session-start, "
                      "session-end, after-agent, subagent-start, subagent-stop, pre-compress, "
                      "stop]\n"),
            std::string::npos);
}

TEST(HelpTest, SubcommandsInDeclaredOrder) {
  const std::string top = help_of({"--help"});
  const char* order[] = {"audit",   "agent",  "claude",   "import", "verify", "list",
                         "compare", "cost",   "simulate", "apply",  "bench",  "optimize",
                         "replay",  "export", "keygen",   "serve",  "help"};
  // Starting at the heading keeps command names in the introduction from being taken for list
  // entries.
  std::size_t at = top.find("Commands:\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : order) {
    // The line feed and two spaces in front tie the name to the start of an entry, and the space
    // behind it ends the word: "verify" cannot match "verify-receipt".
    const std::size_t found = top.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  const std::string agent = help_of({"agent", "--help"});
  // A different text is searched now, so the position starts over.
  at = 0;
  for (const char* name :
       {"doctor", "install", "status", "uninstall", "run", "hook", "verify-receipt", "help"}) {
    const std::size_t found = agent.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

}  // namespace
}  // namespace kf::cli
