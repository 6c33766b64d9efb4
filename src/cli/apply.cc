/*
 * Appends the prompt text of selected fixes to a prompt file. The fixes file is loaded, a
 * selection made by the --all and --force flags, and patches whose text the target already holds
 * are dropped, so running the command twice does not repeat them. The plan is then printed, and
 * the same block of text is either shown in a dry run or appended. Having nothing to do is
 * reported as a normal outcome, not as a failure.
 */
#include "cli/apply.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/analysis/fix_selection.h"
#include "core/analysis/fixes.h"
#include "core/text/format.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

using text::format_plain;

const std::string kApplyRule(60, '-');

// The prompt file as it is now; a file that does not exist yet is empty.
Result<std::string> current_prompt(const std::string& path) {
  auto exists = platform::path_exists(path);
  // Only a definite answer that the file is absent gives an empty prompt. A failed check goes on
  // to the read, whose error then reaches the user.
  if (exists && !*exists) return std::string();
  auto text = platform::read_file(path);
  if (!text) return fail(Error::with_cause("Cannot read " + path, std::move(text.error())));
  return text;
}

// The bytes appended for `fixes`: two line feeds and the header line, then
// per fix "# {type} (est. {n} tokens/run)\n{prompt text}\n\n".
std::string applied_patch_block(const std::vector<const Fix*>& fixes) {
  // The leading line feeds keep the header off the prompt's last line even when that line has no
  // line feed of its own.
  std::string block = "\n\n# -- KestrelFin auto-applied patches --\n";
  for (const Fix* fix : fixes) {
    block += "# " + std::string(display(fix->fix_type)) + " (est. " +
             format_plain(fix->estimated_token_savings) + " tokens/run)\n" +
             system_prompt_text(*fix) + "\n\n";
  }
  return block;
}

// The plan `apply` prints before it writes: the target, the mode, the
// patches to append (`present` more of the selected are already there) and
// their estimated savings.
void print_apply_plan(const CliCommand::Apply& command, const std::vector<const Fix*>& pending,
                      std::size_t in_file, std::size_t present,
                      std::optional<std::uint32_t> trace_tokens, Console& console) {
  // Not a plain total of the estimates: fixes may overlap on the same steps, and the trace's own
  // token count can cap the sum.
  const FixSavingsSum savings = sum_fix_savings(pending, trace_tokens);
  const std::string n = format_plain(pending.size());
  console.out_line("KESTRELFIN APPLY");
  console.out_line(kApplyRule);
  console.out_line("Target:       " + command.to);
  console.out_line("Fixes file:   " + command.fixes);
  console.out_line(std::string("Mode:         ") + (command.all ? "all" : "safe-only") +
                   (command.dry_run ? " (dry-run)" : ""));
  console.out_line("Patches:      " + n + " of " + format_plain(in_file) + " in file");
  if (present > 0) {
    console.out_line("Already in target: " + format_plain(present) +
                     " patch(es), not appended again");
  }
  std::string note;
  if (savings.capped) {
    note =
        " (capped at the trace's " + format_plain(savings.tokens) + " tokens: the fixes overlap)";
  } else if (savings.overlapped) {
    note = " (each step counted once: the fixes overlap)";
  }
  console.out_line("Est. savings: " + format_plain(savings.tokens) + " tokens/run" + note);
  console.out_line(kApplyRule);
  // These are the separate estimates of each patch, so they can add up to more than the total
  // printed above when fixes overlap.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    console.out_line("  [" + format_plain(i + 1) + "/" + n + "] " +
                     std::string(display(pending[i]->fix_type)) + " (~" +
                     format_plain(pending[i]->estimated_token_savings) + " tokens)");
  }
}

}  // namespace

CommandOutcome run_apply(const CliCommand::Apply& command, Console& console) {
  auto file = load_fixes_file(command.fixes);
  if (!file) return fail(std::move(file.error()));
  const std::vector<Fix>* fixes = &file->fixes;
  if (fixes->empty()) {
    console.out_line("No fixes found in " + command.fixes + ". Nothing to apply.");
    return std::nullopt;
  }

  // The selected and pending lists hold pointers into the loaded file's vector, so that file must
  // stay alive and its fixes unchanged until the block has been built.
  const std::vector<const Fix*> selected =
      select_fixes_to_apply(*fixes, command.all, command.force);
  const auto dangerous = [](const Fix* f) { return f->risk == FixRisk::Dangerous; };
  const auto in_file =
      std::count_if(fixes->begin(), fixes->end(), [&](const Fix& f) { return dangerous(&f); });
  // Dangerous fixes in the file less those that were selected: with 3 in the file and 1 selected,
  // 2 are reported as skipped.
  const auto skipped = in_file - std::count_if(selected.begin(), selected.end(), dangerous);
  if (skipped > 0) {
    console.err_line("Skipped " + format_plain(skipped) +
                     " dangerous fix(es) (e.g. termination guards). Re-run with --all --force "
                     "to include them.");
  }
  if (selected.empty()) {
    console.out_line(std::string("No ") + (command.all ? "any" : "safe") + " fixes found in " +
                     command.fixes + ". Use --all to apply non-safe fixes.");
    return std::nullopt;
  }

  // A patch whose text the prompt already holds (an earlier apply) is not
  // appended again: repeating it would only grow the prompt.
  auto prompt = current_prompt(command.to);
  if (!prompt) return fail(std::move(prompt.error()));
  std::vector<const Fix*> pending;
  for (const Fix* fix : selected) {
    const std::string text = system_prompt_text(*fix);
    // An empty text is found at the start of every string, so without the first test such a fix
    // would wrongly count as already present.
    if (text.empty() || prompt->find(text) == std::string::npos) pending.push_back(fix);
  }
  // With 5 selected and 3 still pending, 2 are already in the target; the plan and the message
  // below report this figure.
  const std::size_t present = selected.size() - pending.size();
  if (pending.empty()) {
    console.out_line("All " + format_plain(present) + " selected patch(es) are already in " +
                     command.to + ". Nothing to apply.");
    return std::nullopt;
  }

  print_apply_plan(command, pending, fixes->size(), present, file->trace_tokens, console);
  const std::string n = format_plain(pending.size());
  const std::string block = applied_patch_block(pending);

  // The dry run leaves before the append, having printed the very block that a real run would add.
  if (command.dry_run) {
    console.out_line(kApplyRule);
    console.out_line("DRY RUN - patches below would be appended to " + command.to + ":");
    console.out_line(kApplyRule);
    console.out_line(block);
    return std::nullopt;
  }
  // A symbolic link named by --to is followed: the user chose that file.
  if (auto st = platform::append_file(command.to, block, platform::FinalLink::follow); !st) {
    return fail(Error::with_cause("Cannot write to " + command.to, std::move(st.error())));
  }
  console.out_line(kApplyRule);
  console.out_line("Applied " + n + " patch(es) to " + command.to);
  console.out_line("Next step: re-run your agent, capture a new trace, then validate with:");
  console.out_line("  kestrelfin bench --before <old>.json --after <new>.json --fixes " +
                   command.fixes);
  return std::nullopt;
}

}  // namespace kf::cli
