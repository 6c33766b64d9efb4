/*
 * Finds the nearest .env file by walking up from a start directory, parses it and puts its
 * assignments into the environment. DotenvReader goes through the text once, line by line, and
 * stops at the first malformed assignment, keeping the ones before it. Variables that are already
 * set are left alone, so the real environment takes precedence over the file.
 */
#include "cli/dotenv.h"

#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and dots are accepted only after the first character, so A.1 is a name and 1A is not.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class DotenvReader {
 public:
  explicit DotenvReader(std::string_view text) : s_(text) {
    // A UTF-8 byte order mark would otherwise be taken for the start of the first name and make
    // the file malformed.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  DotenvContent read() {
    DotenvContent out;
    while (i_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (s_[i_] == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      auto var = assignment();
      // There is no resuming at the next line: after an unclosed quote the reader could not tell
      // where the next assignment starts.
      if (!var) {
        out.malformed = true;
        break;
      }
      out.vars.push_back(std::move(*var));
    }
    return out;
  }

 private:
  bool at_line_end() const { return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r'; }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void next_line() {
    skip_to_line_end();
    if (i_ < s_.size()) ++i_;
  }

  std::optional<std::pair<std::string, std::string>> assignment() {
    // The blank after the word is required, so exported=1 and export=1 are read as ordinary names.
    if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && is_blank(s_[i_ + 6])) {
      i_ += 6;
      skip_blanks();
    }
    const std::size_t start = i_;
    if (i_ >= s_.size() || !is_name_start(s_[i_])) return std::nullopt;
    while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
    std::string name(s_.substr(start, i_ - start));
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '=') return std::nullopt;
    ++i_;
    skip_blanks();
    std::optional<std::string> value;
    if (i_ < s_.size() && s_[i_] == '\'') {
      value = single_quoted();
    } else if (i_ < s_.size() && s_[i_] == '"') {
      value = double_quoted();
    } else {
      value = bare();
    }
    if (!value) return std::nullopt;
    // After a value only blanks and a comment may follow on its line.
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '#') skip_to_line_end();
    // Steps over the carriage return of a CRLF ending. Anything else left on the line, such as the
    // b in 'a'b, makes the assignment malformed.
    if (i_ < s_.size() && s_[i_] == '\r') ++i_;
    if (!at_line_end()) return std::nullopt;
    next_line();
    return std::pair{std::move(name), std::move(*value)};
  }

  // Reads an unquoted value, with backslashes kept as they are. A # starts a comment only after a
  // blank inside the value: a#b stays whole, while "a b  # c" gives "a b", because end marks the
  // place just past the last character that is not a blank. Nothing after the = gives an empty
  // value, which is valid.
  std::string bare() {
    const std::size_t start = i_;
    std::size_t end = i_;
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') {
      if (s_[i_] == '#' && i_ > start && is_blank(s_[i_ - 1])) break;
      ++i_;
      if (!is_blank(s_[i_ - 1])) end = i_;
    }
    return std::string(s_.substr(start, end - start));
  }

  // Takes everything up to the next single quote literally, line feeds included. There are no
  // escapes, so such a value cannot contain a single quote.
  std::optional<std::string> single_quoted() {
    const std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    return out;
  }

  // Decodes escapes up to the closing quote and may run over several lines. Reaching the end of
  // the text without that quote is a failure.
  std::optional<std::string> double_quoted() {
    std::string out;
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\' || i_ + 1 >= s_.size()) {
        out.push_back(c);
        continue;
      }
      const char e = s_[++i_];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case '"':
        case '\\':
        case '$':
          out.push_back(e);
          break;
        // An unknown escape keeps its backslash, so \d stays as two characters.
        default:
          out.push_back('\\');
          out.push_back(e);
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  // Stays between 0 and s_.size(), which the substr calls need in order not to throw.
  std::size_t i_ = 0;
};

// "/a/b" gives "/a" and "/a" gives "/". A path without a slash also gives "/", so the upward walk
// ends for relative paths too.
std::string parent_of(const std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

DotenvContent parse_dotenv(std::string_view text) { return DotenvReader(text).read(); }

namespace {

// The path and text of the first file named ".env" in `start_dir` or its
// nearest parent. A directory of that name is passed over; none when no file
// is found or a candidate cannot be inspected (that ends the search).
std::optional<std::pair<std::string, std::string>> find_dotenv(const std::string& start_dir) {
  // Trailing slashes are dropped because the parent of "/a/b/" would come out as "/a/b", and the
  // same directory would be searched twice. A lone "/" is kept.
  std::string dir = start_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    const std::string candidate = dir == "/" ? "/.env" : dir + "/.env";
    auto kind = platform::lstat_kind(candidate);
    if (!kind) return std::nullopt;
    // A link to a directory is passed over like a directory.
    if (*kind == platform::FileKind::symlink) {
      auto target = platform::stat_kind(candidate);
      if (!target) return std::nullopt;
      if (*target == platform::FileKind::directory) kind = target;
    }
    if (*kind != platform::FileKind::missing && *kind != platform::FileKind::directory) {
      auto text = platform::read_file(candidate);
      // A file that is found but cannot be read ends the search as well; no .env further up takes
      // its place.
      if (!text) return std::nullopt;
      return std::pair{candidate, std::move(*text)};
    }
    if (dir == "/" || dir.empty()) return std::nullopt;
    dir = parent_of(dir);
  }
}

}  // namespace

std::optional<std::string> load_dotenv(const std::string& start_dir) {
  auto found = find_dotenv(start_dir);
  if (!found) return std::nullopt;
  for (const auto& [name, value] : parse_dotenv(found->second).vars) {
    // This also settles duplicates within the file: with A=1 followed by A=2, the second finds A
    // already set and 1 stays.
    if (platform::get_env(name)) continue;
    (void)platform::set_env(name, value);
  }
  // The path is returned even when no variable was set, so a result means that a file was read,
  // not that the environment changed.
  return std::move(found->first);
}

void load_dotenv_from_working_dir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Without a known working directory there is no place to start from, so nothing is loaded and no
  // error is reported.
  if (ec) return;
  (void)load_dotenv(cwd.string());
}

}  // namespace kf::cli
