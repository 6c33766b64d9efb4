#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace kf::platform {
namespace {

using Names = std::vector<std::string>;

std::string read_or_fail(const std::string& path) {
  auto r = read_file(path);
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().chained());
  return r.value_or("");
}

Names list_or_fail(const std::string& path) {
  auto r = list_dir(path);
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().chained());
  return r.value_or(Names{});
}

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeavingTempFiles) {
  test::TempDir dir;
  const std::string target = dir.file("report.json");
  const std::string binary("a\0b\xff\n", 5);

  ASSERT_TRUE(write_file_atomic(target, "first version"));
  EXPECT_EQ(read_or_fail(target), "first version");
  ASSERT_TRUE(write_file_atomic(target, binary));
  EXPECT_EQ(read_or_fail(target), binary);
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read_or_fail(target), "");

  EXPECT_EQ(list_or_fail(dir.path()), Names{"report.json"});
}

// The streamed write lands whole; a body that fails leaves the target as it
// was and no temporary behind.
TEST(WriteFileAtomic, StreamedWriteIsAllOrNothing) {
  test::TempDir dir;
  const std::string target = dir.file("trace.json");
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_TRUE(write_file_atomic_streamed(target, [](int fd) -> Status {
    for (const char* piece : {"[", "1,", "", "2]"}) {
      if (auto st = write_all(fd, piece); !st) return st;
    }
    return {};
  }));
  EXPECT_EQ(read_or_fail(target), "[1,2]");
  auto st = write_file_atomic_streamed(target, [](int fd) -> Status {
    if (auto written = write_all(fd, "[half"); !written) return written;
    return fail("producer failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "Cannot write " + target + ": producer failed");
  EXPECT_EQ(read_or_fail(target), "[1,2]");
  EXPECT_EQ(list_or_fail(dir.path()), Names{"trace.json"});
}

TEST(WriteFileAtomic, RelativePathWritesIntoWorkingDirectory) {
  test::TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto st = write_file_atomic("plain.txt", "x");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(st) << st.error().chained();
  EXPECT_EQ(list_or_fail(dir.path()), Names{"plain.txt"});
}

TEST(WriteFileAtomic, MissingDirectoryFailsNamingTheTarget) {
  test::TempDir dir;
  const std::string target = dir.file("absent/out.json");
  auto st = write_file_atomic(target, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "Cannot write " + target + ": No such file or directory");
  EXPECT_EQ(list_or_fail(dir.path()), Names{});
  // The copy names its target for a failed write too.
  ASSERT_TRUE(write_file_atomic(dir.file("source"), "x"));
  auto copied = copy_file_atomic(dir.file("source"), target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().chained(), "Cannot write " + target + ": No such file or directory");
}

TEST(WriteFileAtomic, FailedRenameRemovesTempAndKeepsTarget) {
  // A non-empty directory cannot be replaced by a file, even by root: the
  // write gets as far as the rename and must then clean up.
  test::TempDir dir;
  const std::string target = dir.file("occupied");
  ASSERT_TRUE(create_dirs(target + "/inner"));

  auto st = write_file_atomic(target, "new bytes");
  ASSERT_FALSE(st);
  EXPECT_EQ(list_or_fail(dir.path()), Names{"occupied"});
  EXPECT_EQ(list_or_fail(target), Names{"inner"});
}

TEST(WriteFileAtomic, UnwritableDirectoryKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test::TempDir dir;
  const std::string sub = dir.file("locked");
  ASSERT_TRUE(create_dirs(sub));
  ASSERT_TRUE(write_file_atomic(sub + "/keep.txt", "old"));
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);

  auto st = write_file_atomic(sub + "/keep.txt", "new");
  ::chmod(sub.c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "Cannot write " + sub + "/keep.txt: Permission denied");
  EXPECT_EQ(read_or_fail(sub + "/keep.txt"), "old");
  EXPECT_EQ(list_or_fail(sub), Names{"keep.txt"});
}

TEST(WriteFileAtomic, ReplacesSymlinkNotItsDestination) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("real"), "untouched"));
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);

  ASSERT_TRUE(write_file_atomic(dir.file("link"), "replaced"));
  EXPECT_EQ(read_or_fail(dir.file("real")), "untouched");
  EXPECT_EQ(read_or_fail(dir.file("link")), "replaced");
  EXPECT_EQ(lstat_kind(dir.file("link")), FileKind::regular);
}

