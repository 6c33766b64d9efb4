// The real host CLIs, from their pinned npm packages, over the config home
// kestrelfin installed into at the user scope: each host's own `mcp add`
// writes into the file our registration is in (Codex's editor puts its
// table inside our block), uninstall takes out only ours, and the host
// still reads the file and no longer lists kestrelfin. Install and
// uninstall run the real executable, which is also what the hooks a host
// fires run (Claude Code fires SessionEnd at `mcp list`, which ends no
// session and must leave no run). Skipped, with the reason, when node,
// npm or the registry is not there.
#include <gtest/gtest.h>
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

struct RealHost {
  const char* host;              // as `--host` names it; also its folder in hosts_interop
  const char* script;            // the CLI's entry below the install folder, run by node
  std::vector<std::string> add;  // `mcp add` of a weather server at the user scope
  const char* config;            // the file our registration and the host's own are in
  const char* seed;              // what that file holds before install
};

const RealHost kRealHosts[] = {
    {"codex",
     "node_modules/@openai/codex/bin/codex.js",
     {"mcp", "add", "weather", "--", "weather-mcp", "--stdio"},
     "codex-home/config.toml",
     "model = \"gpt-5-codex\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"},
    {"claude",
     "node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs",
     {"mcp", "add", "-s", "user", "weather", "--", "weather-mcp", "--stdio"},
     "home/.claude.json",
     "{\n  \"mcpServers\": {\n    \"docs\": { \"command\": \"npx\", \"args\": [] }\n  }\n}\n"},
    {"gemini",
     "node_modules/@google/gemini-cli/bundle/gemini.js",
     {"mcp", "add", "-s", "user", "weather", "weather-mcp", "--stdio"},
     "home/.gemini/settings.json",
     "{\n  \"mcpServers\": {\n    \"docs\": { \"command\": \"npx\", \"args\": [] }\n  }\n}\n"},
};

class HostCli : public InstallProject, public ::testing::WithParamInterface<RealHost> {};

TEST_P(HostCli, HostsOwnMcpAddSurvivesUninstall) {
  const RealHost& h = GetParam();
  const std::string outer_path = host_env_.saved("PATH").value_or("");
  const auto npm = program_on(outer_path, "npm");
  const auto node = program_on(outer_path, "node");
  if (!npm || !node) GTEST_SKIP() << "node and npm are needed to run the host CLI";
  const std::string tools = dir_.file("host-cli");
  std::filesystem::create_directories(tools);
  for (const char* file : {"package.json", "package-lock.json"}) {
    std::filesystem::copy_file(std::string(KF_HOSTS_INTEROP_DIR) + "/" + h.host + "/" + file,
                               tools + "/" + file);
  }
  const std::string tool_path =
      std::filesystem::path(*node).parent_path().string() + ":" + dir_.file("bin");
  {
    // No install scripts: the CLIs run from their packages as they are.
    ChildProcess install(ChildOptions{
        {*npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"},
        tools,
        {{"PATH", tool_path}}});
    if (install.wait_exit(300s) != 0) {
      GTEST_SKIP() << "npm ci could not install the pinned " << h.host
                   << " CLI (is the npm registry reachable?): " << install.stderr_text();
    }
  }
  // The hooks a host fires run the real executable, found on PATH.
  std::filesystem::remove(dir_.file("bin/kestrelfin"));
  std::filesystem::create_symlink(KF_KESTRELFIN_BINARY, dir_.file("bin/kestrelfin"));
  // Codex keeps its helpers out of a config home under the system's
  // temporary folder, but reads and writes the config there all the same.
  std::filesystem::create_directories(abs("codex-home"));
  const platform::EnvChanges env = {{"PATH", tool_path}, {"CODEX_HOME", abs("codex-home")}};
  const auto run = [&](std::vector<std::string> args, const std::string& program) {
    args.insert(args.begin(), program);
    ChildProcess child(ChildOptions{args, root_, env});
    const auto rc = child.wait_exit(120s);
    EXPECT_EQ(rc, 0) << args[1] << ": " << child.stderr_text();
    return child.stdout_text() + child.stderr_text();
  };
  const auto host = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tools + "/" + h.script);
    return run(std::move(args), *node);
  };
  const auto kestrelfin = [&](const std::string& command) {
    return run({"agent", command, "--host", h.host, "--scope", "user"},
               dir_.file("bin/kestrelfin"));
  };

  write_file(h.config, h.seed);
  kestrelfin("install");
  EXPECT_NE(host({"mcp", "list"}).find("kestrelfin"), std::string::npos);
  host(h.add);
  const std::string added = read(h.config);
  EXPECT_NE(added.find("weather-mcp"), std::string::npos) << added;

  const std::string removed = kestrelfin("uninstall");
  EXPECT_NE(removed.find("Removed 1 KestrelFin agent installation record(s)."), std::string::npos)
      << removed << added;
  EXPECT_FALSE(exists("home/.kestrelfin/agent-install.json"));
  const std::string listed = host({"mcp", "list"});
  EXPECT_EQ(listed.find("kestrelfin"), std::string::npos) << listed << read(h.config);
  EXPECT_NE(listed.find("weather"), std::string::npos) << listed;
  EXPECT_NE(listed.find("docs"), std::string::npos) << listed;
  // No SessionEnd a listing fired left a run behind.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path() == tools) it.disable_recursion_pending();
    EXPECT_NE(it->path().filename(), "events.jsonl") << it->path();
  }
}

INSTANTIATE_TEST_SUITE_P(RealHosts, HostCli, ::testing::ValuesIn(kRealHosts),
                         [](const auto& p) { return std::string(p.param.host); });

}  // namespace
}  // namespace kf::cli
