// Shared set-up of the agent command tests: the temporary project of
// support/agent_project.h, and `agent hook` run in process.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/dispatcher.h"
#include "support/agent_project.h"

namespace kf::cli::agent_test {

using test::context_env_names;

struct HookRun {
  std::optional<int> exit;
  std::string out, err;
  bool input_read = false;
};

class AgentProject : public test::AgentProject {
 protected:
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
};

}  // namespace kf::cli::agent_test
