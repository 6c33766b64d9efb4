// Path texts, canonical forms, the following stat, the executable's path
// and child processes, on real files of a temporary directory and on sh.
#include "platform/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::platform {
namespace {

using Kind = PathComponent::Kind;

TEST(PathComponents, DropDotsAndEmptyNamesExceptALeadingDot) {
  const struct {
    std::string_view path;
    std::vector<PathComponent> parts;
  } cases[] = {
      {"/a//./b/", {{Kind::root, "/"}, {Kind::normal, "a"}, {Kind::normal, "b"}}},
      {"./a/.", {{Kind::current, "."}, {Kind::normal, "a"}}},
      {"a/../b", {{Kind::normal, "a"}, {Kind::parent, ".."}, {Kind::normal, "b"}}},
      {"//x", {{Kind::root, "/"}, {Kind::normal, "x"}}},
      {" a", {{Kind::normal, " a"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

TEST(PathText, JoinParentAndFileName) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/etc"), "/etc");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(file_name("/a/b.json"), "b.json");
  EXPECT_EQ(file_name("/a/.."), "");
}

TEST(PathFiles, CanonicalFormAndFollowingStat) {
  test::TempDir dir;
  ASSERT_TRUE(create_dirs(dir.file("real/sub")));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
  const auto real = canonical_path(dir.path());
  ASSERT_TRUE(real);
  EXPECT_EQ(canonical_path(dir.file("link/./sub/..")), *real + "/real");
  EXPECT_FALSE(canonical_path(dir.file("missing")));
  EXPECT_EQ(stat_kind(dir.file("link")), FileKind::directory);
  EXPECT_EQ(lstat_kind(dir.file("link")), FileKind::symlink);
  EXPECT_EQ(stat_kind(dir.file("dangling")), FileKind::missing);
  auto missing = file_status(dir.file("dangling"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chained(), "No such file or directory");
  EXPECT_EQ(file_status(dir.file("link"))->kind, FileKind::directory);
  ASSERT_TRUE(write_file_atomic(dir.file("real/data"), "12345"));
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("real/data").c_str(), times, 0), 0);
  auto status = file_status(dir.file("link/data"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::regular);
  EXPECT_EQ(status->size, 5u);
  EXPECT_EQ(status->modified_ns, std::int64_t{1700000000123456789});
  auto cwd = current_dir();
  ASSERT_TRUE(cwd);
  EXPECT_TRUE(is_absolute_path(*cwd));
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("kf_platform_tests")) << *exe;
}

// Runs `script` in sh with `spec`'s streams and returns its status.
Result<int> run_sh(const std::string& script, ChildSpec spec, std::string_view input = {}) {
  spec.argv = {"sh", "-c", script};
  auto child = spawn_child(spec);
  if (!child) return fail(child.error());
  if (spec.in.kind == ChildStream::Kind::pipe) {
    (void)child->write_input(input);
    child->close_input();
  }
  return child->wait();
}

TEST(ChildProcessTest, EnvironmentInputAndExitCodes) {
  test::TempDir dir;
  ::setenv("KF_CHILD_KEPT", "kept", 1);
  ::setenv("KF_CHILD_REMOVED", "x", 1);
  ChildSpec spec;
  spec.env = {{"KF_CHILD_SET", "first"}, {"KF_CHILD_SET", "second"}, {"KF_CHILD_REMOVED", {}}};
  spec.in = {ChildStream::Kind::pipe};
  spec.out = {ChildStream::Kind::null};
  spec.cwd = dir.path();
  const std::string script =
      "cat > got.txt; echo \"$KF_CHILD_KEPT $KF_CHILD_SET ${KF_CHILD_REMOVED-unset}\" >> got.txt;"
      " echo noise; exit 7";
  EXPECT_EQ(run_sh(script, spec, "input bytes\n"), 7);
  EXPECT_EQ(read_file(dir.file("got.txt")), "input bytes\nkept second unset\n");

  EXPECT_EQ(run_sh("kill -TERM $$", ChildSpec{}), 128 + SIGTERM);
  ChildSpec missing;
  missing.argv = {"kf-no-such-program"};
  auto child = spawn_child(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory");
}

TEST(ChildProcessTest, IgnoredSignalsStartAtTheirDefault) {
  // A shell started with SIGPIPE ignored could not be killed by it.
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(run_sh("kill -PIPE $$", ChildSpec{}), 128 + SIGPIPE);
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace kf::platform
