#include "cli/entry.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/dotenv.h"
#include "core/text/unicode.h"
#include "platform/memory.h"
#include "platform/os_error.h"

namespace kf::cli {

std::string error_line(const Error& error) {
  std::string out = "Error: " + text::escape_controls(error.chained());
  for (const std::string& hint : error.hints()) out += "\n" + text::escape_controls(hint);
  return out;
}

namespace {

// The allocator arenas the process's threads share: the analysis runs its
// stages on a few threads, and memory one of them frees is reused by the
// next stage rather than held in a per-thread arena.
constexpr int kAllocatorArenas = 2;

// The command, with an allocation failure anywhere in it turned into its
// error: no input may end the process with an abort.
CommandOutcome run_cli_guarded(std::span<const std::string> args, Console& console) {
  try {
    return run_cli(args, console);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::length_error&) {
    return fail("out of memory");
  }
}

}  // namespace

int run_main(std::span<const std::string> args, Console& console) {
  CommandOutcome outcome = run_cli_guarded(args, console);
  int status = 0;
  if (!outcome) {
    console.err_line(error_line(outcome.error()));
    status = 2;
  } else if (*outcome) {
    status = **outcome;
  }
  console.flush();
  // Output that never reached its file is no success: a report cut short
  // on a full disk ends as an error. A reader that went away (a closed
  // pipe) stopped reading on purpose and is not one.
  if (const int e = console.out_failure(); e != 0 && e != EPIPE) {
    console.err_line(error_line(
        Error::with_cause("Cannot write output: standard output", platform::os_fail(e).error())));
    status = 2;
  }
  return status;
}

int start_cli_runtime(int argc, char** argv) {
  platform::configure_allocator(kAllocatorArenas);
  Console& console = Console::process();
  load_dotenv_from_working_dir();
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_main(args, console);
}

}  // namespace kf::cli
