// Evidence bundles: the writer's members, order, time stamps and atomic
// replacement; the reader's lookups and limits; and verify on bundles.
#include "cli/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/verify.h"
#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/provenance/digest.h"
#include "core/version.h"
#include "ingest/parse_trace.h"
#include "platform/files.h"
#include "semantic/bag_of_words.h"
#include "semantic/embedding_index.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A zip of `members` in order, Deflate, written with the zip library
// directly (so that a test can make bundles the writer never would).
void write_zip(const std::string& path, const Members& members) {
  // ASSERT_ macros need a function that returns void, so a failure here is reported through the
  // running test. It returns from this helper only, not from the test that called it.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // Names go to the library as given, with no check for repeats, separators or "..". The tests of
  // refused bundles depend on that.
  for (const auto& [name, bytes] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be set before the header is written, because archive_write_data takes no
    // more than the declared size. The check below wants the full count back.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, bytes.data(), bytes.size()),
              static_cast<la_ssize_t>(bytes.size()));
    archive_entry_free(e);
  }
  // Closing writes the central directory, so the file can be read as a zip only after this step.
  archive_write_close(a);
  archive_write_free(a);
}

// Builds the report that a bundle of `text` should carry: parse, score with bag of words, then
// attach a manifest. It dereferences the results after EXPECT checks, so `text` must be a trace
// that parses and can be analyzed.
TraceReport audit(const std::string& text) {
  auto trace = parse_trace(text, TraceFormat::Auto);
  EXPECT_TRUE(trace.has_value());
  AnalysisOptions options;
  auto report = analyze_trace_with_backend(*trace, SimilarityFn(BowSimilarity()), options);
  EXPECT_TRUE(report.has_value());
  // The digest is taken over the raw text, not the parsed trace, so even an added line break no
  // longer matches the manifest. The 5 is the step floor that VerifyBundleErrors later runs into
  // with a trace of 3 steps.
  report->manifest = *build_run_manifest(sha256_hex(text), kToolVersion, std::string(kBowBackend),
                                         options, 5, true, assess_trace_ingest_quality(*trace));
  return std::move(*report);
}

// Reads a little-endian 16-bit value, the byte order of zip headers: bytes 08 00 give 8. The casts
// to unsigned char keep a byte of 0x80 or more from being sign-extended into the high bits. `at +
// 1` must lie inside `bytes`.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Each test starts with a trace on disk at trace_path(), its report, and the exact texts expected
// for the bundle members. No bundle exists yet; a test makes its own with write_evidence_bundle or
// write_zip.
class Bundle : public ::testing::Test {
 protected:
  Bundle() : env_({"KESTRELFIN_VERIFY_KEY"}) {
    trace_ = test::read_test_data("analysis/small_trace.json");
    // EXPECT and not ASSERT, since a constructor cannot hold the return statement that ASSERT_
    // macros expand to.
    EXPECT_TRUE(platform::write_file_atomic(trace_path(), trace_).has_value());
    report_ = audit(trace_);
    // These texts must come from the same pretty writer as the bundle's members, because the tests
    // compare them byte for byte and take digests of them.
    report_.write_json_pretty(report_text_);
    builtin_weights().write_json_pretty(weights_text_);
  }
  std::string trace_path() const { return dir_.file("t.json"); }
  std::string bundle_path() const { return dir_.file("b.zip"); }

  // The members a correct bundle of the fixture holds.
  Members members() const {
    // The positions matter: tests edit members by index, with 0 the trace, 1 the report, 2 the
    // weights and 3 the digest list. The list covers the first three and has no line for itself,
    // so an edit to m[3] alone changes no listed digest.
    return {{"trace.json", trace_},
            {"report.json", report_text_},
            {"weights.json", weights_text_},
            {"SHA256SUMS", bundle_sums_text(trace_, report_text_, weights_text_)}};
  }

  // `outcome` holds an error when verify could not reach a verdict. Otherwise nullopt means the
  // bundle passed, 1 means tampering was found, and 2 is an error already reported as JSON.
  struct Outcome {
    CommandOutcome outcome;
    std::string out, err;
  };
  // Every call gets a fresh Console, so `out` and `err` hold the text of this one run even when a
  // test verifies several times.
  Outcome verify(const std::string& path, TextJson format = TextJson::Text) {
    Console console;
    auto outcome = run_verify(path, std::nullopt, format, console);
    return {std::move(outcome), console.captured_out(), console.captured_err()};
  }

