#include "cli/entry.h"

#include <vector>

#include "cli/dispatcher.h"
#include "cli/dotenv.h"

namespace kf::cli {

std::string error_line(const Error& error) { return "Error: " + error.chained(); }

int run_main(std::span<const std::string> args, Console& console) {
  CommandOutcome outcome = run_cli(args, console);
  int status = 0;
  if (!outcome) {
    console.err_line(error_line(outcome.error()));
    status = 2;
  } else if (*outcome) {
    status = **outcome;
  }
  console.flush();
  return status;
}

int start_cli_runtime(int argc, char** argv) {
  Console& console = Console::process();
  load_dotenv_from_working_dir();
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_main(args, console);
}

}  // namespace kf::cli
