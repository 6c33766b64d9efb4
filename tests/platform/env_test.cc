/*
 * Checks setting, reading and unsetting environment variables, and how the home directory is
 * chosen from them. The environment belongs to the whole process, so the fixture records three
 * variables before each test and restores them afterwards. A test that changes another variable
 * must add its name to that list, or the change leaks into later tests in the same process.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kf::platform {
namespace {

// Saves the variables a test changes and puts them back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE", "KF_ENV_TEST"}) {
      saved_.push_back({name, get_env(name)});
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An empty value still counts as set, so it is restored as empty and not removed.
      if (value) {
        ASSERT_TRUE(set_env(name, *value));
      } else {
        ASSERT_TRUE(unset_env(name));
      }
    }
  }

  // Sets `name` to `value`, or unsets it when `value` is none.
  static void put(const std::string& name, const std::optional<std::string>& value) {
    ASSERT_TRUE(value ? set_env(name, *value) : unset_env(name)) << name;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, SetAndUnset) {
  ASSERT_TRUE(set_env("KF_ENV_TEST", "a b=c"));
  EXPECT_EQ(get_env("KF_ENV_TEST"), "a b=c");
  ASSERT_TRUE(set_env("KF_ENV_TEST", ""));
  EXPECT_EQ(get_env("KF_ENV_TEST"), "");
  ASSERT_TRUE(unset_env("KF_ENV_TEST"));
  EXPECT_EQ(get_env("KF_ENV_TEST"), std::nullopt);
  // Unsetting a variable that is already gone succeeds.
  EXPECT_TRUE(unset_env("KF_ENV_TEST"));

  // An equals sign ends the name in an environment entry, so a name cannot contain one.
  EXPECT_FALSE(set_env("BAD=NAME", "x"));
  EXPECT_FALSE(set_env("", "x"));
  EXPECT_FALSE(unset_env("BAD=NAME"));
}

TEST_F(EnvTest, HomeDirPrefersNonEmptyHome) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt home;
    Opt userprofile;
    Opt expected;
  };
  const Case cases[] = {
      {"both set", "/home/u", "C:\\Users\\u", "/home/u"},
      {"only home", "/home/u", std::nullopt, "/home/u"},
      {"home empty", "", "C:\\Users\\u", "C:\\Users\\u"},
      {"home unset", std::nullopt, "C:\\Users\\u", "C:\\Users\\u"},
      {"both empty", "", "", std::nullopt},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are written in every round, so nothing remains from the previous case.
    put("HOME", c.home);
    put("USERPROFILE", c.userprofile);
    EXPECT_EQ(home_dir(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kf::platform
