/*
 * Walks the words of a command line from left to right and matches them with the argument table of
 * one command level; at a subcommand's name, the remaining words go to a nested parser for that
 * level. Accepted values gather in an ArgMatches, keyed by the argument's index, and the presence
 * of an entry there is what marks an argument as given. Usage errors, help and version requests
 * all leave as a ParseExit on the failure side, already rendered. Once the words of a level
 * without subcommands are used up, required arguments are checked and then defaults are filled in,
 * in that order.
 */
#include "cli/args/arg_parser.h"

#include <algorithm>

#include "cli/args/arg_values.h"
#include "cli/args/did_you_mean.h"

namespace kf::cli {

// The UTF-8 repair runs first, so the escaping works on well-formed text.
std::string shown_word(std::string_view raw) { return text::escape_controls(utf8_lossy(raw)); }

// The entry stays behind with an emptied list, so a second call for the same index returns nothing
// while has() still reports true.
std::vector<ArgValue> ArgMatches::take_all(std::size_t index) {
  for (auto& [key, values] : args_) {
    if (key == index) return std::move(values);
  }
  return {};
}

// Clears the pointer after the move, so a second call yields empty matches; the subcommand's name
// remains readable.
ArgMatches ArgMatches::take_subcommand() {
  if (!subcommand_) return ArgMatches{};
  ArgMatches out = std::move(*subcommand_);
  subcommand_.reset();
  return out;
}

// Creates an empty entry when there is none, so merely calling this makes has() true. The returned
// reference holds only until a call with a new index, because growing args_ may move its elements.
std::vector<ArgValue>& ArgMatches::values_of(std::size_t index) {
  for (auto& [key, values] : args_) {
    if (key == index) return values;
  }
  args_.emplace_back(index, std::vector<ArgValue>{});
  return args_.back().second;
}

bool ArgMatches::has(std::size_t index) const {
  return std::any_of(args_.begin(), args_.end(), [&](const auto& a) { return a.first == index; });
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_unique<ArgMatches>(std::move(matches));
}

namespace {

// "--" counts as an option here as well, so an option written without "=" does not take it as its
// value.
bool looks_like_option(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

// Parses the arguments of one command level; recurses into a subcommand.
class LevelParser {
 public:
  LevelParser(const CommandSpec& root, const CommandSpec& cmd, std::vector<std::string_view> path,
              std::span<const std::string> args)
      : root_(root), cmd_(cmd), path_(std::move(path)), args_(args) {}

  std::expected<ArgMatches, ParseExit> run() {
    // Applies at nested levels too: a subcommand that has subcommands of its own and is the last
    // word prints its own help. With options but no subcommand, the loop runs and the error after
    // it answers instead.
    if (args_.empty() && !cmd_.subcommands.empty()) {
      return std::unexpected(ParseExit{2, render_help(root_, path_, false)});
    }
    while (pos_ < args_.size()) {
      const std::string_view tok = args_[pos_];
      // Advanced before dispatch, because take_next_value, subcommand and help_subcommand all
      // expect pos_ to stand on the word after tok.
      ++pos_;
      // Tested before everything else: from here on even "--" or "-x" is a plain value, and no
      // word is looked up as a subcommand.
      if (trailing_ || after_double_dash_) {
        if (auto st = positional(tok); !st) return std::unexpected(st.error());
        continue;
      }
      if (tok == "--") {
        after_double_dash_ = true;
        continue;
      }
      if (tok.starts_with("--")) {
        auto st = long_option(tok);
        // Two different ends share this path: a failed step is a usage error, while a successful
        // step holding a ParseExit is a help or version request. An empty optional means parsing
        // goes on.
        if (!st) return std::unexpected(st.error());
        if (*st) return std::unexpected(std::move(**st));
        continue;
      }
      if (looks_like_option(tok)) {
        auto st = short_options(tok);
        if (!st) return std::unexpected(st.error());
        if (*st) return std::unexpected(std::move(**st));
        continue;
      }
      if (!cmd_.subcommands.empty()) return subcommand(tok);
      if (auto st = positional(tok); !st) return std::unexpected(st.error());
    }
    if (!cmd_.subcommands.empty()) {
      std::string names;
      for (const CommandSpec& sub : cmd_.subcommands) {
        names += std::string(sub.name) + ", ";
      }
      names += "help";
      return fail(UsageError{path_,
                             "'" + command_path_text() +
                                 "' requires a subcommand but one was not provided\n" +
                                 "  [subcommands: " + names + "]",
                             std::nullopt, true});
    }
    // Must precede fill_defaults, which creates entries for absent arguments; a required argument
    // with a default, or a required flag, would then pass as given.
    if (auto st = check_required(); !st) return std::unexpected(st.error());
    if (auto st = fill_defaults(); !st) return std::unexpected(st.error());
    return std::move(matches_);
  }

 private:
  // Success with an exit request (help) or without one; or a failure.
  using Step = std::expected<std::optional<ParseExit>, ParseExit>;

  // Overwrites the error's path with this level's, which is why callers can leave it empty.
  std::unexpected<ParseExit> fail(UsageError e) const {
    e.path = path_;
    return std::unexpected(ParseExit{2, render_usage_error(root_, e)});
  }

  // The index of `arg`, an element of the command's args, in that list.
  std::size_t index_of(const ArgSpec& arg) const {
    // Pointer arithmetic, so callers must loop over cmd_.args by reference; the address of a copy
    // would give a meaningless index.
    return static_cast<std::size_t>(&arg - cmd_.args.data());
  }

  std::string command_path_text() const {
    std::string out(root_.name);
    for (std::string_view p : path_) {
      out += " ";
      out += p;
    }
    return out;
  }

  const ArgSpec* find_long(std::string_view name) const {
    for (const ArgSpec& a : cmd_.args) {
      if (a.form != ArgForm::Positional && a.long_name == name) return &a;
    }
    return nullptr;
  }
  const ArgSpec* find_short(char c) const {
    for (const ArgSpec& a : cmd_.args) {
      if (a.form != ArgForm::Positional && a.short_name == c) return &a;
    }
    return nullptr;
  }

  // The positional that the next bare value goes to, or null.
  const ArgSpec* next_positional() const {
    // Counts positionals only, skipping options between them. With an option, FILE and OUT
    // declared and positional_index_ at 1, FILE raises seen to 1 and OUT is returned.
    std::size_t seen = 0;
    for (const ArgSpec& a : cmd_.args) {
      if (a.form != ArgForm::Positional) continue;
      if (seen == positional_index_) return &a;
      ++seen;
    }
    return nullptr;
  }

  std::expected<void, ParseExit> positional(std::string_view tok) {
    const ArgSpec* arg = next_positional();
    if (arg == nullptr) {
      return fail(UsageError{
          {}, "unexpected argument '" + shown_word(tok) + "' found", std::nullopt, true});
    }
    // Read before values_of is called, so a rejected word leaves no entry behind. Unlike store,
    // this turns one word into exactly one value.
    auto value = read_arg_value(*arg, tok);
    if (!value) return fail(std::move(value.error()));
    matches_.values_of(index_of(*arg)).push_back(std::move(*value));
    if (arg->trailing) trailing_ = true;
    // A multi-valued positional never advances the index, so it receives every later bare word of
    // this level.
    if (!arg->multiple) ++positional_index_;
    return {};
  }

  // An unknown option: taken as a value by a trailing positional, else an
  // error with a tip.
  Step unknown_option(std::string_view tok, std::string_view shown) {
    // Going through positional() also sets trailing_, so the words after this one become values
    // without further option matching.
    const ArgSpec* next = next_positional();
    if (next != nullptr && next->trailing) {
      if (auto st = positional(tok); !st) return std::unexpected(st.error());
      return std::nullopt;
    }
    UsageError e{{}, "unexpected argument '" + shown_word(shown) + "' found", std::nullopt, true};
    if (shown.starts_with("--")) {
      // Candidates are the option names of this level; help and version are added by hand because
      // the parser answers them without a table entry.
      std::vector<std::string_view> names;
      for (const ArgSpec& a : cmd_.args) {
        if (a.form != ArgForm::Positional) names.push_back(a.long_name);
      }
      names.push_back("help");
      if (!cmd_.version.empty()) names.push_back("version");
      if (auto similar = most_similar(utf8_lossy(shown.substr(2)), names)) {
        e.tip = "a similar argument exists: '--" + std::string(*similar) + "'";
      }
    }
    // Offered only when no similar name was found and a positional could still take the word. It
    // quotes the whole word, so "--foo=1" is suggested as "-- --foo=1".
    if (!e.tip && next != nullptr) {
      const std::string t = shown_word(tok);
      e.tip = "to pass '" + t + "' as a value, use '-- " + t + "'";
    }
    return fail(std::move(e));
  }

  std::expected<void, ParseExit> store(const ArgSpec& arg, std::string_view raw) {
    // Has to come before values_of, which creates the entry; the other way round, the first use
    // would already count as a repeat.
    if (matches_.has(index_of(arg)) && !arg.multiple) return multiple_use(arg);
    std::vector<ArgValue>& values = matches_.values_of(index_of(arg));
    auto read = read_arg_values(arg, raw);
    // One text may yield several values. They are appended, so repeated uses of a multi-valued
    // option join in command-line order.
    if (!read) return fail(std::move(read.error()));
    for (ArgValue& v : *read) values.push_back(std::move(v));
    return {};
  }

  std::unexpected<ParseExit> multiple_use(const ArgSpec& arg) const {
    return fail(UsageError{{},
                           "the argument '" + arg_display(arg) + "' cannot be used multiple times",
                           std::nullopt,
                           true});
  }

  std::expected<void, ParseExit> set_flag(const ArgSpec& arg) {
    // Repeats count inside a cluster too: "-qq" for a flag q fails at the second letter.
    if (matches_.has(index_of(arg))) return multiple_use(arg);
    ArgValue v;
    v.text = "true";
    v.flag = true;
    matches_.values_of(index_of(arg)).push_back(std::move(v));
    return {};
  }

  // The value of an option given without "=": the next token, unless it is
  // missing or looks like an option.
  std::expected<void, ParseExit> take_next_value(const ArgSpec& arg) {
    // A negative number such as "-5" is refused here as well; it has to be attached, as in
    // "--name=-5".
    if (pos_ >= args_.size() || looks_like_option(args_[pos_])) {
      return fail(missing_value_error(arg));
    }
    const std::string_view value = args_[pos_];
    ++pos_;
    return store(arg, value);
  }

  Step long_option(std::string_view tok) {
    const std::string_view body = tok.substr(2);
    // Only the first "=" splits: "--set=a=b" gives the name "set" and the value "a=b". Without
    // one, eq is npos and the name is the whole body.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? body.substr(eq + 1) : std::string_view{};
    const std::string shown = "--" + std::string(name);

    // Answered before the table is searched and without reading further words, so "--help" works
    // even when required arguments are missing. An error in an earlier word still wins. Where the
    // command has no version, "--version" is looked up like any other name.
    if (name == "help" || (name == "version" && !cmd_.version.empty())) {
      if (has_value) return unexpected_value(shown, value);
      if (name == "help") return ParseExit{0, render_help(root_, path_, true)};
      return ParseExit{0, std::string(root_.name) + " " + std::string(cmd_.version) + "\n"};
    }
    const ArgSpec* arg = find_long(name);
    if (arg == nullptr) return unknown_option(tok, shown);
    if (arg->form == ArgForm::Flag) {
      if (has_value) return unexpected_value(shown, value);
      if (auto st = set_flag(*arg); !st) return std::unexpected(st.error());
      return std::nullopt;
    }
    // "--name=" stores an empty text rather than taking the next word; has_value tells that case
    // from an option without "=".
    if (has_value) {
      if (auto st = store(*arg, value); !st) return std::unexpected(st.error());
    } else if (auto st = take_next_value(*arg); !st) {
      return std::unexpected(st.error());
    }
    return std::nullopt;
  }

  std::unexpected<ParseExit> unexpected_value(std::string_view shown,
                                              std::string_view value) const {
    return fail(UsageError{{},
                           "unexpected value '" + shown_word(value) + "' for '" +
                               std::string(shown) + "' found; no more were expected",
                           std::nullopt,
                           true});
  }

  // Reads a cluster letter by letter: flags are set and the walk continues, while the first option
  // that takes a value claims the rest of the word. With a flag a and an option o, "-aofile" sets
  // a and gives o the value "file".
  Step short_options(std::string_view tok) {
    for (std::size_t i = 1; i < tok.size(); ++i) {
      const char c = tok[i];
      const std::string shown = std::string("-") + c;
      if (c == 'h') return ParseExit{0, render_help(root_, path_, false)};
      if (c == 'V' && !cmd_.version.empty()) {
        return ParseExit{0, std::string(root_.name) + " " + std::string(cmd_.version) + "\n"};
      }
      const ArgSpec* arg = find_short(c);
      if (arg == nullptr) {
        // A cluster that does not start with a known option may be a value
        // of a trailing positional ("-5", "-rf").
        if (i == 1) return unknown_option(tok, shown);
        return unknown_option(shown, shown);
      }
      if (arg->form == ArgForm::Flag) {
        if (auto st = set_flag(*arg); !st) return std::unexpected(st.error());
        continue;
      }
      std::string_view rest = tok.substr(i + 1);
      if (rest.starts_with("=")) rest.remove_prefix(1);
      // The second test looks at the text before "=" was removed: "-o=" stores an empty value,
      // while "-o" alone takes the next word. "-ox" and "-o=x" both give "x".
      if (!rest.empty() || tok.substr(i + 1).starts_with("=")) {
        if (auto st = store(*arg, rest); !st) return std::unexpected(st.error());
      } else if (auto st = take_next_value(*arg); !st) {
        return std::unexpected(st.error());
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::expected<ArgMatches, ParseExit> subcommand(std::string_view name) {
    // Matched ahead of the table, and it always ends in a ParseExit, never in matches.
    if (name == "help") return help_subcommand();
    for (const CommandSpec& sub : cmd_.subcommands) {
      if (sub.name != name) continue;
      std::vector<std::string_view> path = path_;
      path.push_back(sub.name);
      // The child consumes all remaining words, so this level's loop does not resume and its own
      // required check and default filling are not run.
      LevelParser child(root_, sub, std::move(path), args_.subspan(pos_));
      auto sub_matches = child.run();
      // Passed on unchanged, since the child has already rendered the text with its own longer
      // path.
      if (!sub_matches) return std::unexpected(std::move(sub_matches.error()));
      matches_.set_subcommand(std::string(sub.name), std::move(*sub_matches));
      return std::move(matches_);
    }
    return fail(unrecognized_subcommand(cmd_, name));
  }

  // Takes the command as a parameter because help_subcommand reports errors for commands other
  // than this parser's own.
  static UsageError unrecognized_subcommand(const CommandSpec& cmd, std::string_view name) {
    std::vector<std::string_view> names;
    for (const CommandSpec& sub : cmd.subcommands) names.push_back(sub.name);
    names.push_back("help");
    UsageError e{{}, "unrecognized subcommand '" + shown_word(name) + "'", std::nullopt, true};
    if (auto similar = most_similar(utf8_lossy(name), names)) {
      e.tip = "a similar subcommand exists: '" + std::string(*similar) + "'";
    }
    return e;
  }

  // "help [COMMAND]...": the long help of the named command, on stdout.
  std::expected<ArgMatches, ParseExit> help_subcommand() {
    // Starts at the current level, so "help" typed after a group's name looks up its words below
    // that group.
    std::vector<std::string_view> target = path_;
    for (; pos_ < args_.size(); ++pos_) {
      const std::string_view name = args_[pos_];
      std::vector<std::string_view> next = target;
      next.push_back(name);
      if (find_command(root_, next) == nullptr) {
        // target still names the last command that was found, so the lookup gives a command here
        // and the suggestions come from its subcommands. fail() is bypassed because it would put
        // path_ in place of target.
        UsageError e = unrecognized_subcommand(*find_command(root_, target), name);
        e.path = target;
        return std::unexpected(ParseExit{2, render_usage_error(root_, e)});
      }
      target = std::move(next);
    }
    return std::unexpected(ParseExit{0, render_help(root_, target, true)});
  }

  // Collects every missing argument into one message, each on its own line, instead of stopping at
  // the first.
  std::expected<void, ParseExit> check_required() const {
    std::string missing;
    for (const ArgSpec& a : cmd_.args) {
      if (a.required && !matches_.has(index_of(a))) missing += "\n  " + arg_display(a);
    }
    if (missing.empty()) return {};
    return fail(UsageError{
        {}, "the following required arguments were not provided:" + missing, std::nullopt, true});
  }

  // Absent arguments take their default text, read like a given value;
  // absent flags read as false.
  std::expected<void, ParseExit> fill_defaults() {
    for (const ArgSpec& a : cmd_.args) {
      if (matches_.has(index_of(a))) continue;
      if (a.form == ArgForm::Flag) {
        ArgValue v;
        v.text = "false";
        matches_.values_of(index_of(a)).push_back(std::move(v));
        continue;
      }
      // No entry is made in this case: take_all returns an empty list and assign_arg leaves the
      // record's member as it was.
      if (!a.default_text) continue;
      // The default passes the same reading and checks as typed text, so one that cannot be read
      // ends the parse as a usage error.
      if (auto st = store(a, *a.default_text); !st) return st;
    }
    return {};
  }

  // The specs and the words are referenced, not copied, and must outlive the parser.
  const CommandSpec& root_;
  const CommandSpec& cmd_;
  std::vector<std::string_view> path_;
  std::span<const std::string> args_;
  // Index of the next unread word in args_.
  std::size_t pos_ = 0;
  // Number of single-valued positionals already filled.
  std::size_t positional_index_ = 0;
  // Set once a trailing positional has received its first value, and not reset.
  bool trailing_ = false;
  bool after_double_dash_ = false;
  ArgMatches matches_;
};

}  // namespace

std::expected<ArgMatches, ParseExit> parse_args(const CommandSpec& root,
                                                std::span<const std::string> args) {
  // A parser serves one run: its position and flags are not reset, and run() moves the matches
  // out.
  return LevelParser(root, root, {}, args).run();
}

}  // namespace kf::cli