  // Members are built in this order and destroyed in reverse: env_ covers the whole life of the
  // others, and dir_ exists before the constructor body writes the trace into it.
  test::ScopedEnv env_;
  test::TempDir dir_;
  std::string trace_, report_text_, weights_text_;
  TraceReport report_;
};

TEST_F(Bundle, WriterMembersOrderAndSettings) {
  // A large old file already stands at the target, so success below means that existing content
  // was replaced, not merely that a new file could be created.
  ASSERT_TRUE(platform::write_file_atomic(bundle_path(), std::string(100000, 'x')).has_value());
  // Month, day, hour and minute all differ, so swapped fields would show. The seconds are even
  // because DOS time counts in steps of two seconds.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                   std::chrono::minutes{6} + std::chrono::seconds{8};
  // A zone far from UTC: the stored time must still be the UTC one.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned. After this old_tz
  // serves only to tell whether TZ was set.
  const std::string saved_tz = old_tz ? old_tz : "";
  // India is 5 hours 30 minutes ahead of UTC, so a writer using local time would store 10:36:08 in
  // place of 05:06:08.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto st = write_evidence_bundle(trace_path(), report_, builtin_weights(), bundle_path(), now);
  // The zone is put back before the result is asserted, so a failed write cannot leave later tests
  // in the wrong zone. An unset TZ is not the same as an empty one, hence the two branches.
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(st.has_value()) << st.error().chained();

  // The existing file was replaced, and no temporary sibling is left.
  auto names = platform::list_dir(dir_.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"b.zip", "t.json"}));

  auto bytes = platform::read_file(bundle_path());
  ASSERT_TRUE(bytes.has_value());
  // The first local header: Deflate, 05:06:08 on 2026-03-04 in DOS form.
  ASSERT_EQ(bytes->substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(u16_at(*bytes, 8), 8);
  // Hours sit above minutes above two-second units: 10240 + 192 + 4 = 10436. The date word below
  // packs years since 1980, month and day in the same way: 23552 + 96 + 4 = 23652.
  EXPECT_EQ(u16_at(*bytes, 10), (5 << 11) | (6 << 5) | (8 / 2));
  EXPECT_EQ(u16_at(*bytes, 12), ((2026 - 1980) << 9) | (3 << 5) | 4);
  // The fixed part of a local header is 30 bytes long and the name follows it directly; 10 is the
  // length of "trace.json".
  EXPECT_EQ(bytes->substr(30, 10), "trace.json");
  // Local headers in the fixed order.
  const auto t = bytes->find("trace.json"), r = bytes->find("report.json"),
             w = bytes->find("weights.json"), s = bytes->find("SHA256SUMS");
  // A name that is not found gives npos, the largest value, so a missing trace, report or weights
  // also breaks this chain. The reads below require all four members.
  EXPECT_TRUE(t < r && r < w && w < s);

  auto archive = BundleArchive::open(bundle_path());
  ASSERT_TRUE(archive.has_value());
  // Reading back through the bundle reader checks content as well as layout: each member must
  // equal the fixture's text byte for byte. The limit is 1 MiB per member.
  for (const auto& [name, content] : members()) {
    auto got = read_bundle_member(*archive, name, 1 << 20);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, content) << name;
  }
}

// The DOS year is a 7-bit offset from 1980, so the range ends at 1980 + 127 = 2107. The cases sit
// on both sides of each end.
TEST_F(Bundle, DosTimeRange) {
  using namespace std::chrono;
  struct Case {
    sys_seconds at;
    // `{}` is a default DosTime, the result wanted for a time outside the range. The 59 in the
    // first case shows that odd seconds are still kept here and not yet halved.
    DosTime expected;
  } cases[] = {
      {sys_days{year{2026} / 12 / 15} + hours{23} + minutes{59} + seconds{59},
       {2026, 12, 15, 23, 59, 59}},
      {sys_days{year{1980} / 1 / 1}, {1980, 1, 1, 0, 0, 0}},
      {sys_days{year{1979} / 12 / 31} + hours{12}, {}},
      {sys_days{year{2107} / 12 / 31} + hours{1}, {2107, 12, 31, 1, 0, 0}},
      {sys_days{year{2108} / 1 / 1}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dos_time_utc(c.at), c.expected) << c.at.time_since_epoch().count();
  }
}

