// The spool write: file names, path checks before and after creating the
// directory, the flushes of the file and of the directories, and what is
// left after each failure.
#include "server/otlp/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/files.h"
#include "support/file_sync_recorder.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
  auto names = platform::list_dir(dir);
  return names ? *names : std::vector<std::string>{};
}

std::string write_failure(const std::string& dir) {
  auto r = write_otlp_spool_receipt(dir, "{}");
  if (r) return "(written)";
  EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
  return r.error().chained();
}

TEST(OtlpSpool, PublishesOneFlushedReceiptUnderAFreshName) {
  test::TempDir tmp;
  test::FileSyncRecorder recorder;
  const platform::ScopedFileSyncCalls scope(recorder);
  const std::string dir = tmp.file("a/b/spool");
  auto path = write_otlp_spool_receipt(dir, "{\"x\":1}");
  ASSERT_TRUE(path) << path.error().chained();
  EXPECT_TRUE(std::regex_match(
      *path, std::regex(dir + "/otlp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                              "[0-9a-f]{12}\\.json")))
      << *path;
  auto bytes = platform::read_file(*path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"x\":1}");
  EXPECT_EQ(names_in(dir).size(), 1u);

  // The receipt (an unnamed file here), the spool directory and the parent
  // of each directory the write made (tmp, a, b), each once.
  const std::string temp = dir + "/(unnamed)";
  EXPECT_EQ(recorder.syncs(),
            (std::map<std::string, int>{
                {temp, 1}, {dir, 1}, {tmp.path(), 1}, {tmp.file("a"), 1}, {tmp.file("a/b"), 1}}));

  // An existing directory: only the receipt and the directory itself.
  test::FileSyncRecorder again;
  const platform::ScopedFileSyncCalls scope2(again);
  ASSERT_TRUE(write_otlp_spool_receipt(dir, "{}"));
  EXPECT_EQ(again.syncs().size(), 2u);
  EXPECT_EQ(again.syncs_of(dir), 1);
  EXPECT_EQ(names_in(dir).size(), 2u);
}

// Calls that make or name unnamed files fail as `refuse` says;
// `entries_at_flush` holds the spool directory's entries when the receipt's
// file is flushed.
struct UnnamedCalls : test::FileSyncRecorder {
  enum class Refuse { nothing, unnamed_files, naming_without_proc, naming_with_eio };
  Refuse refuse = Refuse::nothing;
  std::string dir;
  std::vector<std::string> entries_at_flush;
  int open_unnamed(const std::string& d, unsigned mode) override {
    if (refuse == Refuse::unnamed_files) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return test::FileSyncRecorder::open_unnamed(d, mode);
  }
  int link_unnamed(int fd, const std::string& path) override {
    if (refuse == Refuse::naming_without_proc || refuse == Refuse::naming_with_eio) {
      errno = refuse == Refuse::naming_with_eio ? EIO : ENOENT;
      return -1;
    }
    return test::FileSyncRecorder::link_unnamed(fd, path);
  }
  int fsync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) entries_at_flush = names_in(dir);
    return test::FileSyncRecorder::fsync(fd);
  }
};

// A file made without a name is named only once written and flushed, under
// the receipt's name: no other entry is ever made. Where no unnamed file can
// be made or named, the receipt is written under its temporary name and
// renamed once flushed.
TEST(OtlpSpool, TheReceiptIsNamedOnlyOnceFlushedWithOrWithoutUnnamedFiles) {
  using Refuse = UnnamedCalls::Refuse;
  for (const Refuse refuse :
       {Refuse::nothing, Refuse::unnamed_files, Refuse::naming_without_proc}) {
    SCOPED_TRACE(static_cast<int>(refuse));
    test::TempDir tmp;
    const std::string dir = tmp.file("spool");
    ASSERT_TRUE(platform::create_dirs(dir));
    UnnamedCalls calls;
    calls.refuse = refuse;
    calls.dir = dir;
    const platform::ScopedFileSyncCalls scope(calls);
    auto path = write_otlp_spool_receipt(dir, "{\"x\":1}");
    ASSERT_TRUE(path) << path.error().chained();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{path->substr(dir.size() + 1)});
    EXPECT_EQ(platform::read_file(*path).value_or(""), "{\"x\":1}");
    const std::string temp_name = ".otlp-" + path->substr(dir.size() + 6, 36) + ".tmp";
    const bool named = refuse != Refuse::nothing;
    // The directory at the last flush of a file.
    EXPECT_EQ(calls.entries_at_flush,
              named ? std::vector<std::string>{temp_name} : std::vector<std::string>{});
    // An unnamed file that cannot be named was written and flushed in vain.
    EXPECT_EQ(calls.syncs_of(dir + "/(unnamed)"), refuse == Refuse::unnamed_files ? 0 : 1);
    EXPECT_EQ(calls.syncs_of(dir + "/" + temp_name), named ? 1 : 0);
    EXPECT_EQ(calls.syncs_of(dir), 1);
  }
}

