// The apply command end to end: the appended block against its golden file,
// dry runs, repeated appends that add nothing twice, first-time appends, the
// selection switches and their notices, and the failures.
#include "cli/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "platform/files.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// Spliced into the expected output, so its 60 dashes must match the width the command prints.
const std::string kRule(60, '-');
// Ends in a line feed and is the whole content of prompt.md before a run; tests cut kPrompt.size()
// bytes off the front of the file to get the appended block alone.
const std::string kPrompt = "You are a support agent.\n";

// gtest builds a new fixture object for each test, so each one starts with its own temporary
// directory and an unmodified prompt.md. The shared fixes.json is only passed in as input; files a
// test makes up itself go through write() into the temporary directory.
class ApplyCommand : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a constructor, so a failed write is recorded here and the test
  // body still runs.
  ApplyCommand() { EXPECT_TRUE(platform::write_file_atomic(prompt_path(), kPrompt)); }

  std::string prompt_path() const { return dir_.file("prompt.md"); }
  std::string fixes_path() const { return test::test_data_path("cli/apply/fixes.json"); }
  // A failed read records the path and goes on with empty text, because a function that returns a
  // value cannot use ASSERT.
  std::string read(const std::string& path) const {
    auto text = platform::read_file(path);
    EXPECT_TRUE(text) << path;
    return text.value_or("");
  }
  // Returns the full path, which callers both pass to run() and splice into the messages they
  // expect.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  // Takes the arguments by value, so putting the subcommand in front leaves the caller's vector as
  // it was. A call with {fixes, "--to", prompt} reaches run_cli as "apply fixes --to prompt",
  // through the same entry as a whole command line.
  CommandOutcome run(std::vector<std::string> args, Console& console) {
    args.insert(args.begin(), "apply");
    return run_cli(args, console);
  }

  // Members are initialised before the constructor body runs, which the prompt write there depends
  // on.
  test::TempDir dir_;
};

