// Scope roots and the ScopeRoot handle (confinement, link refusal, backups,
// the reads, writes and removals below the root, hostile paths and a
// component swapped after opening), on real files of a temporary directory;
// and the run identifiers.
#include "hosts/scope_root.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/provenance/digest.h"
#include "hosts/capture/run_context.h"
#include "support/agent_project.h"
#include "support/fake_clock.h"

namespace kf::hosts {
namespace {

using test::AgentProject;

// Drives a ScopeRoot over real directories and checks both the returned error text and what is on
// disk afterwards. The tree has a folder `inside`, a sibling `outside` beyond the root, and two
// links in the root: `link` leads to a place within it and `escape` leads out. Tests first open a
// handle on the root and then pass it full paths, which it has to confine anew at each access. The
// identifier and environment tests at the end need no such tree and do without the fixture.
class ScopeRootTest : public AgentProject {
 protected:
  ScopeRootTest() {
    // EXPECT is used because the fatal ASSERT macros return from the function, which GoogleTest
    // does not support in a constructor.
    EXPECT_TRUE(platform::create_dirs(root() + "/inside"));
    EXPECT_TRUE(platform::create_dirs(dir_.file("outside")));
    std::filesystem::create_directory_symlink(root() + "/inside", root() + "/link");
    std::filesystem::create_directory_symlink(dir_.file("outside"), root() + "/escape");
  }
  // One level below the temporary directory, so that `outside` can lie beyond the root and still
  // belong to the test.
  std::string root() const { return dir_.file("root"); }
};

TEST_F(ScopeRootTest, ConfinementRefusesEscapesAndLinks) {
  const std::string r = root();
  // Targets that do not exist are accepted, since a check often comes before creation. `rootbc`
  // begins with the same letters as `root`, so a plain string prefix test would let it through.
  // `link/file` is refused although the link stays within the root, and the message names the link
  // and not the whole target.
  const struct {
    std::string target, error;  // "" = accepted
  } cases[] = {
      {r, ""},
      {r + "/inside/new/deeper/file", ""},
      {r + "/missing/dir/file", ""},
      {r + "/a/../../etc/x", "unsafe run artifacts path component in " + r + "/a/../../etc/x"},
      {dir_.file("rootbc/file"), "refusing to access run artifacts outside scope root " + r + ": " +
                                     dir_.file("rootbc/file")},
      {r + "/link/file", "refusing to access run artifacts through symlink " + r + "/link"},
      {r + "/escape", "refusing to access run artifacts through symlink " + r + "/escape"},
  };
  const ScopeRoot handle(r);
  for (const auto& c : cases) {
    auto st = handle.check(c.target, "run artifacts");
    EXPECT_EQ(st ? "" : st.error().chained(), c.error) << c.target;
  }
  // The root itself may be reached through a link.
  std::filesystem::create_directory_symlink(r, dir_.file("root-link"));
  // Links are refused below the root alone; how the root itself is reached is the caller's choice.
  EXPECT_TRUE(
      ScopeRoot(dir_.file("root-link")).check(dir_.file("root-link/inside/x"), "run artifacts"));
  // A relative target is taken from the working directory.
  std::filesystem::current_path(r);
  EXPECT_TRUE(handle.check("inside/x", "run artifacts"));
  EXPECT_EQ(handle.artifact_dir("runs"), r + "/runs");
  // Artifact folders are given relative to the root, so an absolute name is refused.
  EXPECT_FALSE(handle.artifact_dir("/runs"));
  // A root that cannot be opened is named after the target's own checks.
  const ScopeRoot absent(dir_.file("absent"));
  // Constructing the handle reports nothing. The failure to open surfaces here, as the error of a
  // check on a target that lies below the root.
  EXPECT_EQ(absent.check(dir_.file("absent/x"), "policy").error().chained(),
            "cannot resolve scope root " + dir_.file("absent") + ": No such file or directory");
  EXPECT_EQ(
      absent.check(r + "/x", "policy").error().chained(),
      "refusing to access policy outside scope root " + dir_.file("absent") + ": " + r + "/x");
}

TEST_F(ScopeRootTest, ConfinedReadsAndWrites) {
  const std::string r = root();
  const ScopeRoot handle(r);
  const std::string file = r + "/inside/run/manifest.json";
  // Neither the file nor its folder `run` exists yet; for a read that is an empty result and not
  // an error.
  EXPECT_EQ(handle.read_text(file, "run manifest").value(), std::nullopt);
  // The write creates the missing folder `run` on its way.
  ASSERT_TRUE(handle.write_file(file, "", "run manifest"));
  EXPECT_EQ(handle.read_text(file, "run manifest").value(), "");
  ASSERT_TRUE(handle.write_file(file, "{}", "run manifest"));
  EXPECT_EQ(platform::read_file(file), "{}");
  EXPECT_TRUE(std::filesystem::is_empty(r + "/inside/run") == false);
  // Exactly one entry after two writes: no temporary file stays beside the manifest.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r + "/inside/run"),
                          std::filesystem::directory_iterator()),
            1);