TEST_F(Bundle, WriterFailures) {
  // The text "old" is a marker: the refused write further down has the same target and must leave
  // it as it is.
  ASSERT_TRUE(platform::write_file_atomic(bundle_path(), "old").has_value());
  // The folder `no` does not exist. The message has to name the path the caller asked for, not
  // that of a temporary file.
  auto missing_dir =
      write_evidence_bundle(trace_path(), report_, builtin_weights(), dir_.file("no/b.zip"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().chained(),
            "Cannot create bundle: " + dir_.file("no/b.zip") + ": No such file or directory");

  // The byte 0xFF never occurs in UTF-8, so this trace is refused when it is read, before the
  // target is replaced.
  ASSERT_TRUE(platform::write_file_atomic(dir_.file("bad.json"), "\xff\xfe").has_value());
  auto bad =
      write_evidence_bundle(dir_.file("bad.json"), report_, builtin_weights(), bundle_path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chained(), "Cannot read trace for bundle: " + dir_.file("bad.json") +
                                       ": stream did not contain valid UTF-8");
  EXPECT_EQ(*platform::read_file(bundle_path()), "old");

  // An empty trace still has its line.
  ASSERT_TRUE(platform::write_file_atomic(dir_.file("empty.json"), "").has_value());
  // report_ belongs to another trace, and the writer packs it all the same. Comparing the trace
  // with the manifest is left to verify.
  ASSERT_TRUE(
      write_evidence_bundle(dir_.file("empty.json"), report_, builtin_weights(), bundle_path())
          .has_value());
  auto archive = BundleArchive::open(bundle_path());
  ASSERT_TRUE(archive.has_value());
  auto sums = read_bundle_member(*archive, "SHA256SUMS", 1 << 20);
  ASSERT_TRUE(sums.has_value());
  // Each line is the digest, two spaces, the name and a line break, and the trace comes first.
  // Here the digest is that of zero bytes.
  EXPECT_TRUE(sums->starts_with(sha256_hex("") + "  trace.json\n")) << *sums;
}

TEST_F(Bundle, ReaderLookupsAndLimits) {
  write_zip(bundle_path(), members());
  auto archive = BundleArchive::open(bundle_path());
  ASSERT_TRUE(archive.has_value());
  const std::string sums = members()[3].second;
  // Limits are inclusive.
  auto exact = read_bundle_member(*archive, "SHA256SUMS", sums.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, sums);
  // One byte less than the member's size must fail, which together with the exact read above pins
  // the boundary.
  auto over = read_bundle_member(*archive, "SHA256SUMS", sums.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().chained(), "SHA256SUMS exceeds verifier size limit");
  // Names are matched exactly.
  auto other_case = read_bundle_member(*archive, "sha256sums", 1 << 20);
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(other_case.error().chained(),
            "bundle is missing sha256sums: no such member in the archive");

  // A directory that understates a member's size: the read still stops one
  // byte past the limit.
  auto understated = BundleArchive::open(test::test_data_path("cli/bundle/understated.zip"));
  ASSERT_TRUE(understated.has_value());
  auto capped = read_bundle_member(*understated, "SHA256SUMS", 100);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().chained(), "SHA256SUMS exceeds verifier size limit");

  ASSERT_TRUE(platform::write_file_atomic(dir_.file("text.zip"), "not a zip at all").has_value());
  // The file can be opened but is no archive, so the message carries the zip library's reason. The
  // absent file below fails earlier, with the path and the system's reason.
  auto not_zip = BundleArchive::open(dir_.file("text.zip"));
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().chained(),
            "file is not a valid zip bundle: Unrecognized archive format");
  auto absent = BundleArchive::open(dir_.file("none.zip"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().chained(),
            "Cannot open bundle: " + dir_.file("none.zip") + ": No such file or directory");
}

