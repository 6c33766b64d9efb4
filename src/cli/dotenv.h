// The `.env` file: variables for the process environment, looked up from the
// working directory towards the root before the command line is read.
//
// Syntax: one NAME=value per line; blank lines and lines starting with "#"
// are skipped; an "export " prefix is allowed; a name is a letter or "_"
// followed by letters, digits, "_" or "."; a value is bare (trimmed, ended by
// " #" comment), single-quoted (literal) or double-quoted (escapes \n \r \t
// \" \\ \$; quoted values may span lines). No variable expansion. Reading
// stops at the first malformed line; what came before it stays loaded.
// Thread-safety: loading changes the process environment; run it before any
// other thread exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf::cli {

struct DotenvContent {
  // Assignments in file order, up to the first malformed line.
  std::vector<std::pair<std::string, std::string>> vars;
  // Whether reading stopped at a malformed line.
  bool malformed = false;
};

// Reads the assignments of a `.env` text.
DotenvContent parse_dotenv(std::string_view text);

// Finds the `.env` from `start_dir` and puts each of its variables into the
// environment unless a variable of that name is already set. Returns the
// path loaded, or none; never fails.
std::optional<std::string> load_dotenv(const std::string& start_dir);

// load_dotenv from the current working directory.
void load_dotenv_from_working_dir();

}  // namespace kf::cli
