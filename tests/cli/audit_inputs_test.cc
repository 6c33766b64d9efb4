// Input collection of audit and import: directory walks, extensions, order,
// duplicates, link cycles, regular files only, and the errors.
#include "cli/audit_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

namespace fs = std::filesystem;

// Collection goes by path, extension and file type, so the files made here need no real trace in
// them. The helpers at and rel convert between paths under the temporary folder and the short
// forms used in the expectations.
class CollectTest : public ::testing::Test {
 protected:
  // Creates the files (and their folders) under the temporary directory.
  void make(std::initializer_list<std::string> files) {
    for (const auto& f : files) {
      const fs::path p = fs::path(dir_.path()) / f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "{}";
    }
  }
  std::string at(const std::string& rel) const { return dir_.path() + "/" + rel; }

  std::vector<std::string> rel(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      // A path outside the temporary folder is returned unchanged, so an unexpected result shows
      // up in full.
      out.push_back(p.starts_with(dir_.path() + "/") ? p.substr(dir_.path().size() + 1) : p);
    }
    return out;
  }

  test::TempDir dir_;
};

TEST_F(CollectTest, DirectoriesYieldAcceptedExtensionsAtAnyDepth) {
  // The match is exact and looks at the last extension only: JSON in capitals and .json.bak are
  // left out. A name such as .json is a hidden file without an extension and does not count
  // either.
  make({"t/trace.json", "t/my.trace.json", "t/trace.JSON", "t/trace.json.bak", "t/trace", "t/.json",
        "t/log.jsonl", "t/log.JSONL", "t/.jsonl", "t/deep/er/x.json", "t/empty/.keep"});
  // An empty folder is no error as long as another one yields files.
  fs::create_directories(at("t/void"));
  const std::vector<std::string> input = {at("t")};
  auto traces = collect_trace_files(input);
  ASSERT_TRUE(traces.has_value()) << traces.error().chained();
  // Both take "json" and "jsonl" (Claude Code session files).
  const std::vector<std::string> expected = {"t/deep/er/x.json", "t/log.jsonl", "t/my.trace.json",
                                             "t/trace.json"};
  EXPECT_EQ(rel(*traces), expected);
  auto imports = collect_import_files(input);
  ASSERT_TRUE(imports.has_value());
  EXPECT_EQ(rel(*imports), expected);
}

TEST_F(CollectTest, NamedPathsAreTakenAsWrittenSortedAndDeduplicated) {
  // The folders dir and dir-2 test the order. As plain text dir-2/a.json would come first, because
  // a hyphen sorts before a slash; compared by component, dir comes before dir-2.
  make({"traces/a.json", "traces/b.json", "dir/b.json", "dir-2/a.json"});
  const struct {
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
  } cases[] = {
      // Not checked for existence or extension.
      {{"missing.txt"}, {"missing.txt"}},
      {{"b.json", "a.json"}, {"a.json", "b.json"}},
      {{"A.json", "a.json"}, {"A.json", "a.json"}},
      {{at("dir-2"), at("dir")}, {at("dir/b.json"), at("dir-2/a.json")}},
      // Equal component by component: the first written form stays.
      {{at("traces//a.json"), at("traces/./a.json"), at("traces/a.json")}, {at("traces//a.json")}},
      {{at("traces"), at("traces/a.json")}, {at("traces/a.json"), at("traces/b.json")}},
      {{"./x.json", "x.json"}, {"./x.json", "x.json"}},
  };
  for (const auto& c : cases) {
    auto got = collect_trace_files(c.inputs);
    ASSERT_TRUE(got.has_value()) << c.inputs[0];
    // Compared without rel, since the exact spelling of the kept path matters: doubled slashes and
    // inner dots are ignored when looking for duplicates but stay in the result, while a leading
    // ./ makes a different path.
    EXPECT_EQ(*got, c.expected) << c.inputs[0];
  }
}