// An unnamed file that cannot be named for another reason fails the write
// as a failed rename does, and leaves nothing.
TEST(OtlpSpool, AFailedNamingOfTheUnnamedFileLeavesNothing) {
  test::TempDir tmp;
  const std::string dir = tmp.file("spool");
  ASSERT_TRUE(platform::create_dirs(dir));
  UnnamedCalls calls;
  calls.refuse = UnnamedCalls::Refuse::naming_with_eio;
  calls.dir = dir;
  const platform::ScopedFileSyncCalls scope(calls);
  EXPECT_EQ(write_failure(dir),
            "cannot atomically publish OTLP spool receipt: Input/output error");
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_EQ(calls.syncs(), (std::map<std::string, int>{{dir + "/(unnamed)", 1}}));
}

// A receipt whose publication cannot be handed on is not left behind.
TEST(OtlpSpool, AThrowWhenTheReceiptIsPublishedLeavesNothing) {
  test::TempDir tmp;
  const std::string dir = tmp.file("spool");
  ASSERT_TRUE(platform::create_dirs(dir));
  OtlpSpoolReceipt receipt;
  receipt.span_parts.push_back({"t", {{"s", R"({"span_id":"s"})"}}});
  auto path = write_otlp_spool_receipt(dir, receipt, nullptr,
                                       [](const std::string&) { throw std::bad_alloc(); });
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().chained(), "cannot hand on the published OTLP spool receipt");
  EXPECT_TRUE(names_in(dir).empty());
}

