// Generic parsing machinery: the help screens, usage lines and usage-error
// texts of the command-line parser, rendered from any CommandSpec tree.
#include <string>
#include <vector>

#include "cli/args/arg_parser.h"
#include "core/text/join.h"
#include "core/text/unicode.h"

namespace kf::cli {
namespace {

// Nothing is wrapped at this width; it only helps write_rows decide whether help texts move below
// their entries.
constexpr std::size_t kTermWidth = 100;
constexpr std::string_view kNextLineIndent = "          ";  // 10 columns
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Columns are counted in scalar values, so a two-byte "é" pads as one column.
std::size_t width(std::string_view s) { return text::count_scalars(s); }

std::string value_placeholder(const ArgSpec& a) { return "<" + std::string(a.value_name) + ">"; }

// A required argument reads <FILE>, an optional one [FILE], and a repeatable one gets dots after
// the bracket, as in [FILE]...
std::string positional_display(const ArgSpec& a) {
  std::string out =
      a.required ? "<" + std::string(a.value_name) + ">" : "[" + std::string(a.value_name) + "]";
  if (a.multiple) out += "...";
  return out;
}

// One row of an argument section: what stands left and what stands right.
struct Row {
  std::string spec;
  std::string help;
  std::vector<std::string> extras;  // [default: ...], [possible values: ...]
};

std::vector<std::string> extras_of(const ArgSpec& a) {
  std::vector<std::string> out;
  // A default is never shown for a flag, even if its declaration carries one.
  if (a.form != ArgForm::Flag && a.default_text) {
    out.push_back("[default: " + std::string(*a.default_text) + "]");
  }
  if (a.kind == ValueKind::Choice || a.kind == ValueKind::Bool) {
    std::string pv = "[possible values: ";
    if (a.kind == ValueKind::Bool) {
      pv += "true, false";
    } else {
      for (std::size_t i = 0; i < a.choices.size(); ++i) {
        if (i != 0) pv += ", ";
        pv += a.choices[i];
      }
    }
    out.push_back(pv + "]");
  }
  return out;
}

std::string option_spec(char short_name, std::string_view long_name, std::string_view value) {
  std::string out;
  if (short_name != 0) {
    out += '-';
    out += short_name;
    out += ", ";
  } else {
    // Four spaces stand in for "-x, ", so the long names line up whether or not an option has a
    // short one.
    out += "    ";
  }
  out += "--";
  out += long_name;
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  return out;
}

// A section of rows. The long form and a section whose help would not fit
// beside the widest entry put each help on its own line below the entry.
void write_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                bool long_form) {
  out += heading;
  out += ":\n";
  std::size_t longest = 0;
  for (const Row& r : rows) longest = std::max(longest, width(r.spec));
  bool next_line = long_form;
  const std::size_t taken = longest + 12;
  // Help moves below the entries only if the left side takes over 40 of the 100 columns and some
  // row does not fit in the rest. With a longest entry of 28, taken is 40 and the section stays
  // side by side; with 29 it is 41, and one row wider than 59 moves the whole section. The first
  // test also keeps kTermWidth - taken from wrapping below zero; entries too wide for it stay side
  // by side.
  if (!next_line && kTermWidth >= taken &&
      static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40) {
    for (const Row& r : rows) {
      std::size_t w = width(r.help);
      // The spaces later put between help and extras are not counted here.
      for (const std::string& e : r.extras) w += width(e);
      if (w > kTermWidth - taken) next_line = true;
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i != 0 && long_form) out += "\n";
    out += "  ";
    out += r.spec;
    if (next_line) {
      out += "\n";
      out += kNextLineIndent;
      out += r.help;
      if (!r.extras.empty()) {
        if (long_form) {
          if (!r.help.empty()) out += "\n\n";
          for (std::size_t j = 0; j < r.extras.size(); ++j) {
            if (j != 0) out += "\n";
            // Without a help text the indent written above already serves the first extra, so only
            // the later ones need their own.
            if (j != 0 || !r.help.empty()) out += kNextLineIndent;
            out += r.extras[j];
          }
        } else {
          if (!r.help.empty()) out += " ";
          out += text::join(r.extras, " ");
        }
      }
    } else {
      // Pads to the widest entry plus two: with longest 10, an entry of 6 gets 6 spaces. The
      // subtraction cannot wrap, since longest is the maximum over these same rows.
      out.append(longest - width(r.spec) + 2, ' ');
      out += r.help;
      if (!r.extras.empty()) {
        if (!r.help.empty()) out += " ";
        out += text::join(r.extras, " ");
      }
    }
    out += "\n";
  }
}

// The generated help subcommand, shown by "help help".
constexpr ArgSpec kHelpArgs[] = {
    {.form = ArgForm::Positional,
     .value_name = "COMMAND",
     .kind = ValueKind::Text,
     .multiple = true,
     .help = "Print help for the subcommand(s)"},
};
// This command is not part of the caller's tree; find_command hands out its address, which stays
// valid because it has static storage.
constexpr CommandSpec kHelpCommand = {.name = "help", .about = kHelpAbout, .args = kHelpArgs};

}  // namespace

