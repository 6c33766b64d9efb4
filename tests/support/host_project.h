// A temporary project for the host settings tests: the project of
// support/agent_project.h with a HOME and a PATH of its own (with this
// program as `kestrelfin`, a fake `kestrelfin-mcp`, and fake host
// executables on demand), and snapshots of every file below the directory
// to tell which ones a step wrote.
// Thread-safety: one fixture per test; it changes the working directory and
// the environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_value.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/agent_project.h"

namespace kf::test {

// What a file is: its bytes and its inode (a rewrite through a temporary
// file and a rename gives a new inode even for the same bytes).
using FileSnapshot = std::map<std::string, std::pair<std::string, ino_t>>;

class HostProject : public AgentProject {
 protected:
  HostProject()
      : host_env_({"HOME", "USERPROFILE", "PATH", "PATHEXT", "CODEX_HOME", "CLAUDE_CONFIG_DIR",
                   "GEMINI_CLI_HOME"}) {
    std::filesystem::create_directories(dir_.file("home"));
    std::filesystem::create_directories(dir_.file("bin"));
    host_env_.set("HOME", dir_.file("home"));
    host_env_.set("PATH", dir_.file("bin"));
    root_ = dir_.path();
    // The hosts find this program as `kestrelfin` and an MCP server beside
    // it; the tests of the lookups take them away.
    std::filesystem::create_symlink(platform::executable_path().value(),
                                    dir_.file("bin/kestrelfin"));
    fake_executable("kestrelfin-mcp");
  }

  // A fake host executable in the PATH directory.
  void fake_executable(const std::string& name) {
    write("bin/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod(dir_.file("bin/" + name).c_str(), 0755);
  }

  void write_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file(name)).parent_path());
    write(name, text);
  }
  std::string read(const std::string& name) const {
    return platform::read_file(dir_.file(name)).value_or("<missing>");
  }
  bool exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::symlink_status(dir_.file(name), ec).type() !=
           std::filesystem::file_type::not_found;
  }
  JsonValue read_json(const std::string& name) const {
    return json::read_json_document(read(name)).value_or(nullptr);
  }

  // Every regular file below the directory except the fake PATH.
  FileSnapshot snapshot() const {
    FileSnapshot out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      if (path.starts_with(dir_.file("bin/"))) continue;
      struct stat st {};
      ::stat(path.c_str(), &st);
      out[path.substr(dir_.path().size() + 1)] = {platform::read_file(path).value_or(""),
                                                  st.st_ino};
    }
    return out;
  }

  // The names of the files a snapshot holds.
  static std::vector<std::string> names(const FileSnapshot& files) {
    std::vector<std::string> out;
    for (const auto& [name, _] : files) out.push_back(name);
    return out;
  }

  // The file names in `dir` that begin with `prefix` (backups).
  std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  // The names in `dir`, sorted.
  std::vector<std::string> names_in(const std::string& dir) const {
    std::vector<std::string> out = files_starting(dir, "");
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string abs(const std::string& name) const { return dir_.file(name); }

  // The trust step every Claude Code project install ends with.
  std::string claude_pending_hint() const {
    return "Claude Code keeps the servers of " + abs(".mcp.json") +
           " \"pending approval\" until the workspace is trusted: trust " + root_ +
           " when Claude Code asks, then approve kestrelfin in /mcp";
  }

  ScopedEnv host_env_;
  std::string root_;
};

inline std::vector<std::string> texts_of(const JsonValue& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const JsonValue& v : array) out.push_back(v.is_string() ? v.get<std::string>() : "?");
  return out;
}

}  // namespace kf::test