  std::filesystem::create_symlink(dir_.file("outside/target"), r + "/inside/linked.json");
  auto st = handle.write_file(r + "/inside/linked.json", "x", "run manifest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(),
            "refusing to access run manifest through symlink " + r + "/inside/linked.json");
  // This check has its own wording, "refusing to modify symlinked", and looks at a path that is
  // about to be changed.
  EXPECT_EQ(handle.ensure_not_symlink(r + "/inside/linked.json", "policy").error().chained(),
            "refusing to modify symlinked policy at " + r + "/inside/linked.json");
  EXPECT_TRUE(handle.ensure_not_symlink(r + "/inside/missing", "policy"));
  // The link pointed to a file that does not exist; following it on write would have created that
  // file outside the root.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside/target")));
  // The link is still a link, so the refused write did not replace it with a regular file either.
  EXPECT_TRUE(std::filesystem::is_symlink(r + "/inside/linked.json"));
  EXPECT_FALSE(handle.write_file(r + "/escape/x.json", "x", "run manifest"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside/x.json")));

  write("root/inside/bad.txt", "\xff\xfe");
  EXPECT_EQ(
      handle.read_text(r + "/inside/bad.txt", "events spool").error().chained(),
      "cannot read events spool " + r + "/inside/bad.txt: stream did not contain valid UTF-8");

  // Appends, folders, listings and removals below the root.
  ASSERT_TRUE(handle.append_file(r + "/inside/log/events.jsonl", "a\n", "events spool"));
  // The first append created both the folder and the file; this one must add to the end and not
  // replace the content.
  ASSERT_TRUE(handle.append_file(r + "/inside/log/events.jsonl", "b\n", "events spool"));
  EXPECT_EQ(platform::read_file(r + "/inside/log/events.jsonl"), "a\nb\n");
  ASSERT_TRUE(handle.create_dirs(r + "/inside/log/x/y", "run artifacts"));
  // The comparison is ordered, while a file system promises no order, so the names have to come
  // back sorted. Direct children are listed, and `x/y` is not.
  EXPECT_EQ(handle.list_dir(r + "/inside/log", "run artifacts"),
            (std::vector<std::string>{"events.jsonl", "x"}));
  // `x` still holds `y`, and removal is not recursive, so folders have to be removed from the
  // deepest up.
  EXPECT_EQ(handle.remove_empty_dir(r + "/inside/log/x", "folder").error().chained(),
            "cannot remove folder " + r + "/inside/log/x: Directory not empty");
  ASSERT_TRUE(handle.remove_empty_dir(r + "/inside/log/x/y", "folder"));
  ASSERT_TRUE(handle.remove_file(r + "/inside/log/events.jsonl", "events spool"));
  // Unlike a read, removing a file that is already gone is an error.
  EXPECT_EQ(
      handle.remove_file(r + "/inside/log/events.jsonl", "events spool").error().chained(),
      "cannot remove events spool " + r + "/inside/log/events.jsonl: No such file or directory");
  EXPECT_EQ(handle.kind(r + "/inside/log/x", "folder"), platform::FileKind::directory);
  // Lists the missing components from the top down. `log` exists and is left out, which lets a
  // caller record just what it creates itself.
  EXPECT_EQ(handle.paths_to_create(r + "/inside/log/new/file"),
            (std::vector<std::string>{r + "/inside/log/new", r + "/inside/log/new/file"}));
}

// A folder of its own outside the root (a host's config home moved by its
// variable) holds what is created below it, whatever the length of its path.
TEST_F(ScopeRootTest, WhatIsCreatedInAFolderOfItsOwnIsListed) {
  const std::string home = dir_.file("c");
  ASSERT_TRUE(platform::create_dirs(home));
  // The second argument names further folders, outside the root, that the handle accepts.
  const ScopeRoot handle(root(), {home});
  // `home` exists already, so the list begins with the first folder below it.
  EXPECT_EQ(handle.paths_to_create(home + "/a/config.toml"),
            (std::vector<std::string>{home + "/a", home + "/a/config.toml"}));
  EXPECT_EQ(handle.paths_to_create(root() + "/inside/new"),
            (std::vector<std::string>{root() + "/inside/new"}));
}

// Every way out of the root is refused for reads, writes, appends and
// removals alike, and nothing outside is read, written or removed.
TEST_F(ScopeRootTest, HostileTargetsAreRefusedForEveryAccess) {
  // Each target is tried with five kinds of access, which must all give the same message.
  // `escape/new/file` does not exist behind the link, yet the link is what gets reported. With
  // `dangling/below` the broken link is a middle component, and it must not pass for a missing
  // folder that may be created.
  const std::string r = root();
  write("outside/secret", "secret");
  std::filesystem::create_symlink(dir_.file("outside/secret"), r + "/inside/leaf");
  std::filesystem::create_symlink(dir_.file("outside/none"), r + "/inside/dangling");
  const ScopeRoot handle(r);
  const std::string through = "refusing to access policy through symlink ";
  const struct {
    std::string target, error;
  } cases[] = {
      {r + "/link/file", through + r + "/link"},
      {r + "/inside/../../outside/secret",
       "unsafe policy path component in " + r + "/inside/../../outside/secret"},
      {"/etc/passwd", "refusing to access policy outside scope root " + r + ": /etc/passwd"},
      {dir_.file("outside/secret"),
       "refusing to access policy outside scope root " + r + ": " + dir_.file("outside/secret")},
      {r + "/inside/leaf", through + r + "/inside/leaf"},
      {r + "/escape/secret", through + r + "/escape"},
      {r + "/escape/new/file", through + r + "/escape"},
      {r + "/inside/dangling", through + r + "/inside/dangling"},
      {r + "/inside/dangling/below", through + r + "/inside/dangling"},
  };
  for (const auto& c : cases) {
    // A generic lambda, because the accesses return different result types. "accepted" equals none
    // of the expected messages, so an access that goes through fails the comparison.
    const auto error = [](const auto& result) {
      return result ? std::string("accepted") : result.error().chained();
    };
    EXPECT_EQ(error(handle.read_file(c.target, "policy")), c.error) << "read " << c.target;
    EXPECT_EQ(error(handle.write_file(c.target, "x", "policy")), c.error) << "write " << c.target;
    EXPECT_EQ(error(handle.append_file(c.target, "x", "policy")), c.error) << "append " << c.target;
    EXPECT_EQ(error(handle.remove_file(c.target, "policy")), c.error) << "remove " << c.target;
    EXPECT_EQ(error(handle.backup(c.target, "bak", "policy")), c.error) << "backup " << c.target;
  }
  // The folder still holds `secret` alone, so no write, append or backup created a file next to
  // it.
  EXPECT_EQ(platform::list_dir(dir_.file("outside")), std::vector<std::string>{"secret"});
  EXPECT_EQ(platform::read_file(dir_.file("outside/secret")), "secret");
  // The links themselves must survive too, as a removal that unlinked them would leave `outside`
  // unchanged and go unnoticed above.
  EXPECT_TRUE(std::filesystem::is_symlink(r + "/inside/leaf"));
  EXPECT_TRUE(std::filesystem::is_symlink(r + "/inside/dangling"));

  // A directory where a file is expected, and a file where a folder is:
  // every failure names the file.
  write("root/inside/file", "f");
  EXPECT_EQ(handle.read_file(r + "/inside", "policy").error().chained(),
            "cannot read policy " + r + "/inside: Is a directory");
  EXPECT_EQ(handle.write_file(r + "/inside", "x", "policy").error().chained(),
            "Cannot write " + r + "/inside: Is a directory");
  EXPECT_EQ(handle.remove_file(r + "/inside", "policy").error().chained(),
            "cannot remove policy " + r + "/inside: Is a directory");
  // Below a regular file nothing can exist, so a read treats this as a missing file, while the
  // write and the folder creation that follow report it.
  EXPECT_EQ(handle.read_file(r + "/inside/file/x", "policy").value(), std::nullopt);
  EXPECT_EQ(handle.write_file(r + "/inside/file/x", "x", "policy").error().chained(),
            "cannot write policy " + r + "/inside/file/x: Not a directory");
  EXPECT_EQ(handle.create_dirs(r + "/inside/file/x", "run artifacts").error().chained(),
            "cannot create run artifacts " + r + "/inside/file/x: Not a directory");
  // The failed accesses left no temporary files and no new folders in `inside`.
  EXPECT_EQ(platform::list_dir(r + "/inside"),
            (std::vector<std::string>{"dangling", "file", "leaf"}));
}

// Confinement is a property of the open handle: a folder swapped for a link
// after the root was opened, and after it was used, is refused at the next
// access and nothing lands where the link points.
TEST_F(ScopeRootTest, ComponentSwappedForALinkAfterOpeningIsRefused) {
  const std::string r = root();
  const ScopeRoot handle(r);
  // This first write makes the handle walk through `inside/run`, so anything it might remember
  // about that folder is out of date after the swap.
  ASSERT_TRUE(handle.write_file(r + "/inside/run/a.json", "a", "run manifest"));
  std::filesystem::rename(r + "/inside", r + "/moved");
  std::filesystem::create_directory_symlink(dir_.file("outside"), r + "/inside");
  // The same relative path is laid out behind the link, so following it would succeed and the
  // refusals cannot be mistaken for missing files.
  ASSERT_TRUE(platform::create_dirs(dir_.file("outside/run")));
  write("outside/run/a.json", "outside");

  const std::string refused = "refusing to access run manifest through symlink " + r + "/inside";
  EXPECT_EQ(handle.write_file(r + "/inside/run/b.json", "b", "run manifest").error().chained(),
            refused);
  EXPECT_EQ(handle.read_file(r + "/inside/run/a.json", "run manifest").error().chained(), refused);
  EXPECT_EQ(handle.append_file(r + "/inside/run/a.json", "+", "run manifest").error().chained(),
            refused);
  EXPECT_EQ(handle.remove_file(r + "/inside/run/a.json", "run manifest").error().chained(),
            refused);
  EXPECT_EQ(handle.create_dirs(r + "/inside/run/deeper", "run manifest").error().chained(),
            refused);
  // Neither `b.json` nor `deeper` turned up behind the link.
  EXPECT_EQ(platform::list_dir(dir_.file("outside/run")), std::vector<std::string>{"a.json"});
  EXPECT_EQ(platform::read_file(dir_.file("outside/run/a.json")), "outside");
  // The real folder, now under another name, is unchanged as well: the append and the removal did
  // not reach it.
  EXPECT_EQ(platform::read_file(r + "/moved/run/a.json"), "a");

  // The root's own path swapped for another folder: the handle still writes
  // into the folder it opened.
  std::filesystem::rename(r, dir_.file("old-root"));
  // A new, empty folder takes the old path, so path and open handle now stand for two different
  // folders.
  ASSERT_TRUE(platform::create_dirs(r));
  // The target is still spelled with the old root path. That spelling passes the confinement
  // check, and the rest is then resolved from the folder opened earlier.
  ASSERT_TRUE(handle.write_file(r + "/moved/run/c.json", "c", "run manifest"));
  EXPECT_EQ(platform::read_file(dir_.file("old-root/moved/run/c.json")), "c");
  EXPECT_FALSE(std::filesystem::exists(r + "/moved"));
}

TEST_F(ScopeRootTest, BackupsAreTimestampedSiblings) {
  // The fixed time is 2026-03-04 05:06:07.089, which gives the suffix 20260304050607089: year to
  // second, then the milliseconds filled up to three digits, so 89 becomes 089.
  test::FakeClock clock(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) +
                        std::chrono::hours(5) + std::chrono::minutes(6) + std::chrono::seconds(7) +
                        std::chrono::milliseconds(89));
  const ScopeRoot handle(root());
  // With no file there is nothing to back up, which is a success without a path.
  EXPECT_EQ(handle.backup(root() + "/none.json", "bak", "settings", clock).value(), std::nullopt);
  write("root/settings.json", "old");
  EXPECT_EQ(handle.backup(root() + "/settings.json", "bak", "settings", clock).value(),
            root() + "/settings.json.bak.20260304050607089");
  // The backup is a copy, so the original stays in place.
  EXPECT_EQ(platform::read_file(root() + "/settings.json"), "old");
  write("root/\xff.json", "bytes");
  auto backup = handle.backup(root() + "/\xff.json", "invalid", "settings", clock);
  // Both levels are tested before `**backup`: the call must have succeeded, and it must have
  // produced a path.
  ASSERT_TRUE(backup && *backup);
  // The file name is not valid UTF-8, so the backup is named after the fallback `config`, followed
  // by the label and the time.
  EXPECT_EQ(**backup, root() + "/config.invalid.20260304050607089");
  EXPECT_EQ(platform::read_file(**backup), "bytes");
}

TEST_F(ScopeRootTest, ScopeAndProjectRoots) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("child/below")));
  write("child/kestrelfin.toml", "");
  // The search goes upwards from the start folder and stops at the nearest one that has a
  // kestrelfin.toml.
  EXPECT_EQ(find_project_root(dir_.file("child/below")), dir_.file("child"));
  EXPECT_EQ(find_project_root(dir_.file("child")), dir_.file("child"));
  // `outside` has no such file and is itself not a project, so the answer is the temporary
  // directory above it.
  EXPECT_EQ(find_project_root(dir_.file("outside")), dir_.path());

  test::ScopedEnv home({"HOME", "USERPROFILE"});
  home.set("HOME", dir_.path());
  home.set("USERPROFILE", "/elsewhere");
  // HOME wins while both variables are set; USERPROFILE names another place here to show it.
  EXPECT_EQ(resolve_scope_root(AgentScope::User), dir_.path());
  home.unset("HOME");
  home.unset("USERPROFILE");
  EXPECT_EQ(resolve_scope_root(AgentScope::User).error().message(),
            "HOME/USERPROFILE is not set for user scope");
  // Image scope has no default, so a missing variable is an error and no other folder is tried.
  EXPECT_EQ(resolve_scope_root(AgentScope::Image).error().message(),
            "image scope requires KESTRELFIN_IMAGE_ROOT to name the provisioned image root");
  env_.set("KESTRELFIN_IMAGE_ROOT", dir_.file("nope"));
  EXPECT_EQ(resolve_scope_root(AgentScope::Image).error().chained(),
            "KESTRELFIN_IMAGE_ROOT does not exist: " + dir_.file("nope"));
  write("image-file", "");
  env_.set("KESTRELFIN_IMAGE_ROOT", dir_.file("image-file"));
  // What is asked of the image root is that it exists; a regular file is accepted here too.
  EXPECT_EQ(resolve_scope_root(AgentScope::Image), dir_.file("image-file"));
  // The image variable is still set and has no effect on project scope.
  EXPECT_EQ(resolve_scope_root(AgentScope::Project), dir_.path());
}

