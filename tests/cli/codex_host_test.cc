// The real Codex CLI, from its npm package, over a config home kestrelfin
// installed into: Codex's own `mcp add` puts its table inside our block,
// uninstall takes out only ours, and Codex still reads the file and no
// longer lists kestrelfin. Skipped, with the reason, when node, npm or the
// registry is not there.
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "install_fixture.h"
#include "support/child_process.h"

namespace kf::cli {
namespace {

using namespace std::chrono_literals;
using agent_test::InstallProject;
using test::ChildOptions;
using test::ChildProcess;

// The program named `name` on the test's own PATH (the fixture replaces
// PATH), or none.
std::optional<std::string> program_on(const std::string& path, const std::string& name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

class CodexHost : public InstallProject {};

TEST_F(CodexHost, CodexMcpAddInsideOurBlockSurvivesUninstall) {
  const std::string outer_path = host_env_.saved("PATH").value_or("");
  const auto npm = program_on(outer_path, "npm");
  const auto node = program_on(outer_path, "node");
  if (!npm || !node) GTEST_SKIP() << "node and npm are needed to run the Codex CLI";
  const std::string tools = dir_.file("codex-cli");
  std::filesystem::create_directories(tools);
  for (const char* file : {"package.json", "package-lock.json"}) {
    std::filesystem::copy_file(std::string(KF_CODEX_INTEROP_DIR) + "/" + file, tools + "/" + file);
  }
  const std::string tool_path = std::filesystem::path(*node).parent_path().string() + ":" +
                                dir_.file("bin");
  {
    ChildProcess install(ChildOptions{
        {*npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"}, tools, {{"PATH", tool_path}}});
    if (install.wait_exit(300s) != 0) {
      GTEST_SKIP() << "npm ci could not install the pinned Codex CLI (is the npm registry "
                      "reachable?): "
                   << install.stderr_text();
    }
  }
  // Codex keeps its helpers out of a config home under the system's
  // temporary folder, but reads and writes the config there all the same.
  std::filesystem::create_directories(abs("codex-home"));
  host_env_.set("CODEX_HOME", abs("codex-home"));
  const auto codex = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tools + "/node_modules/.bin/codex");
    ChildProcess run(ChildOptions{args, root_, {{"PATH", tool_path}}});
    const auto rc = run.wait_exit(120s);
    EXPECT_EQ(rc, 0) << run.stderr_text();
    return run.stdout_text();
  };

  write_file("codex-home/config.toml", "model = \"gpt-5-codex\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
  install({"--host", "codex", "--scope", "user"});
  EXPECT_NE(codex({"mcp", "list"}).find("kestrelfin"), std::string::npos);
  codex({"mcp", "add", "weather", "--", "weather-mcp", "--stdio"});
  const std::string added = read("codex-home/config.toml");

  const JsonValue r = uninstall({"--host", "codex", "--scope", "user"});
  EXPECT_EQ(r["removed_records"], 1) << added;
  EXPECT_FALSE(exists("home/.kestrelfin/agent-install.json"));
  const toml::table doc = toml::parse(read("codex-home/config.toml"));
  EXPECT_FALSE(doc["mcp_servers"]["kestrelfin"]);
  EXPECT_EQ(doc["mcp_servers"]["weather"]["command"].value<std::string>(),
            std::string("weather-mcp"));
  EXPECT_EQ(doc["model"].value<std::string>(), std::string("gpt-5-codex"));
  const std::string listed = codex({"mcp", "list"});
  EXPECT_EQ(listed.find("kestrelfin"), std::string::npos) << listed;
  EXPECT_NE(listed.find("weather"), std::string::npos) << listed;
  EXPECT_NE(listed.find("docs"), std::string::npos) << listed;
}

}  // namespace
}  // namespace kf::cli
