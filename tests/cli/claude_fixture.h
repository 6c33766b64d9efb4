// Shared set-up of the `claude` command tests: a temporary folder as the
// working directory, a temporary HOME, no signing key, and helpers to run a
// command line in process with an input and read the files it left.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/dispatcher.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::cli::claude_test {

struct ClaudeRun {
  // The exit code the command asked for (0 for a normal end), -1 for an
  // error that would reach the process entry, with its text in `error`.
  int exit = 0;
  std::string out, err, error;
};

class ClaudeProject : public ::testing::Test {
 protected:
  ClaudeProject()
      : env_({"HOME", "USERPROFILE", "KESTRELFIN_SIGNING_KEY", "KESTRELFIN_DB_PATH", "PATH",
              "CLAUDE_CONFIG_DIR"}),
        cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.file("home"));
    env_.set("HOME", dir_.file("home"));
    // The hooks find this program as `kestrelfin` on PATH; the tests of the
    // lookup take it away.
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::create_symlink(platform::executable_path().value(),
                                    dir_.file("bin/kestrelfin"));
    env_.set("PATH", dir_.file("bin"));
    std::filesystem::current_path(dir_.path());
  }
  ~ClaudeProject() override { std::filesystem::current_path(cwd_); }

  ClaudeRun run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "claude");
    Console console;
    console.set_input(input);
    auto outcome = run_cli(args, console);
    ClaudeRun r;
    if (!outcome) {
      r.exit = -1;
      r.error = outcome.error().chained();
    } else {
      r.exit = outcome->value_or(0);
    }
    r.out = console.captured_out();
    r.err = console.captured_err();
    return r;
  }

  // Writes `text` to `relative` under the temporary folder, parents made.
  void put(const std::string& relative, const std::string& text) {
    const std::filesystem::path p(dir_.file(relative));
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(p.string(), text));
  }

  std::string read(const std::string& relative) {
    auto text = platform::read_file(dir_.file(relative));
    EXPECT_TRUE(text) << relative;
    return text ? *text : std::string();
  }

  bool exists(const std::string& relative) {
    return std::filesystem::exists(std::filesystem::symlink_status(dir_.file(relative)));
  }

  static JsonValue parse(const std::string& text) {
    json::Reader reader(text);
    auto v = reader.read_any();
    EXPECT_TRUE(v) << text;
    return v ? *v : JsonValue();
  }

  JsonValue read_json(const std::string& relative) { return parse(read(relative)); }

  // The names in `relative`, sorted (empty when it is not a folder).
  std::vector<std::string> names_in(const std::string& relative) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(relative), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::filesystem::path cwd_;
};

}  // namespace kf::cli::claude_test