TEST_F(CollectTest, WalkKeepsTheInputsWrittenForm) {
  make({"traces/a.json"});
  const auto cwd = fs::current_path();
  fs::current_path(dir_.path());
  for (const char* written : {"traces", "./traces", "traces/"}) {
    const std::string input = written;
    auto got = collect_trace_files(std::vector<std::string>{input});
    ASSERT_TRUE(got.has_value());
    // A slash is added only where the input lacks one, so traces/ does not become traces//a.json.
    EXPECT_EQ(*got, std::vector<std::string>{input + (input.ends_with("/") ? "" : "/") + "a.json"});
  }
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(cwd);
}

TEST_F(CollectTest, SymbolicLinkCycleIsWalkedOnce) {
  make({"loop/a.json", "loop/sub/b.json"});
  fs::create_directory_symlink(at("loop"), at("loop/sub/back"));
  auto got = collect_trace_files(std::vector<std::string>{at("loop")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rel(*got), (std::vector<std::string>{"loop/a.json", "loop/sub/b.json"}));
}

TEST_F(CollectTest, WalkTakesRegularFilesOnly) {
  // A FIFO would block the batch forever, a device could never end: the walk
  // skips them, and dangling links, but follows links to regular files.
  make({"in/a.json", "in/target.txt"});
  ASSERT_EQ(::mkfifo(at("in/pipe.json").c_str(), 0600), 0);
  // The extension is read from the link's own name and the file type from its target: link.json is
  // taken although it leads to a .txt file, and target.txt itself is not.
  fs::create_symlink(at("in/target.txt"), at("in/link.json"));
  fs::create_symlink(at("in/gone.json"), at("in/dangling.json"));
  // This name has the right extension too, so only the check of the target's type keeps the device
  // out.
  fs::create_symlink("/dev/zero", at("in/zero.json"));
  auto got = collect_trace_files(std::vector<std::string>{at("in")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rel(*got), (std::vector<std::string>{"in/a.json", "in/link.json"}));
  // Named directly, a FIFO is taken as written and read as a stream.
  got = collect_trace_files(std::vector<std::string>{at("in/pipe.json")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rel(*got), std::vector<std::string>{"in/pipe.json"});
}

TEST_F(CollectTest, Errors) {
  fs::create_directories(at("empty/inner"));
  auto none = collect_trace_files(std::vector<std::string>{at("empty")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().chained(), "no trace files found in the given paths");
  auto none_import = collect_import_files(std::vector<std::string>{at("empty")});
  ASSERT_FALSE(none_import.has_value());
  EXPECT_EQ(none_import.error().chained(), "no import files found");
  // Root may read a folder whatever its mode, so the error cannot be provoked there.
  if (::geteuid() != 0) {
    make({"locked/inner/a.json"});
    ::chmod(at("locked/inner").c_str(), 0);
    // The mode is restored before the result is checked: a failing ASSERT leaves the test at once
    // and would otherwise leave a folder that cannot be cleared away.
    auto locked = collect_trace_files(std::vector<std::string>{at("locked")});
    ::chmod(at("locked/inner").c_str(), 0755);
    ASSERT_FALSE(locked.has_value());
    // One unreadable folder fails the whole collection, and the message names that folder and not
    // the input above it.
    EXPECT_EQ(locked.error().chained(), "Cannot read directory: " + at("locked/inner") + ": " +
                                            platform::os_error_text(EACCES));
  }
}

TEST(PathOrderTest, ComponentsCompareAsRawBytes) {
  EXPECT_TRUE(path_less("dir/b.json", "dir-2/a.json"));
  EXPECT_TRUE(path_less("A.json", "a.json"));
  // An absolute path starts with the root as its first component, and the slash byte is lower than
  // any letter.
  EXPECT_TRUE(path_less("/abs", "rel"));
  EXPECT_TRUE(path_equal("a//b/./c", "a/b/c"));
  // A dot inside a path is dropped in the comparison, but a leading one counts as a component.
  EXPECT_FALSE(path_equal("./a", "a"));
  EXPECT_EQ(file_extension("x/my.trace.json"), "json");
  EXPECT_EQ(file_extension("x/.json"), "");
  EXPECT_EQ(file_extension("trace"), "");
}

}  // namespace
}  // namespace kf::cli
