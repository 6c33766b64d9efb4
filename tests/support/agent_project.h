// A temporary project for the agent host tests: a folder with a ".git"
// entry as the working directory, the run-context variables cleared, and
// helpers to write a file and read what a recorded run left.
// Thread-safety: one fixture per test; it changes the working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_value.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::test {

inline std::vector<std::string> context_env_names() {
  return {"KESTRELFIN_RUN_ID",          "KESTRELFIN_SESSION_ID", "KESTRELFIN_AGENT_ID",
          "KESTRELFIN_PARENT_AGENT_ID", "KESTRELFIN_POLICY",     "KESTRELFIN_TRACE_ID",
          "KESTRELFIN_PARENT_SPAN_ID",  "TRACEPARENT",           "traceparent",
          "KESTRELFIN_IMAGE_ROOT"};
}

class AgentProject : public ::testing::Test {
 protected:
  AgentProject() : env_(context_env_names()), cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directory(dir_.file(".git"));
    std::filesystem::current_path(dir_.path());
  }
  ~AgentProject() override { std::filesystem::current_path(cwd_); }

  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(dir_.file(name), text));
  }

  std::string run_dir(const std::string& run_id) const {
    return dir_.file(".kestrelfin/runs/" + run_id);
  }

  // The event lines of a run.
  std::vector<JsonValue> events(const std::string& run_id) const {
    std::vector<JsonValue> out;
    auto text = platform::read_file(run_dir(run_id) + "/events.jsonl");
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      const std::string line = text->substr(start, end - start);
      if (!ingest::is_blank(line)) out.push_back(json::read_json_document(line).value());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  JsonValue manifest(const std::string& run_id) const {
    auto text = platform::read_file(run_dir(run_id) + "/manifest.json");
    if (!text) return nullptr;
    return json::read_json_document(*text).value_or(nullptr);
  }

  test::TempDir dir_;
  test::ScopedEnv env_;

 private:
  std::filesystem::path cwd_;
};

}  // namespace kf::test