// Waits (up to a minute, for a stalled machine) until `files` has one ready
// for `dir`.
bool files_ready(const OtlpSpoolFiles& files, const std::string& dir) {
  for (int i = 0; i < 6000 && files.ready(dir) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return files.ready(dir) > 0;
}

// Files made ahead are written and named as a write's own are; those made
// for a directory the writes left, or one removed and made again, are let
// go, and the writes still publish their receipts.
TEST(OtlpSpool, FilesMadeAheadAreWrittenAndNamedAsAWritesOwn) {
  test::TempDir tmp;
  const std::string a = tmp.file("a");
  const std::string b = tmp.file("b");
  ASSERT_TRUE(platform::create_dirs(a));
  ASSERT_TRUE(platform::create_dirs(b));
  OtlpSpoolReceipt receipt;
  receipt.span_parts.push_back({"t", {{"s", R"({"span_id":"s"})"}}});
  const std::string text = write_otlp_spool_receipt_json(receipt);
  auto write = [&](const std::string& dir, OtlpSpoolFiles& files) {
    auto path = write_otlp_spool_receipt(dir, receipt, &files);
    EXPECT_TRUE(path) << path.error().chained();
    if (path) {
      EXPECT_EQ(platform::read_file(*path).value_or(""), text);
    }
  };
  {
    OtlpSpoolFiles files;
    write(a, files);  // the first take asks for files in a
    ASSERT_TRUE(files_ready(files, a));
    for (int i = 0; i < 3; ++i) write(a, files);
    EXPECT_EQ(names_in(a).size(), 4u);

    // Another directory: a's files are let go.
    write(b, files);
    EXPECT_EQ(files.ready(a), 0u);
    ASSERT_TRUE(files_ready(files, b));
    // b removed and made again under the files made for it.
    std::filesystem::remove_all(b);
    ASSERT_TRUE(platform::create_dirs(b));
    write(b, files);
    EXPECT_EQ(names_in(b).size(), 1u);
  }
  // Nothing but the receipts is left, once the files are let go.
  EXPECT_EQ(names_in(a).size(), 4u);
  EXPECT_EQ(names_in(b).size(), 1u);
  for (const std::string& dir : {a, b}) {
    for (const auto& name : names_in(dir)) EXPECT_TRUE(is_otlp_receipt_name(name)) << name;
  }
}

TEST(OtlpSpool, AFailedDirectoryFlushTakesTheReceiptBack) {
  test::TempDir tmp;
  test::FileSyncRecorder recorder;
  const platform::ScopedFileSyncCalls scope(recorder);
  const std::string dir = tmp.file("spool");
  recorder.fail_sync_of(tmp.path());  // the parent of the created directory
  EXPECT_EQ(write_failure(dir), "cannot fsync OTLP spool directory: Input/output error");
  EXPECT_TRUE(names_in(dir).empty());

  test::FileSyncRecorder own;
  const platform::ScopedFileSyncCalls scope2(own);
  own.fail_sync_of(dir);
  EXPECT_EQ(write_failure(dir), "cannot fsync OTLP spool directory: Input/output error");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(OtlpSpool, AFailedFileFlushLeavesNoFile) {
  test::TempDir tmp;
  const std::string dir = tmp.file("spool");
  ASSERT_TRUE(platform::create_dirs(dir));
  struct FailingFileSync : platform::FileSyncCalls {
    int fsync(int fd) override {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = EIO;
        return -1;
      }
      return platform::FileSyncCalls::fsync(fd);
    }
  } failing;
  const platform::ScopedFileSyncCalls scope(failing);
  EXPECT_EQ(write_failure(dir), "cannot fsync OTLP spool receipt: Input/output error");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(OtlpSpool, RefusedPaths) {
  test::TempDir tmp;
  ASSERT_TRUE(platform::create_dirs(tmp.file("real")));
  ASSERT_TRUE(platform::write_file_atomic(tmp.file("file"), "x"));
  fs::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {"", "OTLP spool directory cannot be empty"},
      {tmp.file("real/../real"), "OTLP spool directory must not contain '..'"},
      {"spool/..", "OTLP spool directory must not contain '..'"},
      {tmp.file("link"),
       "OTLP spool path contains a symlink or reparse point: " + tmp.file("link")},
      {tmp.file("link/sub"),
       "OTLP spool path contains a symlink or reparse point: " + tmp.file("link")},
      {tmp.file("file/sub"),
       "OTLP spool path contains a non-directory component: " + tmp.file("file")},
      {tmp.file("file"),
       "cannot create OTLP spool directory " + tmp.file("file") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_failure(c.dir), c.error) << c.dir;
    // Refused at every write, not only the first.
    EXPECT_EQ(write_failure(c.dir), c.error) << c.dir;
  }
  EXPECT_TRUE(names_in(tmp.file("real")).empty());
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "link", "real"}));
}

// The probe refuses what a write refuses, and leaves nothing behind: no
// probe file, no directory made for a spool still missing.
TEST(OtlpSpool, ProbeRefusesWhatAWriteRefusesAndLeavesNothing) {
  test::TempDir tmp;
  ASSERT_TRUE(platform::create_dirs(tmp.file("real")));
  ASSERT_TRUE(platform::write_file_atomic(tmp.file("file"), "x"));
  fs::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  const struct {
    std::string dir;
    std::string error;  // empty: it can take a receipt
  } cases[] = {
      {tmp.file("real"), ""},
      {tmp.file("real/not/yet"), ""},
      {"", "OTLP spool directory cannot be empty"},
      {tmp.file("real/../real"), "OTLP spool directory must not contain '..'"},
      {tmp.file("link"),
       "OTLP spool path contains a symlink or reparse point: " + tmp.file("link")},
      {tmp.file("file/sub"),
       "OTLP spool path contains a non-directory component: " + tmp.file("file")},
      {tmp.file("file"), "OTLP spool path is not a directory"},
  };
  for (const auto& c : cases) {
    const Status probed = probe_otlp_spool(c.dir);
    EXPECT_EQ(probed ? "" : probed.error().chained(), c.error) << c.dir;
  }
  EXPECT_TRUE(names_in(tmp.file("real")).empty());
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "link", "real"}));
}