TEST(WriteFileAtomic, ReplacedFileKeepsItsPermissionBits) {
  test::TempDir dir;
  const std::string target = dir.file("settings.json");
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

// The bits asked for a new file apply to a file the write creates, less the
// umask; a file it replaces keeps its own.
TEST(WriteFileAtomic, NewFileModeIsForCreatedFilesOnly) {
  test::TempDir dir;
  const test::ScopedUmask mask(022);
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const FdGuard guard(dir_fd);
  const auto mode_of = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.file(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(write_file_atomic_at(dir_fd, "private.json", "{}", "private.json", 0600));
  EXPECT_EQ(mode_of("private.json"), 0600u);
  ASSERT_TRUE(write_file_atomic_at(dir_fd, "wide.json", "{}", "wide.json", 0666));
  EXPECT_EQ(mode_of("wide.json"), 0644u);
  ASSERT_TRUE(write_file_atomic_at(dir_fd, "wide.json", "{\"a\":1}", "wide.json", 0600));
  EXPECT_EQ(mode_of("wide.json"), 0644u);
  EXPECT_EQ(read_or_fail(dir.file("wide.json")), "{\"a\":1}");
}

TEST(CopyFileAtomic, CopyTakesTheSourcesBitsAndBytes) {
  test::TempDir dir;
  const std::string source = dir.file("settings.json");
  const std::string copy = dir.file("settings.json.bak");
  ASSERT_TRUE(write_file_atomic(source, "{\"token\":1}"));
  // A copy over an existing, wider file takes the source's bits, not its own.
  ASSERT_TRUE(write_file_atomic(copy, "old"));
  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    ASSERT_TRUE(copy_file_atomic(source, copy));
    EXPECT_EQ(read_or_fail(copy), "{\"token\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
  auto missing = copy_file_atomic(dir.file("missing"), dir.file("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chained(), "No such file or directory");
  EXPECT_EQ(lstat_kind(dir.file("x")), FileKind::missing);
}

TEST(AppendFile, GrowsOrCreatesWithoutTouchingEarlierBytes) {
  test::TempDir dir;
  const std::string target = dir.file("prompt.txt");
  // A missing file is created holding exactly the bytes.
  ASSERT_TRUE(append_file(target, "one\n", FinalLink::refuse));
  EXPECT_EQ(read_or_fail(target), "one\n");
  ASSERT_TRUE(append_file(target, std::string("a\0b", 3), FinalLink::follow));
  ASSERT_TRUE(append_file(target, "", FinalLink::refuse));
  EXPECT_EQ(read_or_fail(target), std::string("one\na\0b", 7));
  // No temporary sibling is left behind.
  EXPECT_EQ(list_or_fail(dir.path()), Names{"prompt.txt"});
}

TEST(AppendFile, LinkPolicyAndFailures) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("real"), "base"));
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);

  // Following: the destination grows and the link stays a link.
  ASSERT_TRUE(append_file(dir.file("link"), "+1", FinalLink::follow));
  EXPECT_EQ(read_or_fail(dir.file("real")), "base+1");
  EXPECT_EQ(lstat_kind(dir.file("link")), FileKind::symlink);

  // Refusing: nothing is written; a dangling link creates nothing either.
  ASSERT_EQ(::symlink("absent", dir.file("dangling").c_str()), 0);
  struct Case {
    std::string path;
    FinalLink link;
    const char* reason;
  } cases[] = {
      {dir.file("link"), FinalLink::refuse, "Too many levels of symbolic links"},
      {dir.file("dangling"), FinalLink::refuse, "Too many levels of symbolic links"},
      {dir.file("no/such/file"), FinalLink::follow, "No such file or directory"},
      {dir.path(), FinalLink::follow, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto st = append_file(c.path, "x", c.link);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().chained(), c.reason) << c.path;
  }
  EXPECT_EQ(read_or_fail(dir.file("real")), "base+1");
  EXPECT_EQ(lstat_kind(dir.file("absent")), FileKind::missing);
}

TEST(ReadFile, FailuresCarryTheReasonText) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"missing file", dir.file("nope.json"), "No such file or directory"},
      {"directory", dir.path(), "Is a directory"},
      {"empty path", "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().chained(), c.error) << c.name;
  }
}

TEST(ReadFile, LimitRefusesLargeFilesBeforeReadingAndStopsStreams) {
  test::TempDir dir;
  const std::string exact = dir.file("exact.json");
  ASSERT_TRUE(write_file_atomic(exact, std::string(4096, 'a')));
  auto r = read_file(exact, 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 4096u) << "the limit is inclusive";

  // A sparse file far beyond the limit: refused from its size, nothing read.
  const std::string huge = dir.file("huge.json");
  ASSERT_TRUE(write_file_atomic(huge, ""));
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{100} << 30), 0);
  r = read_file(huge, std::uint64_t{1} << 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chained(), "file is larger than the 1 GiB input limit");

  // A stream without an end is read one byte past the limit, no further.
  r = read_file("/dev/zero", 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chained(), "file is larger than the 4 KiB input limit");
  r = read_file("/dev/null", 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST(ReadFile, DescriptorIsReadFromWhereItStandsToTheEnd) {
  // A regular file is read into a buffer of its length: from a descriptor
  // part-way in, only what is left; from the start, every byte.
  test::TempDir dir;
  const std::string path = dir.file("t.json");
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(write_file_atomic(path, bytes));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 70000, SEEK_SET), 70000);
  auto rest = read_fd(fd);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, bytes.substr(70000));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto all = read_fd(fd);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, bytes);
  ::close(fd);
}

