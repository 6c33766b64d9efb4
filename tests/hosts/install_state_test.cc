// The install state file: what loads as valid, what is invalid, what is an
// error, the written layout and the record selection.
#include "hosts/setup/install_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/json/json_writer.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::hosts {
namespace {

// Checks how install state text becomes typed records, how records are written back below a scope
// root, and how they are selected. The parser tests work on strings alone, while the file tests
// open a ScopeRoot on a temporary directory so that links and undecodable bytes are met on a real
// file system. Two kinds of failure are kept apart: unusable content loads successfully with
// `invalid` set and a default state, whereas a link or bytes that are not UTF-8 give an error.
// sample_record supplies records that differ in host and scope, and the layout test adds owned
// paths and hooks to one of them.
InstallRecord sample_record(AgentHost host, AgentScope scope) {
  InstallRecord r;
  r.host = host;
  r.scope = scope;
  r.mode = AgentMode::Coach;
  r.root = "/p";
  r.installed_at = "2026-01-01T00:00:00+00:00";
  return r;
}

// Two JSON shapes are accepted: objects with named members, and arrays read by position, so `[1,
// [["codex", "project", "coach", "/p", "t"]]]` is schema version 1 with one record made of its
// first five fields. Unknown top-level members are ignored. The version must be the integer 1: 2,
// "1", -1 and 1.5 all make the text invalid, as does anything after the closing brace.
TEST(InstallStateReader, ValidAndInvalidTexts) {
  const struct {
    const char* text;
    bool invalid;
  } cases[] = {
      {"{}", false},
      {"  {\"installations\": []}\n", false},
      {"{\"schema_version\": 1, \"installations\": [], \"unknown\": {\"x\": [1]}}", false},
      {"[1, [[\"codex\", \"project\", \"coach\", \"/p\", \"t\"]]]", false},
      {"", true},
      {"  \n", true},
      {"{\"schema_version\": 2, \"installations\": []}", true},
      {"{\"schema_version\": \"1\"}", true},
      {"{\"schema_version\": -1}", true},
      {"{\"schema_version\": 1.5}", true},
      {"{} x", true},
      {"[]", false},
      {"{\"installations\": [{\"host\": \"codex\", \"scope\": \"project\", \"mode\": \"coach\", "
       "\"root\": \"/p\"}]}",
       true},
      {"{\"installations\": [{\"host\": \"codex\", \"host\": \"codex\", \"scope\": \"project\", "
       "\"mode\": \"coach\", \"root\": \"/p\", \"installed_at\": \"t\"}]}",
       true},
      {"{\"installations\": [{\"host\": \"auto2\", \"scope\": \"project\", \"mode\": \"coach\", "
       "\"root\": \"/p\", \"installed_at\": \"t\"}]}",
       true},
      {"{\"installations\": [[\"codex\", \"project\", \"coach\", \"/p\", \"t\", [[\"/a\", "
       "\"00\"]]]]}",
       true},
  };
  for (const auto& c : cases) {
    const LoadedInstallState loaded = parse_install_state(c.text);
    EXPECT_EQ(loaded.invalid, c.invalid) << c.text;
    if (c.invalid) {
      // An invalid text must leave a default state, so that a caller who goes on with it never
      // works from half of the records.
      EXPECT_EQ(loaded.state, InstallState{}) << c.text;
    }
  }
  // A well-formed record does not save a state whose other record is broken.
  const LoadedInstallState mixed = parse_install_state(
      "{\"installations\": [[\"codex\", \"project\", \"coach\", \"/p\", \"t\"], "
      "{\"host\": \"claude\", \"scope\": \"project\", \"mode\": \"coach\", \"root\": \"/p\"}]}");
  // The first record has its five required fields by position; the second lacks `installed_at`,
  // and that alone makes the whole text invalid.
  EXPECT_TRUE(mixed.invalid);
}

// The reasons are dropped by the loader, but they name what was wrong.
TEST(InstallStateReader, ParseFailuresNameTheField) {
  // Array records are counted by position. `["codex", "user"]` stops at 2 of the 10 fields, with
  // `installed_at` as the fifth and last required one. In the ManagedHook case two empty lists
  // fill owned_paths and modified_paths, so that `[[]]` lands on managed_hooks and its empty
  // element has length 0 of 3.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"{\"installations\": [{\"host\": \"codex\", \"scope\": \"user\", \"mode\": \"off\", "
       "\"root\": \"/h\"}]}",
       "missing field `installed_at`"},
      {"{\"installations\": [{\"host\": \"codex\", \"host\": \"codex\"}]}",
       "duplicate field `host`"},
      {"{\"installations\": [[\"codex\", \"user\"]]}",
       "invalid length 2, expected struct InstallRecord with 10 elements"},
      {"{\"installations\": [[\"codex\", \"user\", \"off\", \"/h\", \"t\", [[\"/a\"]]]]}",
       "invalid length 1, expected struct OwnedPath with 3 elements"},
      {"{\"installations\": [[\"codex\", \"user\", \"off\", \"/h\", \"t\", [], [], [[]]]]}",
       "invalid length 0, expected struct ManagedHook with 3 elements"},
      {"{\"installations\": [3]}", "struct InstallRecord"},
      {"[1, [], 5]", ""},
  };
  for (const auto& c : cases) {
    // The typed reader is called directly, because parse_install_state passes on a flag and no
    // message.
    auto r = json::from_json_text<InstallState>(c.text);
    ASSERT_FALSE(r) << c.text;
    // A substring is searched, so whatever context the reader puts around the reason may vary.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos)
        << c.text << ": " << r.error().message();
  }
}