TEST_F(Bundle, VerifyAcceptsWrittenAndForeignBundles) {
  ASSERT_TRUE(
      write_evidence_bundle(trace_path(), report_, builtin_weights(), bundle_path()).has_value());
  // A trace argument is ignored for a bundle.
  Console console;
  // never-read.json does not exist, so any attempt to open it would turn this run into a failure.
  auto outcome = run_verify(bundle_path(), dir_.file("never-read.json"), TextJson::Text, console);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_TRUE(console.captured_out().starts_with(
      "bundle integrity: OK (SHA256SUMS verified)\nsignature       : none"));

  // Members compressed with bzip2 and zstd by other tools.
  for (const char* name : {"cli/bundle/bzip2.zip", "cli/bundle/zstd.zip"}) {
    const Outcome r = verify(test::test_data_path(name), TextJson::Json);
    ASSERT_TRUE(r.outcome.has_value()) << name << ": " << r.outcome.error().chained();
    EXPECT_EQ(*r.outcome, std::nullopt) << name;
    // The trace has no path of its own on disk, so the JSON verdict names it "(bundle)".
    EXPECT_NE(r.out.find("\"trace_path\": \"(bundle)\""), std::string::npos) << name;
  }

  // CRLF line ends read like LF.
  Members crlf = members();
  std::string& sums = crlf[3].second;
  // The insert moves the line break to at + 1, so the search resumes at at + 2; from at + 1 it
  // would find the same break forever. For "a\nb", at is 1, the text becomes "a\r\nb" and the
  // search goes on from 3.
  for (std::size_t at = sums.find('\n'); at != std::string::npos; at = sums.find('\n', at + 2)) {
    sums.insert(at, "\r");
  }
  write_zip(bundle_path(), crlf);
  EXPECT_EQ(*verify(bundle_path()).outcome, std::nullopt);
}

TEST_F(Bundle, VerifyRefusesChangedBundles) {
  // The same digest in upper case has to count as a mismatch, because the comparison is by exact
  // text and not by value.
  std::string upper_digest = sha256_hex(report_text_);
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    // A plain function pointer suffices as these edits capture nothing and work from the members
    // they are given.
    void (*edit)(Members&);
    std::string expected;  // the digest the verdict names
  } cases[] = {
      {"changed report", [](Members& m) { m[1].second += " "; }, sha256_hex(report_text_)},
      {"upper-case digest",
       [](Members& m) {
         std::string& s = m[3].second;
         // The report's line is the second one, so it starts just after the first line break. Its
         // first 64 characters are the SHA-256 digest in hex.
         const auto line = s.find('\n') + 1;
         for (std::size_t i = line; i < line + 64; ++i)
           s[i] = static_cast<char>(std::toupper(s[i]));
       },
       upper_digest},
      {"no report line",
       [](Members& m) { m[3].second = sha256_hex(m[0].second) + "  trace.json\n"; }, "(missing)"},
  };
  for (auto& c : cases) {
    Members m = members();
    c.edit(m);
    write_zip(bundle_path(), m);
    // Taken after the edit, since the verdict's "actual" digest is that of the report now in the
    // bundle.
    const std::string report_digest = sha256_hex(m[1].second);
    Outcome r = verify(bundle_path());
    ASSERT_TRUE(r.outcome.has_value()) << c.name;
    EXPECT_EQ(*r.outcome, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err,
              "TAMPERED: report.json SHA256 does not match SHA256SUMS in bundle.\n"
              "  expected : " +
                  c.expected + "\n  actual   : " + report_digest + "\n")
        << c.name;

    // JSON swaps the streams: the verdict goes to standard output and standard error stays empty,
    // with the same exit code 1.
    r = verify(bundle_path(), TextJson::Json);
    EXPECT_EQ(*r.outcome, 1) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    auto v = json::from_json_text<JsonValue>(r.out);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ((*v)["bundle_integrity"], "mismatch") << c.name;
    EXPECT_EQ((*v)["status"], "tampered") << c.name;
    EXPECT_EQ((*v)["trace_path"], "(bundle)") << c.name;
    EXPECT_EQ((*v)["report_path"], bundle_path()) << c.name;
  }

  // A changed trace whose SHA256SUMS line was made to match is caught by the
  // manifest's digest.
  Members m = members();
  // One added line break is enough. With the list recomputed the bundle agrees with itself, but
  // the unchanged report still carries the digest of the original trace.
  m[0].second += "\n";
  m[3].second = bundle_sums_text(m[0].second, report_text_, weights_text_);
  write_zip(bundle_path(), m);
  Outcome r = verify(bundle_path());
  EXPECT_EQ(*r.outcome, 1);
  EXPECT_EQ(r.err,
            "TAMPERED: trace file hash does not match the manifest.\n"
            "  manifest : " +
                sha256_hex(trace_) + "\n  on disk  : " + sha256_hex(m[0].second) + "\n");
}

