// Where the commands and `serve` find their store: the home folder rules, the
// in-memory fallbacks (each with a warning naming its reason), the serve path
// precedence and the reserved ":mem:" value.
#include "store/default_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// Points the home and database variables at temporary folders, then checks which store opens,
// which warnings come with it and what is left on disk. The environment and the working directory
// belong to the whole process, so the fixture records them before a test and restores them
// afterwards; otherwise one test's settings would leak into the next. Tests set variables through
// put, open with open_ok, and save and count rows to show that the store works. The two serve
// tests call serve_db_path and open_serve_store instead. Warnings are compared as whole texts, so
// a changed word in one fails here.
class DefaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE", "KESTRELFIN_DB_PATH"}) {
      // Unset is recorded as nullopt, apart from an empty value, because the two mean different
      // things to the code under test: an empty HOME is the current directory, an unset one falls
      // back to USERPROFILE.
      saved_.emplace_back(name, platform::get_env(name));
    }
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) put(name, value);
    // Runs before home_ is destroyed with the fixture, so the process does not stay in a temporary
    // folder that a test entered.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }

  static void put(const std::string& name, const std::optional<std::string>& value) {
    // A value sets the variable and nullopt removes it. A failed assertion returns from put only;
    // the calling test goes on.
    ASSERT_TRUE(value ? platform::set_env(name, *value) : platform::unset_env(name)) << name;
  }

  // Opens the default store, which must succeed.
  static DefaultStore open_ok() {
    auto opened = open_default_store();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a
    // void function.
    EXPECT_TRUE(opened) << opened.error().chained();
    return std::move(opened).value();
  }

  static void save_one(const TraceStore& store, const std::string& id) {
    Trace t;
    t.trace_id = id;
    t.agent_name = "a";
    ASSERT_TRUE(store.save_trace(t, std::nullopt).wait());
  }

  static std::size_t row_count(const TraceStore& store) {
    return store.all_stored().wait()->size();
  }

  test::TempDir home_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string cwd_;
};

TEST_F(DefaultStoreTest, NotADatabaseWarnsAndFallsBackToMemory) {
  put("HOME", home_.path());
  ASSERT_TRUE(platform::create_dirs(home_.file(".kestrelfin")));
  const std::string db = home_.file(".kestrelfin/store.db");
  // SQLite does not read the file's header until first use, so opening the file succeeds and the
  // failure comes from the schema step, as the expected reason says.
  ASSERT_TRUE(platform::write_file_atomic(db, "plain text, not sqlite\n"));

  auto [store, warnings] = open_ok();
  // The file, the cause and the way out.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Warning: could not open persistent store (failed to initialise sqlite "
                          "schema: file is not a database); move " +
                          db +
                          " aside to start a new store. Using an in-memory store: nothing is "
                          "saved past this command."});
  save_one(store, "t1");
  EXPECT_EQ(row_count(store), 1u) << "the in-memory store works";
  // Falling back must leave the user's file as it was, since the warning tells them to move it
  // aside.
  EXPECT_EQ(platform::read_file(db), "plain text, not sqlite\n");
}

TEST_F(DefaultStoreTest, StoreFileUnderHomeIsCreatedAndPersists) {
  put("HOME", home_.path());
  // Names another folder, so finding the file under home_ below shows that HOME wins over
  // USERPROFILE.
  put("USERPROFILE", home_.file("elsewhere"));
  {
    // The inner scope closes the first store before the second one opens, so the row counted
    // afterwards has to come from the file.
    auto [store, warnings] = open_ok();
    EXPECT_TRUE(warnings.empty());
    save_one(store, "t1");
  }
  EXPECT_EQ(platform::lstat_kind(home_.file(".kestrelfin/store.db")), platform::FileKind::regular);
  auto [again, warnings] = open_ok();
  EXPECT_EQ(row_count(again), 1u);
}

TEST_F(DefaultStoreTest, HomeFallsBackToUserProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  // The byte 0xff cannot occur in UTF-8, so the second case has HOME set but unusable; it must be
  // passed over just like an unset one.
  const Case cases[] = {{"HOME unset", std::nullopt}, {"HOME not UTF-8", std::string("/\xff")}};
  for (const auto& c : cases) {
    // A new folder for each case, so a store file left by the first cannot satisfy the check of
    // the second.
    test::TempDir profile;
    put("HOME", c.home);
    put("USERPROFILE", profile.path());
    auto [store, warnings] = open_ok();
    EXPECT_TRUE(warnings.empty()) << c.name;
    EXPECT_EQ(platform::lstat_kind(profile.file(".kestrelfin/store.db")),
              platform::FileKind::regular)
        << c.name;
  }
}

