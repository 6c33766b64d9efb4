// The host probe of status and doctor: the executable lookup on PATH
// (links, PATHEXT) and the host `auto` stands for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hosts/setup/agent_status.h"
#include "hosts/setup/program_lookup.h"
#include "support/host_project.h"

namespace kf::hosts {
namespace {

using HostProbe = test::HostProject;

// The folders on PATH are tried in order. The name "tool" passes over the directory in the first
// and is found with a suffix in the second.
TEST_F(HostProbe, ExecutableLookupFollowsLinksAndPathExt) {
  std::filesystem::create_directories(abs("a/tool"));  // a directory does not count
  write_file("b/tool.exe", "");
  write_file("c/real", "");
  std::filesystem::create_directories(abs("d"));
  // The link's target lies in a folder that is not on PATH, and the lookup must return the link's
  // own path, not the target's.
  std::filesystem::create_symlink(abs("c/real"), abs("d/linked"));
  host_env_.set("PATH", abs("a") + ":" + abs("b") + ":" + abs("d"));
  EXPECT_EQ(find_executable_on_path("tool"), abs("b/tool.exe"));
  EXPECT_EQ(find_executable_on_path("linked"), abs("d/linked"));
  EXPECT_EQ(find_executable_on_path("absent"), std::nullopt);
  // Set but empty means no suffix is tried, so tool.exe no longer answers to "tool".
  host_env_.set("PATHEXT", "");
  EXPECT_EQ(find_executable_on_path("tool"), std::nullopt);
  // The upper-case .EXE matches the lower-case file, and the path comes back as the file is
  // spelled.
  host_env_.set("PATHEXT", ".BAT;.EXE");
  EXPECT_EQ(find_executable_on_path("tool"), abs("b/tool.exe"));
  host_env_.unset("PATH");
  EXPECT_EQ(find_executable_on_path("linked"), std::nullopt);
}

// A host's folder counts like its executable: gemini with a .claude folder gives Claude, and
// claude with a .codex folder gives Codex. With neither, the answer is Generic.
TEST_F(HostProbe, AutoHostTakesCodexThenClaudeThenGemini) {
  const struct {
    std::vector<std::string> executables;
    std::vector<std::string> folders;
    AgentHost expected;
  } cases[] = {
      {{}, {}, AgentHost::Generic},
      {{"gemini"}, {}, AgentHost::Gemini},
      {{"gemini", "claude"}, {}, AgentHost::Claude},
      {{"gemini"}, {".claude"}, AgentHost::Claude},
      {{"claude"}, {".codex"}, AgentHost::Codex},
  };
  for (const auto& c : cases) {
    // Programs and folders are cleared for each row, since a leftover of a higher-ranked host
    // would decide the next one.
    std::filesystem::remove_all(abs("bin"));
    std::filesystem::create_directories(abs("bin"));
    for (const char* folder : {".codex", ".claude", ".gemini"})
      std::filesystem::remove_all(abs(folder));
    for (const auto& name : c.executables) fake_executable(name);
    for (const auto& folder : c.folders) std::filesystem::create_directories(abs(folder));
    const auto detections = probe_hosts(root_);
    EXPECT_EQ(select_auto_host(detections), c.expected)
        << testing::PrintToString(c.executables) << testing::PrintToString(c.folders);
  }
}

}  // namespace
}  // namespace kf::hosts