TEST_F(Bundle, VerifyChecksEveryMemberNameAndEverySumsLine) {
  // Besides being the true digest of weights.json, this serves as a well-formed but wrong digest
  // in lines for other names.
  const std::string weights_digest = sha256_hex(weights_text_);
  const std::string sums = members()[3].second;
  struct Case {
    const char* name;
    // std::function, because some edits capture the digest computed above.
    std::function<void(Members&)> edit;
    std::string err;   // the text verdict on standard error
    std::string json;  // the one mismatch of the JSON verdict
  } cases[] = {
      {"a second report.json, which unzip would extract",
       [&](Members& m) {
         m.push_back({"report.json", "{\"forged\": true}"});
       },
       "TAMPERED: bundle holds more than one member named report.json.\n",
       "bundle member report.json: more than one member of this name"},
      {"a member in a folder",
       [&](Members& m) {
         m.push_back({"docs/readme.txt", "x"});
       },
       "TAMPERED: bundle member name docs/readme.txt holds a path separator or \"..\".\n",
       "bundle member docs/readme.txt: name holds a path separator or \"..\""},
      {"a backslash, which the zip reader shows as a slash",
       [&](Members& m) { m[2].first = "..\\weights.json"; },
       "TAMPERED: bundle member name ../weights.json holds a path separator or \"..\".\n",
       "bundle member ../weights.json: name holds a path separator or \"..\""},
      {"a control character in a name",
       [&](Members& m) {
         // The ".." makes this name a fault; the line break tests how it is shown. The text
         // verdict escapes it so that a name cannot start a line of its own, while the JSON value
         // keeps the real character.
         m.push_back({"a\nb..", "x"});
       },
       "TAMPERED: bundle member name a\\nb.. holds a path separator or \"..\".\n",
       "bundle member a\nb..: name holds a path separator or \"..\""},
      {"weights.json differs from its line", [&](Members& m) { m[2].second = "{}"; },
       "TAMPERED: weights.json SHA256 does not match SHA256SUMS in bundle.\n  expected : " +
           weights_digest + "\n  actual   : " + sha256_hex("{}") + "\n",
       "weights.json SHA256: SHA256SUMS " + weights_digest + " != actual " + sha256_hex("{}")},
      {"a listed member that is not there",
       [&](Members& m) { m[3].second += weights_digest + "  notes.txt\n"; },
       "TAMPERED: SHA256SUMS lists notes.txt, which the bundle does not hold.\n",
       "SHA256SUMS lists notes.txt, which the bundle does not hold"},
      {"a line of another form",
       [&](Members& m) { m[3].second += "\n" + weights_digest + " weights.json\n"; },
       "TAMPERED: SHA256SUMS line 5 is not a digest and a member name.\n",
       "SHA256SUMS line 5 is not a digest and a member name"},
      {"a second report.json line that differs",
       [&](Members& m) { m[3].second += weights_digest + "  report.json\n"; },
       "TAMPERED: report.json SHA256 does not match SHA256SUMS in bundle.\n  expected : " +
           weights_digest + "\n  actual   : " + sha256_hex(report_text_) + "\n",
       "report.json SHA256: SHA256SUMS " + weights_digest + " != actual " +
           sha256_hex(report_text_)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Members m = members();
    c.edit(m);
    write_zip(bundle_path(), m);
    Outcome r = verify(bundle_path());
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().chained();
    EXPECT_EQ(*r.outcome, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);

    r = verify(bundle_path(), TextJson::Json);
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(*r.outcome, 1);
    auto v = json::from_json_text<JsonValue>(r.out);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["bundle_integrity"], "mismatch");
    // The whole array is compared, so exactly one mismatch may be listed. Renaming weights.json
    // also leaves its digest line without a member, yet only the name fault is reported.
    EXPECT_EQ((*v)["mismatches"], JsonValue::array({c.json}));
  }
  // Blank lines are no lines: the intact list with one between its lines.
  Members m = members();
  m[3].second.insert(m[3].second.find('\n') + 1, "\n");
  write_zip(bundle_path(), m);
  EXPECT_EQ(*verify(bundle_path()).outcome, std::nullopt);
}

