/*
 * Writes and reads evidence bundles: zip archives holding a trace, its report, the weights and a
 * SHA256SUMS list. Writing builds the members and the whole zip in memory, then hands the result
 * to a single file write. Reading goes through BundleArchive, which owns a descriptor or a byte
 * string; each listing or member lookup opens a fresh libarchive reader from the start of it.
 * read_evidence_bundle checks the member names first, then compares the listed digests with the
 * contents, returning discrepancies as faults and unreadable input as errors. libarchive calls go
 * through a table of function pointers that load_libarchive must have filled.
 */
#include "cli/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "pipeline/audit_options.h"
#include "pipeline/output.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/shared_library.h"

namespace kf::cli {
namespace {

// libarchive's entry points, looked up when the first bundle is written or
// read. Linked in, libarchive and the compression and XML libraries it pulls
// in would be loaded and relocated at every start, while only the bundle
// commands use it.
#define KF_LIBARCHIVE_ENTRY_POINTS(X)         \
  X(archive_entry_free)                       \
  X(archive_entry_is_encrypted)               \
  X(archive_entry_new)                        \
  X(archive_entry_pathname)                   \
  X(archive_entry_set_filetype)               \
  X(archive_entry_set_mtime)                  \
  X(archive_entry_set_pathname)               \
  X(archive_entry_set_perm)                   \
  X(archive_entry_set_size)                   \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_error_string)                     \
  X(archive_read_data)                        \
  X(archive_read_free)                        \
  X(archive_read_new)                         \
  X(archive_read_next_header)                 \
  X(archive_read_open_fd)                     \
  X(archive_read_open_memory)                 \
  X(archive_read_support_format_zip_seekable) \
  X(archive_write_close)                      \
  X(archive_write_data)                       \
  X(archive_write_finish_entry)               \
  X(archive_write_free)                       \
  X(archive_write_header)                     \
  X(archive_write_new)                        \
  X(archive_write_open2)                      \
  X(archive_write_set_bytes_per_block)        \
  X(archive_write_set_format_zip)             \
  X(archive_write_set_options)                \
  X(archive_write_zip_set_compression_deflate)

// One pointer for each name in the list above, typed by decltype from libarchive's own header, so
// a call with wrong arguments does not compile. A further libarchive function needs only a new
// line in that list to be declared and bound.
struct LibArchive {
#define KF_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  KF_LIBARCHIVE_ENTRY_POINTS(KF_LIBARCHIVE_MEMBER)
#undef KF_LIBARCHIVE_MEMBER
};

// The pointers are null until load_libarchive succeeds, so no function may use lib() before that
// check.
LibArchive libarchive_entry_points;

// Loads libarchive once for the process. Fails with "cannot load
// libarchive: {reason}" when the library or one of its entry points is
// missing.
Status load_libarchive() {
  // A function-local static is initialised once even when threads race for it. The outcome is kept
  // either way: after a failure, later calls return the same error without trying again.
  static const Status loaded = []() -> Status {
    platform::SharedLibrary handle("libarchive.so.13");
    LibArchive la;
#define KF_LIBARCHIVE_BIND(name) handle.bind(la.name, #name);
    KF_LIBARCHIVE_ENTRY_POINTS(KF_LIBARCHIVE_BIND)
#undef KF_LIBARCHIVE_BIND
    if (!handle.complete()) return fail("cannot load libarchive: " + handle.error());
    // Binding went into a local table, copied only once it is complete, so the shared table never
    // holds a partly filled set.
    libarchive_entry_points = la;
    return {};
  }();
  return loaded;
}

// The loaded entry points (load_libarchive succeeded).
const LibArchive& lib() { return libarchive_entry_points; }

// The deleters call through the loaded table as well. That holds because the owners below are
// filled only after loading succeeded, and unique_ptr skips the deleter for a null pointer.
struct WriteArchiveDeleter {
  void operator()(archive* a) const { lib().archive_write_free(a); }
};
struct ReadArchiveDeleter {
  void operator()(archive* a) const { lib().archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { lib().archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;

// The text belongs to the archive object, so it is copied here before the caller's return frees
// the archive. Trailing spaces and line feeds are dropped so the reason fits inside a longer
// message.
std::string archive_reason(archive* a) {
  const char* text = lib().archive_error_string(a);
  if (text == nullptr) return "unknown zip archive error";
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

// The time_t whose local-time fields are the UTC DOS fields of `now`: the zip
// writer converts through local time, so this makes it store UTC.
std::time_t local_time_of_utc_fields(const DosTime& d) {
  // In a zone two hours ahead of UTC, a `now` of 12:00 UTC yields the time_t of 12:00 local time,
  // which is really 10:00 UTC. The writer converts it back to local fields and stores 12:00. The
  // offsets below undo struct tm's counting of years from 1900 and months from 0.
  std::tm fields{};
  fields.tm_year = d.year - 1900;
  fields.tm_mon = d.month - 1;
  fields.tm_mday = d.day;
  fields.tm_hour = d.hour;
  fields.tm_min = d.minute;
  fields.tm_sec = d.second;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // could put the stored hour off by one in summer.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// Appends each block the zip writer hands over to the string behind `client`.
la_ssize_t append_block(archive*, void* client, const void* block, std::size_t size) {
  // Returning the full size tells libarchive that the whole block was taken.
  static_cast<std::string*>(client)->append(static_cast<const char*>(block), size);
  return static_cast<la_ssize_t>(size);
}

// The zip archive of `members`, built in memory so that the bundle reaches
// the disk through the one atomic write.
Result<std::string> zip_members(
    const std::array<std::pair<std::string_view, std::string_view>, 4>& members,
    std::time_t mtime) {
  if (auto loaded = load_libarchive(); !loaded) return fail(std::move(loaded.error()));
  // Declared before the writer so that it is destroyed after it: on an early return, freeing an
  // unclosed writer may still flush blocks through append_block into this string.
  std::string zip;
  WriteArchive a(lib().archive_write_new());
  if (!a) return fail("could not create a zip archive writer");
  // The order matters: the format comes first because the compression and the "zip:" options apply
  // to it, and all settings must be made before the archive is opened. The first failing call
  // stops the chain, so its error text is the one reported.
  if (lib().archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      lib().archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      lib().archive_write_set_options(a.get(), "zip:compression-level=6,zip:!zip64") !=
          ARCHIVE_OK ||
      // Unblocked output: the archive ends with its end record, no padding.
      lib().archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      lib().archive_write_open2(a.get(), &zip, nullptr, append_block, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return fail(archive_reason(a.get()));
  }
  for (const auto& [name, bytes] : members) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(lib().archive_entry_new());
    if (!entry) return fail("could not create a zip archive entry");
    // A string_view need not end in a NUL, which the C interface needs, hence the copy.
    const std::string path(name);
    lib().archive_entry_set_pathname(entry.get(), path.c_str());
    lib().archive_entry_set_filetype(entry.get(), AE_IFREG);
    lib().archive_entry_set_perm(entry.get(), 0644);
    lib().archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    lib().archive_entry_set_mtime(entry.get(), mtime, 0);
    if (lib().archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return fail(archive_reason(a.get()));
    }
    // The writer may take fewer bytes than offered, so the loop continues from where it stopped. A
    // result of 0 counts as a failure too, since retrying without progress could loop forever. An
    // empty member skips the loop.
    std::size_t written = 0;
    while (written < bytes.size()) {
      const la_ssize_t n =
          lib().archive_write_data(a.get(), bytes.data() + written, bytes.size() - written);
      if (n <= 0) return fail(archive_reason(a.get()));
      written += static_cast<std::size_t>(n);
    }
    if (lib().archive_write_finish_entry(a.get()) != ARCHIVE_OK)
      return fail(archive_reason(a.get()));
  }
  // Closing writes the central directory and the end record into `zip`, so the string is a
  // complete archive only after this succeeds.
  if (lib().archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_reason(a.get()));
  return zip;
}

}  // namespace

// The digest, two spaces and the name form the layout that sums_lines splits again; a change to
// the separator has to be made in both places.
std::string bundle_sums_text(std::string_view trace, std::string_view report,
                             std::string_view weights) {
  return fmt::format("{}  {}\n{}  {}\n{}  {}\n", sha256_hex(trace), kBundleTraceMember,
                     sha256_hex(report), kBundleReportMember, sha256_hex(weights),
                     kBundleWeightsMember);
}

// A DOS date stores the year as a 7-bit offset from 1980, hence the range up to 1980 + 127 = 2107.
// A time outside it, or one that gmtime_r cannot convert, yields a default DosTime.
DosTime dos_time_utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  if (gmtime_r(&secs, &utc) == nullptr) return {};
  const int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  return DosTime{year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
}

Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path,
                             std::chrono::system_clock::time_point now) {
  // The trace is taken from disk as text rather than written out again from a parsed form, so the
  // bundle carries the file's own content.
  auto trace = platform::read_utf8_file(trace_path);
  if (!trace) {
    return fail(
        Error::with_cause("Cannot read trace for bundle: " + trace_path, std::move(trace.error())));
  }
  std::string report_text;
  report.write_json_pretty(report_text);
  std::string weights_text;
  weights.write_json_pretty(weights_text);
  // The digests are computed from the same strings that are zipped below, so list and members
  // agree. The list does not contain a digest of itself.
  const std::string sums = bundle_sums_text(*trace, report_text, weights_text);

  const std::time_t mtime = local_time_of_utc_fields(dos_time_utc(now));
  auto zip = zip_members({{{kBundleTraceMember, *trace},
                           {kBundleReportMember, report_text},
                           {kBundleWeightsMember, weights_text},
                           {kBundleSumsMember, sums}}},
                         mtime);
  if (!zip) return fail(std::move(zip.error()));
  // The destination is touched only here, after the whole archive has been built; a failure
  // further up leaves an existing file at that path as it was.
  return write_output_file_as("Cannot create bundle: ", bundle_path, *zip);
}

Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path) {
  return write_evidence_bundle(trace_path, report, weights, bundle_path,
                               std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// A reader over the archive, positioned at its start. The central directory
// is read, so entries come in directory order.
Result<ReadArchive> open_reader(const BundleArchive& bundle) {
  // Readers share the bundle's descriptor and so its file offset, which an earlier reader has
  // moved. A negative descriptor means the archive is held in memory and needs no rewinding.
  if (bundle.fd() >= 0 && ::lseek(bundle.fd(), 0, SEEK_SET) != 0) {
    return platform::os_fail(errno);
  }
  if (auto loaded = load_libarchive(); !loaded) return fail(std::move(loaded.error()));
  ReadArchive a(lib().archive_read_new());
  if (!a) return fail("could not create a zip archive reader");
  if (lib().archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK) {
    return fail(archive_reason(a.get()));
  }
  // libarchive borrows the descriptor or the bytes and neither copies nor closes them, so the
  // bundle must outlive the returned reader.
  const int rc = bundle.fd() >= 0 ? lib().archive_read_open_fd(a.get(), bundle.fd(), 64 * 1024)
                                  : lib().archive_read_open_memory(a.get(), bundle.bytes().data(),
                                                                   bundle.bytes().size());
  if (rc != ARCHIVE_OK) return fail(archive_reason(a.get()));
  return a;
}

// Whether the first header of the archive can be read: the check that makes
// a file a zip bundle.
Status check_first_header(const BundleArchive& bundle) {
  auto reader = open_reader(bundle);
  if (!reader) return fail(std::move(reader.error()));
  archive_entry* entry = nullptr;
  const int rc = lib().archive_read_next_header(reader->get(), &entry);
  // Only hard failures reject the file. A warning passes, and so does the end of the archive: a
  // zip without members opens here, and its absent members come to light when they are looked up.
  if (rc == ARCHIVE_FATAL || rc == ARCHIVE_FAILED) return fail(archive_reason(reader->get()));
  return {};
}

}  // namespace

Result<BundleArchive> BundleArchive::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::with_cause("Cannot open bundle: " + path, platform::os_fail(errno).error()));
  }
  // From here the object owns the descriptor, so the failure return below closes it through the
  // destructor.
  BundleArchive bundle(fd);
  if (auto st = check_first_header(bundle); !st) {
    return fail(Error::with_cause("file is not a valid zip bundle", std::move(st.error())));
  }
  return bundle;
}

Result<BundleArchive> BundleArchive::from_bytes(std::string bytes) {
  BundleArchive bundle(std::move(bytes));
  if (auto st = check_first_header(bundle); !st) {
    return fail(Error::with_cause("file is not a valid zip bundle", std::move(st.error())));
  }
  return bundle;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
BundleArchive::BundleArchive(BundleArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::move(other.bytes_)) {}

BundleArchive& BundleArchive::operator=(BundleArchive&& other) noexcept {
  // Without this check, a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

BundleArchive::~BundleArchive() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// "{name} exceeds verifier size limit".
Error make_verifier_size_error(std::string_view name) {
  return Error(fmt::format("{} exceeds verifier size limit", name));
}

}  // namespace

Result<std::string> read_bundle_member(const BundleArchive& bundle, std::string_view name,
                                       std::uint64_t limit) {
  // Wraps failures to open the archive or find a usable member. Once the member has been found and
  // accepted, size and read errors are returned without this prefix.
  const auto missing = [&](Error cause) {
    return fail(Error::with_cause(fmt::format("bundle is missing {}", name), std::move(cause)));
  };
  auto reader = open_reader(bundle);
  if (!reader) return missing(std::move(reader.error()));
  archive* a = reader->get();

  archive_entry* entry = nullptr;
  // Headers are scanned in order and the first exact name match wins, so a repeated name would
  // hide the later copies; read_evidence_bundle rules out repeats before it reads by name.
  for (;;) {
    const int rc = lib().archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return missing(Error("no such member in the archive"));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return missing(Error(archive_reason(a)));
    const char* path = lib().archive_entry_pathname(entry);
    if (path != nullptr && std::string_view(path) == name) break;
  }
  if (lib().archive_entry_is_encrypted(entry) != 0) {
    return missing(Error("the member is encrypted"));
  }
  // Refuses early when the header already declares too much. The header may carry no size or a
  // wrong one, so the loop below counts the real bytes as well.
  if (lib().archive_entry_size_is_set(entry) != 0 && lib().archive_entry_size(entry) >= 0 &&
      static_cast<std::uint64_t>(lib().archive_entry_size(entry)) > limit) {
    return fail(make_verifier_size_error(name));
  }

  // One byte past the limit tells an oversized member from one of exactly
  // the limit; nothing further is decompressed.
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  // The limit must be below the 64-bit maximum, or adding 1 would wrap to 0 and the loop would
  // read nothing.
  const std::uint64_t cap = limit + 1;
  while (out.size() < cap) {
    // The last request shrinks to what is left of the cap. With a limit of 100,000 the cap is
    // 100,001, so after a full chunk of 65,536 bytes at most 34,465 more are asked for.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - out.size()));
    const la_ssize_t n = lib().archive_read_data(a, chunk.data(), want);
    if (n < 0) return fail(archive_reason(a));
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return fail(make_verifier_size_error(name));
  return out;
}

Result<std::vector<std::string>> list_bundle_members(const BundleArchive& bundle) {
  auto reader = open_reader(bundle);
  if (!reader) return fail(std::move(reader.error()));
  archive* a = reader->get();
  std::vector<std::string> names;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = lib().archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return names;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_reason(a));
    const char* path = lib().archive_entry_pathname(entry);
    // A name that libarchive cannot supply is kept as an empty string, so the list still has one
    // entry for each header read.
    names.emplace_back(path != nullptr ? path : "");
  }
}

namespace {

// A member name that a plain extraction keeps inside its folder.
bool is_plain_member_name(std::string_view name) {
  // The test for ".." looks at the whole name, not at path components, so a harmless-looking
  // "a..b" is refused too.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Faults of the member names, in directory order: each repeated name once,
// and each unsafe one.
std::vector<BundleFault> member_name_faults(std::vector<std::string> names) {
  // `names` is taken by value because the loop moves strings out of it; the caller still needs its
  // own list to look up the members named in SHA256SUMS.
  std::vector<BundleFault> faults;
  std::vector<std::string> seen;
  for (std::string& name : names) {
    // This test comes first, so an unsafe name is reported at each occurrence and never enters
    // `seen`.
    if (!is_plain_member_name(name)) {
      faults.push_back({BundleFault::Kind::unsafe_name, name, {}, {}, 0});
      continue;
    }
    // For the names a, a, a the second adds a fault and the third finds it already reported,
    // giving one fault in total.
    const bool repeated = std::ranges::find(seen, name) != seen.end();
    const bool reported = std::ranges::any_of(faults, [&](const BundleFault& f) {
      return f.kind == BundleFault::Kind::repeated_name && f.name == name;
    });
    if (repeated && !reported)
      faults.push_back({BundleFault::Kind::repeated_name, name, {}, {}, 0});
    seen.push_back(std::move(name));
  }
  return faults;
}

// The views point into the text given to sums_lines, so that text must outlive these lines.
struct SumsLine {
  std::size_t number = 0;  // from 1
  std::string_view digest;
  std::string_view name;
  bool well_formed = false;
};

// The non-empty lines of SHA256SUMS. A line is "{digest}  {name}": the digest
// is the text before the first two spaces with white space trimmed, the name
// all that follows them; either being empty makes the line malformed.
std::vector<SumsLine> sums_lines(std::string_view sums) {
  std::vector<SumsLine> out;
  std::size_t start = 0, number = 0;
  while (start < sums.size()) {
    const auto lf = sums.find('\n', start);
    std::string_view line =
        lf == std::string_view::npos ? sums.substr(start) : sums.substr(start, lf - start);
    start = lf == std::string_view::npos ? sums.size() : lf + 1;
    ++number;
    // A carriage return is removed only as part of a line ending; on a last line without a line
    // feed it stays in the name.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    SumsLine parsed;
    parsed.number = number;
    // Only the first pair of spaces separates. With three spaces the third becomes the start of
    // the name, and a line beginning with two spaces has an empty digest and is malformed.
    if (const auto gap = line.find("  "); gap != std::string_view::npos) {
      parsed.digest = text::trim_white_space(line.substr(0, gap));
      parsed.name = line.substr(gap + 2);
      parsed.well_formed = !parsed.digest.empty() && !parsed.name.empty();
    }
    out.push_back(parsed);
  }
  return out;
}

}  // namespace

Result<EvidenceBundle> read_evidence_bundle(const BundleArchive& archive) {
  auto names = list_bundle_members(archive);
  if (!names) {
    return fail(Error::with_cause(fmt::format("bundle is missing {}", kBundleSumsMember),
                                  std::move(names.error())));
  }
  EvidenceBundle out;
  out.faults = member_name_faults(*names);
  // Stops before any member is read, because lookup by name is ambiguous while names repeat. The
  // caller then gets the faults without the report or the trace.
  if (!out.faults.empty()) return out;

  // These three members are required: if one is absent or over its limit, the result is an error,
  // not a fault. The weights are read only if the list names them.
  auto sums = read_bundle_member(archive, kBundleSumsMember, kSumsMemberLimit);
  if (!sums) return fail(std::move(sums.error()));
  auto report = read_bundle_member(archive, kBundleReportMember, kReportMemberLimit);
  if (!report) return fail(std::move(report.error()));
  auto trace = read_bundle_member(archive, kBundleTraceMember, kTraceMemberLimit);
  if (!trace) return fail(std::move(trace.error()));
  if (!text::is_valid_utf8(*sums)) return fail("SHA256SUMS is not valid UTF-8");
  out.report = std::move(*report);
  out.trace = std::move(*trace);

  // Computed ahead of the loop because it is needed even when no line names the report.
  const std::string report_digest = sha256_hex(out.report);
  bool report_listed = false;
  for (const SumsLine& line : sums_lines(*sums)) {
    if (!line.well_formed) {
      out.faults.push_back({BundleFault::Kind::malformed_sums_line, {}, {}, {}, line.number});
      continue;
    }
    std::string actual;
    if (line.name == kBundleReportMember) {
      report_listed = true;
      actual = report_digest;
    } else if (line.name == kBundleTraceMember) {
      actual = sha256_hex(out.trace);
    } else if (std::ranges::find(*names, line.name) == names->end()) {
      // A listed name without a member is recorded as a fault here; passing it on to
      // read_bundle_member would end the whole check with an error.
      out.faults.push_back(
          {BundleFault::Kind::listed_member_absent, std::string(line.name), {}, {}, line.number});
      continue;
    } else {
      // Other listed members, such as the weights, have no limit of their own and share the
      // report's.
      auto bytes = read_bundle_member(archive, line.name, kReportMemberLimit);
      if (!bytes) return fail(std::move(bytes.error()));
      actual = sha256_hex(*bytes);
    }
    // The digests are compared as plain text, so letter case counts. A mismatch is recorded with
    // both values and the loop goes on, so one pass gathers the faults of the whole list.
    if (line.digest != actual) {
      out.faults.push_back({BundleFault::Kind::digest_mismatch, std::string(line.name),
                            std::string(line.digest), std::move(actual), line.number});
    }
  }
  if (!report_listed) {
    // A list without a report.json line proves nothing about the report.
    out.faults.push_back({BundleFault::Kind::digest_mismatch, std::string(kBundleReportMember),
                          "(missing)", report_digest, 0});
  }
  return out;
}

}  // namespace kf::cli
