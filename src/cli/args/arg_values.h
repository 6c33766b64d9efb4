// Generic parsing machinery: reading one command-line value by its kind, the
// number syntaxes and ranges, the exact match of value lists and their
// rejection messages.
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "cli/args/arg_parser.h"
#include "cli/args/arg_spec.h"

namespace kf::cli {

// Reads `raw` as one value of `arg` (one piece of a delimited value). The
// error carries the message and tip; the caller sets the command path.
std::expected<ArgValue, UsageError> read_arg_value(const ArgSpec& arg, std::string_view raw);

// Reads `raw` as the whole value of `arg` as it stands on the command line
// or as its default text: split at the argument's delimiter, if it has one,
// each of the values read by read_arg_value.
std::expected<std::vector<ArgValue>, UsageError> read_arg_values(const ArgSpec& arg,
                                                                 std::string_view raw);

// "a value is required for '--x <X>' but none was supplied", with the
// possible values of a value list.
UsageError missing_value_error(const ArgSpec& arg);

}  // namespace kf::cli