// The first three runs share one prompt.md and their order matters: the first appends three
// patches, the second must find them, and the third must add only what --all brings on top. The
// fourth writes to a new file and compares it with the block the first run produced.
TEST_F(ApplyCommand, AppendsTheSafeBlock) {
  Console console;
  auto outcome = run({fixes_path(), "--to", prompt_path()}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  // Success has two layers: the outcome holds no error, and the optional inside it is empty.
  EXPECT_EQ(*outcome, std::nullopt);
  const std::string after = read(prompt_path());
  // Fatal, because the substr below would cut at the wrong place, or throw on a file shorter than
  // the prompt.
  ASSERT_TRUE(after.starts_with(kPrompt));
  test::expect_golden("cli/apply/safe_block.txt", after.substr(kPrompt.size()));
  // Compared whole, so the order of the lines counts too. The estimate is the sum of the listed
  // patches: 120 + 45 + 60 = 225. "3 of 6" sets the selected patches against everything in the
  // file.
  EXPECT_EQ(console.captured_out(),
            "KESTRELFIN APPLY\n" + kRule + "\nTarget:       " + prompt_path() +
                "\nFixes file:   " + fixes_path() +
                "\nMode:         safe-only\n"
                "Patches:      3 of 6 in file\n"
                "Est. savings: 225 tokens/run\n" +
                kRule +
                "\n"
                "  [1/3] goal_anchor (~120 tokens)\n"
                "  [2/3] hedge_reduction (~45 tokens)\n"
                "  [3/3] verbosity_reduction (~60 tokens)\n" +
                kRule + "\nApplied 3 patch(es) to " + prompt_path() +
                "\nNext step: re-run your agent, capture a new trace, then validate with:\n"
                "  kestrelfin bench --before <old>.json --after <new>.json --fixes " +
                fixes_path() + "\n");
  // The one dangerous fix was left out.
  EXPECT_EQ(console.captured_err(),
            "Skipped 1 dangerous fix(es) (e.g. termination guards). Re-run with --all --force "
            "to include them.\n");

  // A second run finds every patch in place, says so and appends nothing.
  Console again;
  // Finding nothing left to append counts as success, not as an error.
  ASSERT_TRUE(run({fixes_path(), "--to", prompt_path()}, again));
  const std::string block = after.substr(kPrompt.size());
  EXPECT_EQ(read(prompt_path()), kPrompt + block);
  EXPECT_EQ(again.captured_out(),
            "All 3 selected patch(es) are already in " + prompt_path() + ". Nothing to apply.\n");

  // With --all only the patches not there yet are appended, and counted.
  Console wider;
  ASSERT_TRUE(run({fixes_path(), "--to", prompt_path(), "--all"}, wider));
  // With --all five of the six fixes are selected, as the dry run below shows; three are already
  // in the target, so 5 - 3 = 2 are reported as patches.
  EXPECT_NE(wider.captured_out().find("Patches:      2 of 6 in file\n"
                                      "Already in target: 3 patch(es), not appended again\n"
                                      "Est. savings: 310 tokens/run\n"),
            std::string::npos)
      << wider.captured_out();
  const std::string widened = read(prompt_path());
  // The first and last positions differ as soon as the text occurs twice.
  EXPECT_EQ(widened.find("Restate the user's goal"), widened.rfind("Restate the user's goal"));
  EXPECT_NE(widened.find("Never selected without --all."), std::string::npos);

  // A missing target is created holding only the block.
  const std::string fresh = dir_.file("new-prompt.md");
  Console create;
  ASSERT_TRUE(run({fixes_path(), "--to", fresh}, create));
  // The block was cut off right after the prompt, so equality here means a new file also begins
  // with the block's two leading line feeds.
  EXPECT_EQ(read(fresh), block);
}

// A report's fixes overlap: their estimates together stop at the trace's
// own token count.
TEST_F(ApplyCommand, EstimateNeverExceedsTheTrace) {
  // Stops inside the patch string on purpose: the report below closes it once with one"} and once
  // with two"}, giving two fixes that differ only in their patch text.
  const std::string fix =
      R"({"fix_type": "tool_schema", "target": "t", "estimated_token_savings": 400,
          "risk": "safe", "patch": ")";
  // The object form is needed here because it carries total_tokens, the cap. The two estimates add
  // up to 400 + 400 = 800, which must be shown as 500.
  const std::string report = write("report.json", R"({"total_tokens": 500, "fixes": [)" + fix +
                                                      R"(one"},)" + fix + R"(two"}]})");
  Console console;
  ASSERT_TRUE(run({report, "--to", prompt_path(), "--all", "--dry-run"}, console));
  EXPECT_NE(console.captured_out().find(
                "Est. savings: 500 tokens/run (capped at the trace's 500 tokens: the fixes "
                "overlap)\n"),
            std::string::npos)
      << console.captured_out();
}

