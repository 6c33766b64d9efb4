// The `.env` file: its syntax, the search from a directory upwards and the
// rule that the environment wins.
#include "cli/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Checks parse_dotenv on strings and load_dotenv on a small directory tree in a temporary folder.
// The parser returns the assignments it accepted plus a flag for a malformed line; the loader
// walks upwards from a start directory, applies the first file it settles on to the real process
// environment and returns that file's path. Because the environment outlives a test, the fixture
// clears the variables it uses before and after each one.
TEST(DotenvTest, Syntax) {
  // Parsing stops at the first bad line and keeps what came before: "A=1", a bad line and "B=2"
  // give only A. A # starts a comment after a blank but not inside a word, so "a#b" is kept whole.
  // Single quotes take their text literally, double quotes resolve escapes, and a quoted value may
  // run over a line end.
  const struct {
    const char* text;
    Vars vars;
    bool malformed;
  } cases[] = {
      {"", {}, false},
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}, false},
      {"# comment\n\n  \nexport C=3\r\nD=\n", {{"C", "3"}, {"D", ""}}, false},
      {"E=x # note\nF=a#b\n", {{"E", "x"}, {"F", "a#b"}}, false},
      {"G='lit $X \\n'\nH=\"a\\nb\\\"c\\\\\" # c\n",
       {{"G", "lit $X \\n"}, {"H", "a\nb\"c\\"}},
       false},
      {"I=\"line1\nline2\"\nJ=k", {{"I", "line1\nline2"}, {"J", "k"}}, false},
      {"\xEF\xBB\xBFK.v_2=1", {{"K.v_2", "1"}}, false},
      {"A=1\nnot a line\nB=2\n", {{"A", "1"}}, true},
      {"A=1\n2X=3\n", {{"A", "1"}}, true},
      {"A='open\n", {}, true},
      {"A=\"x\" trailing\n", {}, true},
      {"export=1", {{"export", "1"}}, false},
  };
  for (const auto& c : cases) {
    const DotenvContent got = parse_dotenv(c.text);
    EXPECT_EQ(got.vars, c.vars) << c.text;
    EXPECT_EQ(got.malformed, c.malformed) << c.text;
  }
}

class DotenvSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      ASSERT_TRUE(platform::unset_env(name));
    }
    // Tests start the search in "work", so "sub" lies below the start and "parent" above it.
    ASSERT_TRUE(platform::create_dirs(dir_.file("parent/work/sub")));
  }
  void TearDown() override {
    for (const char* name : kNames) (void)platform::unset_env(name);
  }

  // A failed ASSERT in here returns from this helper only; the calling test carries on with the
  // failure recorded.
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(dir_.file(relative), text)) << relative;
  }

  // A variable that a new test sets has to be added here, or it leaks into the tests that run
  // later.
  static constexpr const char* kNames[] = {"KF_DOTENV_A", "KF_DOTENV_B", "KF_DOTENV_C"};
  test::TempDir dir_;
};

TEST_F(DotenvSearchTest, NothingFoundLoadsNothing) {
  EXPECT_EQ(load_dotenv(dir_.file("parent/work")), std::nullopt);
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), std::nullopt);
}

TEST_F(DotenvSearchTest, ParentIsLoadedSubdirectoryIsNot) {
  write("parent/.env", "KF_DOTENV_A=from-parent\n");
  write("parent/work/sub/.env", "KF_DOTENV_B=from-sub\n");
  EXPECT_EQ(load_dotenv(dir_.file("parent/work")), dir_.file("parent/.env"));
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), "from-parent");
  EXPECT_EQ(platform::get_env("KF_DOTENV_B"), std::nullopt);
}

TEST_F(DotenvSearchTest, NearestFileWins) {
  write("parent/.env", "KF_DOTENV_A=far\n");
  write("parent/work/.env", "KF_DOTENV_B=near\n");
  // The trailing slash on the start directory must not show up in the returned path.
  EXPECT_EQ(load_dotenv(dir_.file("parent/work/")), dir_.file("parent/work/.env"));
  // Only the nearest file is loaded; files further up are not merged in.
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), std::nullopt);
  EXPECT_EQ(platform::get_env("KF_DOTENV_B"), "near");
}

TEST_F(DotenvSearchTest, DirectoryNamedDotenvIsPassedOver) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("parent/work/.env")));
  // The second candidate is a symbolic link to a directory, so it has to be passed over as well,
  // and the file inside that directory must not be picked up.
  ASSERT_EQ(::symlink(dir_.file("parent/work/sub").c_str(), dir_.file("parent/.env").c_str()), 0);
  write("parent/work/sub/.env", "unused=1\n");
  write(".env", "KF_DOTENV_A=top\n");
  EXPECT_EQ(load_dotenv(dir_.file("parent/work")), dir_.file(".env"));
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), "top");
}

TEST_F(DotenvSearchTest, EnvironmentWinsAndMalformedLineKeepsEarlierAssignments) {
  ASSERT_TRUE(platform::set_env("KF_DOTENV_A", "from-env"));
  write("parent/work/.env",
        "KF_DOTENV_A=from-file\nKF_DOTENV_B=b\nthis is not valid\nKF_DOTENV_C=c\n");
  // The path is returned even though the file has a malformed line.
  EXPECT_TRUE(load_dotenv(dir_.file("parent/work")).has_value());
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), "from-env");
  EXPECT_EQ(platform::get_env("KF_DOTENV_B"), "b");
  EXPECT_EQ(platform::get_env("KF_DOTENV_C"), std::nullopt);
}

TEST_F(DotenvSearchTest, UninspectableCandidateEndsTheSearch) {
  write("parent/.env", "KF_DOTENV_A=beyond\n");
  // A directory name longer than the system allows: its ".env" cannot be
  // looked at (not merely absent), so the search stops before the parent.
  const std::string start = dir_.file("parent/" + std::string(300, 'x'));
  EXPECT_EQ(load_dotenv(start), std::nullopt);
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), std::nullopt);
  // The same search from an ordinary missing directory goes on upwards.
  EXPECT_EQ(load_dotenv(dir_.file("parent/missing")), dir_.file("parent/.env"));
}

TEST_F(DotenvSearchTest, UnreadableFileLoadsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write("parent/work/.env", "KF_DOTENV_A=secret\n");
  write("parent/.env", "KF_DOTENV_B=beyond\n");
  ASSERT_EQ(::chmod(dir_.file("parent/work/.env").c_str(), 0), 0);
  // An unreadable file ends the search, unlike a directory of that name, so the parent's file is
  // not used in its place.
  EXPECT_EQ(load_dotenv(dir_.file("parent/work")), std::nullopt);
  EXPECT_EQ(platform::get_env("KF_DOTENV_A"), std::nullopt);
  EXPECT_EQ(platform::get_env("KF_DOTENV_B"), std::nullopt);
}

}  // namespace
}  // namespace kf::cli