TEST_F(Bundle, MemoryArchiveReadsAsTheFileDoes) {
  write_zip(bundle_path(), members());
  auto bytes = platform::read_file(bundle_path());
  ASSERT_TRUE(bytes.has_value());
  auto archive = BundleArchive::from_bytes(*bytes);
  ASSERT_TRUE(archive.has_value());
  // The names come back in stored order, not sorted.
  EXPECT_EQ(list_bundle_members(*archive),
            (std::vector<std::string>{"trace.json", "report.json", "weights.json", "SHA256SUMS"}));
  auto bundle = read_evidence_bundle(*archive);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().chained();
  EXPECT_TRUE(bundle->faults.empty());
  EXPECT_EQ(bundle->report, report_text_);
  EXPECT_EQ(bundle->trace, trace_);
  auto not_zip = BundleArchive::from_bytes("not a zip");
  ASSERT_FALSE(not_zip.has_value());
  // message() is the outermost text alone; chained() would add the cause after it.
  EXPECT_EQ(not_zip.error().message(), "file is not a valid zip bundle");
}

TEST_F(Bundle, VerifyBundleErrors) {
  Members m = members();
  m.erase(m.begin());  // no trace.json
  write_zip(bundle_path(), m);
  // The digest list still names trace.json, but a missing required member is an error and not a
  // TAMPERED verdict.
  Outcome r = verify(bundle_path());
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().chained(),
            "bundle is missing trace.json: no such member in the archive");
  EXPECT_EQ(r.out, "");

  m = members();
  // Blank lines pad the list to the limit.
  m[3].second += std::string(kSumsMemberLimit + 1 - m[3].second.size(), '\n');
  // The padding brings the list to one byte over the limit: a list of n bytes gets limit + 1 - n
  // line breaks. As blank lines are ignored, size is the only thing wrong with it.
  write_zip(bundle_path(), m);
  r = verify(bundle_path());
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().chained(), "SHA256SUMS exceeds verifier size limit");
  // Exactly the limit is accepted.
  m[3].second.pop_back();
  write_zip(bundle_path(), m);
  EXPECT_EQ(*verify(bundle_path()).outcome, std::nullopt);

  m = members();
  m[3].second = "\xff";
  write_zip(bundle_path(), m);
  r = verify(bundle_path());
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().chained(), "SHA256SUMS is not valid UTF-8");

  // A bundle of a 3-step trace: the manifest floor of 5 stops the re-score.
  auto full = parse_trace(trace_, TraceFormat::Auto);
  ASSERT_TRUE(full.has_value());
  Trace three = *full;
  // Shrinking keeps the first three steps, so the result is still a valid trace, only shorter than
  // the floor.
  three.steps.resize(3);
  std::string short_text;
  three.write_json_pretty(short_text);
  ASSERT_TRUE(platform::write_file_atomic(trace_path(), short_text).has_value());
  // The report is made anew from the short text, so digests and manifest agree and verify gets as
  // far as the step floor. The fixture's report_ would stop it earlier, at the trace hash.
  ASSERT_TRUE(
      write_evidence_bundle(trace_path(), audit(short_text), builtin_weights(), bundle_path())
          .has_value());
  r = verify(bundle_path());
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().chained(),
            "trace has 3 steps but the manifest floor is 5 \u2014 nothing to re-score");
  r = verify(bundle_path(), TextJson::Json);
  // In JSON form the same failure is a printed result with exit code 2, where the text form above
  // returned an error.
  EXPECT_EQ(*r.outcome, 2);
  EXPECT_NE(r.out.find("\"status\": \"error\""), std::string::npos);
}

}  // namespace
}  // namespace kf::cli
