// Shared set-up of the install, uninstall and status tests: the project of
// support/host_project.h with the agent commands run in process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "cli/console.h"
#include "cli/dispatcher.h"
#include "core/json/json_document.h"
#include "core/json/json_value.h"
#include "support/host_project.h"

namespace kf::cli::agent_test {

using test::FileSnapshot;
using test::texts_of;

struct CommandRun {
  bool ok = false;
  std::string out;
  std::string error;
  JsonValue json;  // the parsed output when the command printed JSON
};

class InstallProject : public test::HostProject {
 protected:
  // `kestrelfin agent ARGS...`.
  CommandRun agent(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    Console console;
    auto outcome = run_cli(args, console);
    CommandRun run;
    run.out = console.captured_out();
    run.ok = outcome.has_value() && !outcome->has_value();
    if (!outcome) run.error = outcome.error().chained();
    if (run.out.starts_with("{")) {
      run.json = json::read_json_document(run.out).value_or(nullptr);
    }
    return run;
  }

  // `agent install --format json` with more options; fails the test when
  // the command fails.
  JsonValue install(std::vector<std::string> args) {
    args.insert(args.begin(), {"install", "--format", "json"});
    CommandRun run = agent(args);
    EXPECT_TRUE(run.ok) << run.error;
    return run.json;
  }
  JsonValue uninstall(std::vector<std::string> args) {
    args.insert(args.begin(), {"uninstall", "--format", "json"});
    CommandRun run = agent(args);
    EXPECT_TRUE(run.ok) << run.error;
    return run.json;
  }
  JsonValue status(std::vector<std::string> args) {
    args.insert(args.begin(), {"status", "--format", "json"});
    CommandRun run = agent(args);
    EXPECT_TRUE(run.ok) << run.error;
    return run.json;
  }
};

}  // namespace kf::cli::agent_test