// Options appear under their long name only: "--out <FILE>" for an option, "--quiet" for a flag.
std::string arg_display(const ArgSpec& a) {
  if (a.form == ArgForm::Positional) return positional_display(a);
  std::string out = "--" + std::string(a.long_name);
  if (a.form == ArgForm::Option) out += " " + value_placeholder(a);
  return out;
}

// Walks down one level per name and returns null as soon as a name is unknown; an empty path gives
// the root itself. The result points into the caller's tree or at kHelpCommand, so the tree must
// outlive its use.
const CommandSpec* find_command(const CommandSpec& root, std::span<const std::string_view> path) {
  const CommandSpec* cmd = &root;
  for (std::string_view name : path) {
    const CommandSpec* next = nullptr;
    for (const CommandSpec& sub : cmd->subcommands) {
      if (sub.name == name) next = &sub;
    }
    // A declared subcommand named "help" takes precedence over the generated one, which exists
    // only below commands that have subcommands.
    if (next == nullptr && name == "help" && !cmd->subcommands.empty()) next = &kHelpCommand;
    if (next == nullptr) return nullptr;
    cmd = next;
  }
  return cmd;
}

// Optional options are folded into [OPTIONS], while required ones are spelled out before the
// positionals, for example "prog run [OPTIONS] --out <FILE> <INPUT>". For an unknown path only the
// names are returned.
std::string render_usage(const CommandSpec& root, std::span<const std::string_view> path) {
  std::string out(root.name);
  for (std::string_view p : path) {
    out += " ";
    out += p;
  }
  const CommandSpec* cmd = find_command(root, path);
  if (cmd == nullptr) return out;
  bool optional_options = false;
  // Only declared arguments count: the help and version flags that render_help adds do not bring
  // up [OPTIONS] by themselves.
  for (const ArgSpec& a : cmd->args) {
    if (a.form != ArgForm::Positional && !a.required) optional_options = true;
  }
  if (optional_options) out += " [OPTIONS]";
  for (const ArgSpec& a : cmd->args) {
    if (a.form != ArgForm::Positional && a.required) out += " " + arg_display(a);
  }
  for (const ArgSpec& a : cmd->args) {
    if (a.form == ArgForm::Positional) out += " " + positional_display(a);
  }
  if (!cmd->subcommands.empty()) out += " <COMMAND>";
  return out;
}

// Returns an empty string for an unknown path; otherwise the order is about text, usage, commands,
// arguments, options.
std::string render_help(const CommandSpec& root, std::span<const std::string_view> path,
                        bool long_form) {
  const CommandSpec* cmd = find_command(root, path);
  if (cmd == nullptr) return {};
  std::string out;
  const std::string_view about =
      long_form && !cmd->long_about.empty() ? cmd->long_about : cmd->about;
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  out += "Usage: " + render_usage(root, path) + "\n";

  if (!cmd->subcommands.empty()) {
    std::vector<Row> rows;
    for (const CommandSpec& sub : cmd->subcommands) {
      rows.push_back({std::string(sub.name), std::string(sub.about), {}});
    }
    rows.push_back({"help", std::string(kHelpAbout), {}});
    out += "\n";
    // The command list keeps the short layout even on the long help screen.
    write_rows(out, "Commands", rows, false);
  }

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const ArgSpec& a : cmd->args) {
    Row r{a.form == ArgForm::Positional
              ? positional_display(a)
              : option_spec(a.short_name, a.long_name,
                            a.form == ArgForm::Option ? value_placeholder(a) : std::string()),
          std::string(a.help), extras_of(a)};
    (a.form == ArgForm::Positional ? positionals : options).push_back(std::move(r));
  }
  // The help flag points to the other form where the two differ.
  const bool has_long = !cmd->long_about.empty();
  std::string help_help = "Print help";
  if (has_long) help_help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  // Pushed for every command, so the options section below is never empty and needs no check,
  // unless this row is made conditional.
  options.push_back({option_spec('h', "help", ""), help_help, {}});
  if (!cmd->version.empty())
    options.push_back({option_spec('V', "version", ""), "Print version", {}});

  if (!positionals.empty()) {
    out += "\n";
    write_rows(out, "Arguments", positionals, long_form);
  }
  out += "\n";
  write_rows(out, "Options", options, long_form);
  return out;
}

// The usage line is that of the command at e.path, not of the root. Tip and usage are each
// optional blocks set off by a blank line, between the message and the closing hint.
std::string render_usage_error(const CommandSpec& root, const UsageError& e) {
  std::string out = "error: " + e.message + "\n";
  if (e.tip) out += "\n  tip: " + *e.tip + "\n";
  if (e.show_usage) out += "\nUsage: " + render_usage(root, e.path) + "\n";
  out += "\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace kf::cli