TEST(ReadFile, RefusedFinalLinkIsNotFollowed) {
  test::TempDir dir;
  const std::string target = dir.file("target.json");
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.json").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("link.json"), 4096), "{}");
  auto refused = read_file(dir.file("link.json"), 4096, FinalLink::refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chained(), "Too many levels of symbolic links");
  EXPECT_EQ(read_file(target, 4096, FinalLink::refuse), "{}");
}

TEST(FormatByteSize, LargestWholeBinaryUnit) {
  struct Case {
    std::uint64_t bytes;
    const char* expected;
  } cases[] = {{0, "0 bytes"},
               {100, "100 bytes"},
               {1024, "1 KiB"},
               {1536 * 1024, "1536 KiB"},
               {std::uint64_t{1} << 30, "1 GiB"},
               {std::uint64_t{50} << 20, "50 MiB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.expected) << c.bytes;
}

TEST(LstatKind, DoesNotFollowLinks) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("file"), "x"));
  ASSERT_TRUE(create_dirs(dir.file("dir")));
  ASSERT_EQ(::symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", dir.file("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("absent", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    FileKind kind;
    bool exists;
  };
  const Case cases[] = {
      {"file", FileKind::regular, true},
      {"dir", FileKind::directory, true},
      {"link", FileKind::symlink, true},
      {"dirlink", FileKind::symlink, true},
      {"dangling", FileKind::symlink, true},
      {"fifo", FileKind::other, true},
      {"absent", FileKind::missing, false},
      {"file/below", FileKind::missing, false},  // a file as a parent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lstat_kind(dir.file(c.name)), c.kind) << c.name;
    EXPECT_EQ(path_exists(dir.file(c.name)), c.exists) << c.name;
  }
}

TEST(CreateDirs, MakesAncestorsAndAcceptsExisting) {
  test::TempDir dir;
  ASSERT_TRUE(create_dirs(dir.file("a/b//c/")));
  EXPECT_EQ(lstat_kind(dir.file("a/b/c")), FileKind::directory);
  EXPECT_TRUE(create_dirs(dir.file("a/b/c")));
  EXPECT_TRUE(create_dirs(dir.path()));

  ASSERT_TRUE(write_file_atomic(dir.file("a/file"), "x"));
  auto st = create_dirs(dir.file("a/file/sub"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "Not a directory");
  st = create_dirs(dir.file("a/file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "Not a directory");
}

TEST(RemoveFile, RemovesFilesAndLinksOnly) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("file"), "x"));
  ASSERT_EQ(::symlink("file", dir.file("link").c_str()), 0);

  EXPECT_TRUE(remove_file(dir.file("link")));
  EXPECT_EQ(lstat_kind(dir.file("file")), FileKind::regular);
  EXPECT_TRUE(remove_file(dir.file("file")));
  EXPECT_EQ(list_or_fail(dir.path()), Names{});

  auto st = remove_file(dir.file("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chained(), "No such file or directory");
  EXPECT_FALSE(remove_file(dir.path()));
}

TEST(RemoveEmptyDir, RemovesOnlyAnEmptyDirectory) {
  test::TempDir dir;
  ASSERT_TRUE(create_dirs(dir.file("full/sub")));
  ASSERT_TRUE(create_dirs(dir.file("empty")));
  ASSERT_TRUE(write_file_atomic(dir.file("file"), "x"));
  ASSERT_EQ(::symlink("empty", dir.file("link").c_str()), 0);

  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"full", "Directory not empty"}, Case{"link", "Not a directory"},
                        Case{"link/", "Not a directory"}, Case{"file", "Not a directory"},
                        Case{"absent", "No such file or directory"}}) {
    auto st = remove_empty_dir(dir.file(c.name));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().chained(), c.reason) << c.name;
  }
  EXPECT_EQ(list_or_fail(dir.path()), (Names{"empty", "file", "full", "link"}));

  EXPECT_TRUE(remove_empty_dir(dir.file("empty")));
  EXPECT_EQ(lstat_kind(dir.file("empty")), FileKind::missing);
  EXPECT_EQ(lstat_kind(dir.file("link")), FileKind::symlink);
}

TEST(ListDir, SortsNamesByteWise) {
  test::TempDir dir;
  for (const char* name : {"b", "\xc3\xa9", "a", "B", ".hidden", "a0"}) {
    ASSERT_TRUE(write_file_atomic(dir.file(name), "")) << name;
  }
  EXPECT_EQ(list_or_fail(dir.path()), (Names{".hidden", "B", "a", "a0", "b", "\xc3\xa9"}));

  auto r = list_dir(dir.file("absent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chained(), "No such file or directory");
}

}  // namespace
}  // namespace kf::platform