TEST_F(DefaultStoreTest, EmptyHomeIsTheCurrentDirectory) {
  put("HOME", "");
  put("USERPROFILE", home_.file("unused"));
  // With an empty HOME the store path is relative, so the test moves into home_ to keep the
  // created folder there. USERPROFILE is set but must not be consulted.
  ASSERT_EQ(::chdir(home_.path().c_str()), 0);
  auto [store, warnings] = open_ok();
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(platform::lstat_kind(home_.file(".kestrelfin/store.db")), platform::FileKind::regular);
}

TEST_F(DefaultStoreTest, EveryFallbackWarnsWithItsReason) {
  // Each case leaves the command on a fresh, working in-memory store and says
  // why; nothing it saves outlives the command.
  struct Case {
    const char* name;
    // Sets up the home folder `home`; answers the reason and the advice the
    // warning gives.
    std::function<std::pair<std::string, std::string>(const std::string& home)> arrange;
  };
  const Case cases[] = {
      {"no home folder",
       [&](const std::string&) {
         put("HOME", std::nullopt);
         put("USERPROFILE", std::nullopt);
         return std::pair<std::string, std::string>(
             "no home folder: HOME and USERPROFILE are not set", "set HOME to keep the store");
       }},
      {".kestrelfin is a plain file",
       [&](const std::string& home) {
         put("HOME", home);
         EXPECT_TRUE(platform::write_file_atomic(home + "/.kestrelfin", "x"));
         return std::pair("cannot create folder " + home + "/.kestrelfin: Not a directory",
                          "move " + home + "/.kestrelfin aside");
       }},
      {"store.db is a directory",
       [&](const std::string& home) {
         put("HOME", home);
         // Makes store.db itself a folder. Its parent is then fine, and the failure comes from
         // opening the database, not from creating the folder or the schema as in the other
         // failures tested here.
         EXPECT_TRUE(platform::create_dirs(home + "/.kestrelfin/store.db"));
         return std::pair("failed to open sqlite at " + home +
                              "/.kestrelfin/store.db: unable to open database file",
                          "move " + home + "/.kestrelfin/store.db aside to start a new store");
       }},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    // Has to run before open_ok, which reads the environment and folders it prepares.
    const auto [reason, advice] = c.arrange(home.path());
    auto [store, warnings] = open_ok();
    EXPECT_EQ(warnings, std::vector<std::string>{"Warning: could not open persistent store (" +
                                                 reason + "); " + advice +
                                                 ". Using an in-memory store: nothing is saved "
                                                 "past this command."})
        << c.name;
    // The previous case saved a row into its own fallback store; a count of 0 shows that memory
    // stores are not shared between openings.
    EXPECT_EQ(row_count(store), 0u) << c.name << ": a fresh in-memory store";
    save_one(store, "t");
    EXPECT_EQ(row_count(store), 1u) << c.name;
  }
}

TEST_F(DefaultStoreTest, ServeDbPathPrecedence) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt db;
    Opt env;
    std::string expected;
  };
  // An empty variable counts as an answer and gives an empty path, whereas one that is not UTF-8
  // is skipped as if unset and leads to the default.
  const Case cases[] = {
      {"--db wins", "cli.db", "env.db", "cli.db"},
      {"environment", std::nullopt, "env.db", "env.db"},
      {"empty environment counts", std::nullopt, "", ""},
      {"invalid environment is absent", std::nullopt, std::string("\xfe.db"), "./kestrelfin.db"},
      {"default", std::nullopt, std::nullopt, "./kestrelfin.db"},
  };
  for (const auto& c : cases) {
    // A nullopt clears what the previous case set, without which the default case would still see
    // the invalid value.
    put("KESTRELFIN_DB_PATH", c.env);
    EXPECT_EQ(serve_db_path(c.db), c.expected) << c.name;
  }
}

TEST_F(DefaultStoreTest, OnlyExactMemIsInMemory) {
  // The names below are relative paths, so any file they create lands in this empty folder.
  ASSERT_EQ(::chdir(home_.path().c_str()), 0);
  auto memory = open_serve_store(":mem:").wait();
  ASSERT_TRUE(memory);
  EXPECT_EQ(platform::path_exists(home_.file(":mem:")), false);
  // The folder has no entries at all, which also rules out a file under some other name.
  EXPECT_EQ(platform::list_dir(home_.path())->size(), 0u);

  // Near misses of the reserved value: other case, extra text, missing colons. Each is an ordinary
  // file name.
  for (const char* name : {":MEM:", ":mem:x", "mem"}) {
    auto file = open_serve_store(name).wait();
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(platform::path_exists(home_.file(name)), true) << name;
  }
}

}  // namespace
}  // namespace kf
