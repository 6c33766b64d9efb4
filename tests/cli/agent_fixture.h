// Shared set-up of the agent command tests: a temporary project directory as
// the working directory, the run-context variables cleared, and helpers to
// run `agent hook` in process and read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/dispatcher.h"
#include "core/json/json_value.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::cli::agent_test {

inline std::vector<std::string> context_env_names() {
  return {"KESTRELFIN_RUN_ID",         "KESTRELFIN_SESSION_ID", "KESTRELFIN_AGENT_ID",
          "KESTRELFIN_PARENT_AGENT_ID", "KESTRELFIN_POLICY",     "KESTRELFIN_TRACE_ID",
          "KESTRELFIN_PARENT_SPAN_ID",  "TRACEPARENT",           "traceparent",
          "KESTRELFIN_IMAGE_ROOT"};
}

struct HookRun {
  std::optional<int> exit;
  std::string out, err;
  bool input_read = false;
};

class AgentProject : public ::testing::Test {
 protected:
  AgentProject() : env_(context_env_names()), cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directory(dir_.file(".git"));
    std::filesystem::current_path(dir_.path());
  }
  ~AgentProject() override { std::filesystem::current_path(cwd_); }

  // `kestrelfin agent hook --host HOST --event EVENT` with `input` on stdin.
  HookRun hook(const std::string& host, const std::string& event, const std::string& input = "") {
    Console console;
    console.set_input(input);
    const std::vector<std::string> args = {"agent", "hook", "--host", host, "--event", event};
    auto outcome = run_cli(args, console);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().chained());
    return {outcome.value_or(std::optional<int>(-1)), console.captured_out(),
            console.captured_err(), console.input_was_read()};
  }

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
      if (!ingest::is_blank(line)) out.push_back(ingest::read_json_document(line).value());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  JsonValue manifest(const std::string& run_id) const {
    auto text = platform::read_file(run_dir(run_id) + "/manifest.json");
    if (!text) return nullptr;
    return ingest::read_json_document(*text).value_or(nullptr);
  }

  test::TempDir dir_;
  test::ScopedEnv env_;

 private:
  std::filesystem::path cwd_;
};

}  // namespace kf::cli::agent_test