// One path goes through three conditions in turn: absent, present with undecodable bytes, and
// replaced by a link. The order matters because each step builds on the files left by the one
// before.
TEST(InstallStateReader, ReadErrorsLinksAndMissingFiles) {
  test::TempDir dir;
  const std::string path = install_state_path(dir.path());
  EXPECT_EQ(path, dir.path() + "/.kestrelfin/agent-install.json");
  const ScopeRoot root(dir.path());

  auto missing = load_install_state(root, path);
  ASSERT_TRUE(missing) << missing.error().chained();
  // No file means nothing is installed yet: a successful load that is neither an error nor
  // invalid.
  EXPECT_FALSE(missing->invalid);
  EXPECT_EQ(missing->state, InstallState{});

  ASSERT_TRUE(platform::create_dirs(dir.file(".kestrelfin")));
  // The byte 0xff never occurs in UTF-8. The outcome is an error and not an invalid state, so
  // decoding has to fail before the content is judged.
  ASSERT_TRUE(platform::write_file_atomic(path, "{\"installations\": [\"\xff\"]}"));
  auto not_utf8 = load_install_state(root, path);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().chained(), "cannot read agent installation state " + path +
                                            ": stream did not contain valid UTF-8");

  // symlink() fails when the path already exists, so the regular file has to go first.
  ASSERT_TRUE(platform::remove_file(path));
  // The link will point to `{}`, which is a valid state text, so the refusal below can come from
  // the link alone and not from the content.
  ASSERT_TRUE(platform::write_file_atomic(dir.file("elsewhere.json"), "{}"));
  ASSERT_EQ(::symlink(dir.file("elsewhere.json").c_str(), path.c_str()), 0);
  auto linked = load_install_state(root, path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "refusing to modify symlinked agent installation state at " + path);
  EXPECT_FALSE(write_install_state(root, path, InstallState{}));
  // The target keeps its content, which shows that the refused write did not go through the link.
  EXPECT_EQ(platform::read_file(dir.file("elsewhere.json")).value_or(""), "{}");
}