TEST_F(ApplyCommand, DryRunTouchesNothing) {
  struct stat before {};
  ASSERT_EQ(::stat(prompt_path().c_str(), &before), 0);
  ::usleep(20000);  // a write would move the modification time past this
  Console console;
  auto outcome = run({fixes_path(), "--to", prompt_path(), "--all", "--dry-run"}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  struct stat after {};
  ASSERT_EQ(::stat(prompt_path().c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, since a write 20 ms later may leave the seconds
  // unchanged.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read(prompt_path()), kPrompt);

  const std::string& out = console.captured_out();
  // The sixth fix is the dangerous one, which --all without --force still leaves out.
  EXPECT_NE(out.find("Mode:         all (dry-run)\nPatches:      5 of 6 in file\n"),
            std::string::npos)
      << out;
  // Of the three line feeds in a row, the first ends the rule and the other two open the block.
  const std::string preview = kRule + "\nDRY RUN - patches below would be appended to " +
                              prompt_path() + ":\n" + kRule +
                              "\n\n\n# -- KestrelFin auto-applied patches --\n";
  EXPECT_NE(out.find(preview), std::string::npos) << out;
  // The block, then one more line feed; no "Applied" lines.
  EXPECT_TRUE(out.ends_with("Never selected without --all.\n\n\n")) << out;
  // The search is case-sensitive, so "auto-applied" in the block's header does not match.
  EXPECT_EQ(out.find("Applied"), std::string::npos);
}

TEST_F(ApplyCommand, DangerousFixesNeedAllAndForce) {
  // The estimate is the largest unsigned 32-bit value. Two of them add up to 8589934590, which
  // would wrap to 4294967294 in 32 bits.
  const std::string guard =
      R"({"fix_type": "termination_guard", "target": "system_prompt", "patch": "Stop.",
          "estimated_token_savings": 4294967295, "risk": "dangerous"})";
  // A bare array, the other accepted form of a fixes file. Both entries are identical, yet the
  // notice counts two.
  const std::string dangerous = write("dangerous.json", "[" + guard + "," + guard + "]");
  const std::string notice =
      "Skipped 2 dangerous fix(es) (e.g. termination guards). Re-run with --all --force to "
      "include them.\n";
  // The flags are added to a common dry-run command line. Standard error must match exactly, while
  // the output is compared by its start, because the last case prints a full report after the
  // title.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
    std::string out_start;
  } cases[] = {
      {{},
       notice,
       "No safe fixes found in " + dangerous + ". Use --all to apply non-safe fixes.\n"},
      {{"--force"},
       notice,
       "No safe fixes found in " + dangerous + ". Use --all to apply non-safe fixes.\n"},
      {{"--all"},
       notice,
       "No any fixes found in " + dangerous + ". Use --all to apply non-safe fixes.\n"},
      {{"--all", "--force"}, "", "KESTRELFIN APPLY\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {dangerous, "--to", prompt_path(), "--dry-run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // A new console for each case keeps the captured text of one run out of the next.
    Console console;
    auto outcome = run(args, console);
    ASSERT_TRUE(outcome) << outcome.error().chained();
    // Selecting nothing is still a success; the reason is given in the output only.
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(console.captured_err(), c.err) << c.flags.size();
    EXPECT_TRUE(console.captured_out().starts_with(c.out_start)) << console.captured_out();
  }
  // The estimate saturates instead of wrapping.
  Console forced;
  ASSERT_TRUE(run({dangerous, "--to", prompt_path(), "--all", "--force", "--dry-run"}, forced));
  EXPECT_NE(forced.captured_out().find("Est. savings: 4294967295 tokens/run\n"), std::string::npos);
}

// Three runs against the same prompt.md: an empty list, which succeeds, a file of the wrong shape,
// and a target that cannot be written. The last check shows that none of them changed the prompt.
TEST_F(ApplyCommand, EmptyFileAndFailures) {
  const std::string empty = write("empty.json", "[]");
  Console none;
  auto nothing = run({empty, "--to", prompt_path()}, none);
  ASSERT_TRUE(nothing) << nothing.error().chained();
  EXPECT_EQ(none.captured_out(), "No fixes found in " + empty + ". Nothing to apply.\n");

  // A rejected fixes file: its error, nothing printed or written.
  const std::string bad = write("bad.json", "{\"report\": 1}");
  Console rejected;
  auto refused = run({bad, "--to", prompt_path()}, rejected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chained(),
            bad + " is neither a Fix array nor an audit report with a `fixes` field");
  // The fixes file is rejected before the title is printed.
  EXPECT_EQ(rejected.captured_out(), "");

  // A target that cannot be written: the report lines are out, then the error.
  const std::string unwritable = dir_.file("no-dir/prompt.md");
  // A missing file is created, but its missing parent directory is not.
  Console console;
  auto failed = run({fixes_path(), "--to", unwritable}, console);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chained(),
            "Cannot write to " + unwritable + ": No such file or directory");
  // The output stops after the last patch line, so neither the closing rule nor "Applied" is
  // printed for a write that failed.
  EXPECT_TRUE(console.captured_out().ends_with("(~60 tokens)\n")) << console.captured_out();
  EXPECT_EQ(read(prompt_path()), kPrompt);
}

// Replacing a file by renaming a new one onto its path would turn the link into a regular file, so
// the command must write to the file the link points to.
TEST_F(ApplyCommand, SymlinkedPromptStaysALink) {
  ASSERT_EQ(::symlink(prompt_path().c_str(), dir_.file("link.md").c_str()), 0);
  Console console;
  ASSERT_TRUE(run({fixes_path(), "--to", dir_.file("link.md")}, console));
  // Looks at the link itself; following it would report the prompt's regular file.
  EXPECT_EQ(platform::lstat_kind(dir_.file("link.md")), platform::FileKind::symlink);
  EXPECT_TRUE(read(prompt_path()).starts_with(kPrompt + "\n\n# -- KestrelFin"));
}

}  // namespace
}  // namespace kf::cli