TEST(RunContextTest, IdentifierForms) {
  const std::string a = generate_id("run"), b = generate_id("run");
  EXPECT_TRUE(std::regex_match(a, std::regex("run-[0-9]{13}-[0-9a-f]{16}"))) << a;
  // Two identifiers made right after each other must differ, so the random part has to tell them
  // apart when the time does not.
  EXPECT_NE(a, b);
  // The stable form depends on its input alone: the same text gives the same identifier, made from
  // the first 24 of the 64 digits of its SHA-256.
  EXPECT_EQ(derive_stable_id("agent", "x"), "agent-" + sha256_hex("x").substr(0, 24));
  // The argument counts bytes, and each byte gives two digits, so 16 becomes 32.
  EXPECT_TRUE(std::regex_match(random_hex_id(16), std::regex("[0-9a-f]{32}")));
  std::string hex = "x";
  // 10 needs its leading zero, "0a", or the digits of neighbouring bytes would run together. The
  // result is added after the "x" already there.
  const std::uint8_t bytes[] = {10, 255};
  append_hex_bytes(hex, bytes);
  EXPECT_EQ(hex, "x0aff");
}

TEST(RunContextTest, Traceparent) {
  // Upper-case digits are accepted, and the parser returns them as they came, without changing
  // them to lower case.
  const std::string trace = "0AF7651916CD43DD8448EB211C80319C";
  const std::string span = "b7ad6b7169203331";
  const std::string ok = "00-" + trace + "-" + span + "-01";
  EXPECT_EQ(parse_traceparent(ok), std::pair(trace, span));
  // The last field holds flags, and a value of 00 is as valid as 01.
  EXPECT_TRUE(parse_traceparent("00-" + trace + "-" + span + "-00"));
  // One part is wrong at a time: an identifier of zeros, another version, a fifth field, a
  // trailing line feed, a trace of 31 digits, or "g" as a hex digit. The line feed case shows that
  // the whole text must match and not just its beginning.
  for (const std::string& bad :
       {"00-" + std::string(32, '0') + "-" + span + "-01", "01-" + trace + "-" + span + "-01",
        ok + "-x", ok + "\n", "00-" + trace.substr(1) + "-" + span + "-01",
        "00-" + trace + "-" + std::string(16, '0') + "-01", "00-" + trace + "-" + span + "-0g",
        std::string()}) {
    auto r = parse_traceparent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chained(), "TRACEPARENT must be a valid W3C version 00 trace context");
  }
  // What the generator makes has to pass the project's own parser.
  EXPECT_TRUE(parse_traceparent(new_traceparent()));
}

TEST(RunContextTest, EnvironmentValues) {
  test::ScopedEnv env({"KF_RUN_CONTEXT_VAR"});
  // Some values that are set still count as unset: blanks, bytes that are not UTF-8, and U+3000, a
  // wide space written as e3 80 80, so blank is meant in the Unicode sense and not just in ASCII.
  for (const std::string unset : {"", "   ", "\xff", "\xe3\x80\x80"}) {
    env.set("KF_RUN_CONTEXT_VAR", unset);
    EXPECT_EQ(read_env_var("KF_RUN_CONTEXT_VAR"), std::nullopt) << unset;
  }
  env.set("KF_RUN_CONTEXT_VAR", " kept ");
  // Blanks matter for deciding whether there is a value, but a value that is kept is returned
  // untrimmed.
  EXPECT_EQ(read_env_var("KF_RUN_CONTEXT_VAR"), " kept ");
}

}  // namespace
}  // namespace kf::hosts