TEST(InstallStateWriter, LayoutInDeclarationOrderWithoutFinalLineFeed) {
  test::TempDir dir;
  InstallState state;
  InstallRecord r = sample_record(AgentHost::Claude, AgentScope::Project);
  r.owned_paths = {{"/p/kestrelfin.toml", "aa", "policy"}};
  r.managed_hooks = {{"/p/.claude/settings.local.json", "SessionStart", "bb"}};
  state.installations.push_back(r);
  // The text is compared byte for byte. Empty lists are written as `[]` and not left out, so a
  // record shows all ten of its members.
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"installations\": [\n"
      "    {\n"
      "      \"host\": \"claude\",\n"
      "      \"scope\": \"project\",\n"
      "      \"mode\": \"coach\",\n"
      "      \"root\": \"/p\",\n"
      "      \"installed_at\": \"2026-01-01T00:00:00+00:00\",\n"
      "      \"owned_paths\": [\n"
      "        {\n"
      "          \"path\": \"/p/kestrelfin.toml\",\n"
      "          \"sha256\": \"aa\",\n"
      "          \"kind\": \"policy\"\n"
      "        }\n"
      "      ],\n"
      "      \"modified_paths\": [],\n"
      "      \"managed_hooks\": [\n"
      "        {\n"
      "          \"path\": \"/p/.claude/settings.local.json\",\n"
      "          \"event\": \"SessionStart\",\n"
      "          \"fingerprint\": \"bb\"\n"
      "        }\n"
      "      ],\n"
      "      \"managed_configs\": [],\n"
      "      \"created_paths\": []\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(install_state_text(state), expected);

  // Written below the root, the directory created, and read back equal.
  const std::string path = install_state_path(dir.path());
  const ScopeRoot root(dir.path());
  ASSERT_TRUE(write_install_state(root, path, state));
  EXPECT_EQ(platform::read_file(path).value_or(""), expected);
  auto back = load_install_state(root, path);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_FALSE(back->invalid);
  // Equality after the round trip shows that no field is lost or changed between writing and
  // parsing.
  EXPECT_EQ(back->state, state);

  // The value form has its members in key order.
  EXPECT_EQ(
      json::to_compact_text(install_record_value(r)),
      "{\"created_paths\":[],\"host\":\"claude\",\"installed_at\":\"2026-01-01T00:00:00+00:00\","
      "\"managed_configs\":[],\"managed_hooks\":[{\"event\":\"SessionStart\","
      "\"fingerprint\":\"bb\",\"path\":\"/p/.claude/settings.local.json\"}],"
      "\"mode\":\"coach\",\"modified_paths\":[],\"owned_paths\":[{\"kind\":\"policy\","
      "\"path\":\"/p/kestrelfin.toml\",\"sha256\":\"aa\"}],\"root\":\"/p\","
      "\"scope\":\"project\"}");
}

TEST(InstallState, EqualityIsOrderedAndSelectionFiltersByScopeThenHost) {
  // a and b differ in host alone, b and c in scope alone, so a filter that skipped either test
  // would return a record too many.
  const InstallRecord a = sample_record(AgentHost::Claude, AgentScope::Project);
  const InstallRecord b = sample_record(AgentHost::Codex, AgentScope::Project);
  const InstallRecord c = sample_record(AgentHost::Codex, AgentScope::User);
  EXPECT_FALSE((InstallState{1, {a, b}} == InstallState{1, {b, a}}));
  EXPECT_TRUE((InstallState{1, {a, b}} == InstallState{1, {a, b}}));

  const std::vector<InstallRecord> records = {a, b, c};
  // Auto matches any host, but the scope still applies: c is dropped for its User scope, and a and
  // b keep their input order.
  EXPECT_EQ(collect_matching_install_records(records, AgentHost::Auto, AgentScope::Project),
            (std::vector<InstallRecord>{a, b}));
  // b has the right host but the wrong scope, so c is the one record left.
  EXPECT_EQ(collect_matching_install_records(records, AgentHost::Codex, AgentScope::User),
            (std::vector<InstallRecord>{c}));
  // No match is an empty list and not an error.
  EXPECT_TRUE(
      collect_matching_install_records(records, AgentHost::Gemini, AgentScope::Project).empty());
}

}  // namespace
}  // namespace kf::hosts
