/*
 * Chains table matching and record filling; a failure in the second stage is rendered as usage
 * text with exit code 2, while the first supplies its own ParseExit.
 */
#include "cli/args/cli_command.h"

#include <utility>

#include "cli/args/cli_definition.h"

namespace kf::cli {

const CommandSpec& Cli::definition() { return cli_definition(); }

std::expected<Cli, ParseExit> Cli::from_command_line(std::span<const std::string> args) {
  auto matches = parse_args(definition(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto command = read_cli_command(*matches);
  if (!command) {
    return std::unexpected(ParseExit{2, render_usage_error(definition(), command.error())});
  }
  return Cli{std::move(*command)};
}

}  // namespace kf::cli