TEST(OtlpSpool, RelativeDirectoryIsCreatedUnderTheWorkingDirectory) {
  test::TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto path = write_otlp_spool_receipt("spool/otlp", "{}");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(path) << path.error().chained();
  EXPECT_TRUE(path->starts_with(tmp.path() + "/spool/otlp/otlp-")) << *path;
  EXPECT_EQ(names_in(tmp.file("spool/otlp")).size(), 1u);
}

TEST(OtlpSpool, ConcurrentWritesShareNoFile) {
  test::TempDir tmp;
  const std::string dir = tmp.file("spool");
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (write_otlp_spool_receipt(dir, "{}")) ++written;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 40);
  const auto names = names_in(dir);
  EXPECT_EQ(names.size(), 40u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("otlp-") && n.ends_with(".json")) << n;
}

// Each of several concurrent writers flushes the spool directory after its
// own rename, so its receipt is durable when its write returns; a flush that
// fails fails its own writer alone, whose receipt is taken back, and no
// other.
TEST(OtlpSpool, ConcurrentWritersEachFlushTheDirectoryAfterTheirRename) {
  constexpr std::size_t kWriters = 6;
  for (const bool fail_one : {false, true}) {
    test::TempDir tmp;
    const std::string dir = tmp.file("spool");
    ASSERT_TRUE(platform::create_dirs(dir));
    // Each directory flush notes, for the thread that runs it, the receipts
    // published when it began; with `fail_one` the first one fails.
    struct DirectoryFlushes : platform::FileSyncCalls {
      std::string dir;
      bool fail_one = false;
      std::mutex mu;
      bool failed = false;
      std::map<std::thread::id, std::vector<std::pair<std::set<std::string>, bool>>> by_thread;
      int fsync(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
          return platform::FileSyncCalls::fsync(fd);
        std::set<std::string> published;
        for (const auto& name : names_in(dir)) {
          if (is_otlp_receipt_name(name)) published.insert(name);
        }
        bool fails = false;
        {
          std::lock_guard hold(mu);
          fails = fail_one && !failed;
          failed = failed || fails;
          by_thread[std::this_thread::get_id()].emplace_back(std::move(published), !fails);
        }
        if (fails) {
          errno = EIO;
          return -1;
        }
        return platform::FileSyncCalls::fsync(fd);
      }
    } flushes;
    flushes.dir = dir;
    flushes.fail_one = fail_one;
    const platform::ScopedFileSyncCalls scope(flushes);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::pair<std::thread::id, std::string>> written;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < kWriters; ++i) {
      threads.emplace_back([&] {
        auto r = write_otlp_spool_receipt(dir, "{}");
        std::lock_guard hold(mu);
        if (r) {
          written.emplace_back(std::this_thread::get_id(), r->substr(dir.size() + 1));
        } else {
          EXPECT_EQ(r.error().chained(), "cannot fsync OTLP spool directory: Input/output error");
          ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, fail_one ? 1u : 0u);
    EXPECT_EQ(written.size(), kWriters - failed);
    // Each receipt left was published before its own writer's flush, which
    // succeeded, began.
    for (const auto& [thread, name] : written) {
      const auto& own = flushes.by_thread[thread];
      ASSERT_EQ(own.size(), 1u) << name;
      EXPECT_TRUE(own.front().second && own.front().first.contains(name)) << name;
    }
    EXPECT_EQ(names_in(dir).size(), written.size());
  }
}

TEST(OtlpSpool, ReceiptJsonKeepsFieldOrder) {
  OtlpSpoolReceipt r;
  r.received_at = "2025-01-02T03:04:05.123+00:00";
  r.transport = "otlp_http_json";
  r.content_encoding = "gzip";
  r.source_payload_sha256 = std::string(64, 'a');
  Trace t;
  t.trace_id = "t";
  r.traces.push_back(t);
  r.span_parts.push_back({"t", {{"s1", R"({"span_id":"s1"})"}, {"s2", R"({"span_id":"s2"})"}}});
  const std::string head =
      "{\"schema_version\":\"kestrelfin-otlp-spool/v2\",\"received_at\":\"2025-01-02T03:04:"
      "05.123+00:00\",\"transport\":\"otlp_http_json\",\"content_encoding\":\"gzip\","
      "\"privacy\":\"local-redacted\",\"source_payload_sha256\":\"" +
      std::string(64, 'a') + "\",";
  // The parts alone, each written as it is: the traces are theirs.
  const std::string parts =
      R"("span_parts":[{"trace_id":"t","parts":[{"span_id":"s1"},{"span_id":"s2"}]}]})";
  EXPECT_EQ(write_otlp_spool_receipt_json(r), head + parts);
  // The first form holds the traces before them.
  r.schema_version = std::string(kOtlpSpoolSchemaV1);
  std::string v1_head = head;
  v1_head.replace(v1_head.find("/v2"), 3, "/v1");
  EXPECT_EQ(write_otlp_spool_receipt_json(r),
            v1_head +
                "\"traces\":[{\"trace_id\":\"t\",\"agent_name\":\"\",\"framework\":\"\","
                "\"steps\":[],\"total_tokens\":0,\"task_value_score\":1.0,\"metadata\":{}}]," +
                parts);
}

// A resource agent name that every part of a trace gives is written once for
// the trace, and each part reads back as it was written.
TEST(OtlpSpool, AResourceNameThatEveryPartGivesIsWrittenOnce) {
  auto part = [](std::string span_id, std::optional<std::string> name) {
    SpanPart p;
    p.span_id = std::move(span_id);
    p.parent_span_id = "root\"id";
    p.start_time = "1";
    p.resource_agent_name = std::move(name);
    p.scope = "s";
    return span_part_text(p);
  };
  const std::string name = "[redacted-id sha256=ab\"c]";
  const struct {
    const char* what;
    std::vector<SpanPartText> parts;
    std::size_t names_written;
    bool for_the_group;
  } cases[] = {
      {"shared", {part("a", name), part("b", name), part("c", name)}, 1, true},
      {"two names", {part("a", name), part("b", "other")}, 2, false},
      {"one without", {part("a", name), part("b", std::nullopt)}, 1, false},
      {"one part", {part("a", name)}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OtlpSpoolReceipt r;
    r.span_parts.push_back({"t", c.parts});
    const std::string text = write_otlp_spool_receipt_json(r);
    std::size_t written = 0;
    for (std::size_t at = text.find("resource_agent_name"); at != std::string::npos;
         at = text.find("resource_agent_name", at + 1)) {
      ++written;
    }
    EXPECT_EQ(written, c.names_written) << text;
    EXPECT_EQ(text.find(R"("trace_id":"t","resource_agent_name":)") != std::string::npos,
              c.for_the_group)
        << text;
    auto back = read_otlp_spool_receipt_json(text);
    ASSERT_TRUE(back) << back.error().chained();
    ASSERT_EQ(back->span_parts.size(), 1u);
    std::vector<std::string> expected, got;
    for (const auto& p : c.parts) expected.push_back(p.data);
    for (const auto& p : back->span_parts[0].parts) got.push_back(p.data);
    EXPECT_EQ(got, expected);
  }
}

// Each form needs its own member; another schema is not read.
TEST(OtlpSpool, ReceiptsOfAnotherFormOrWithoutTheirMemberDoNotRead) {
  const std::string head = R"({"schema_version":")";
  const struct {
    const char* name;
    std::string text;
    const char* cause;  // none: it reads
  } cases[] = {
      {"current form", head + R"(kestrelfin-otlp-spool/v2","span_parts":[]})", nullptr},
      {"first form", head + R"(kestrelfin-otlp-spool/v1","traces":[]})", nullptr},
      {"current form without parts", head + R"(kestrelfin-otlp-spool/v2","traces":[]})",
       "missing field `span_parts`"},
      {"first form without traces", head + R"(kestrelfin-otlp-spool/v1","span_parts":[]})",
       "missing field `traces`"},
      {"another schema", head + R"(kestrelfin-otlp-spool/v9","span_parts":[]})",
       "schema_version \"kestrelfin-otlp-spool/v9\" is not \"kestrelfin-otlp-spool/v2\" or "
       "\"kestrelfin-otlp-spool/v1\""},
  };
  for (const auto& c : cases) {
    auto read = read_otlp_spool_receipt_json(c.text);
    if (c.cause == nullptr) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().chained();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().chained(), std::string("unreadable OTLP spool receipt: ") + c.cause)
        << c.name;
  }
}

}  // namespace
}  // namespace kf::server
