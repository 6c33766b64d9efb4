#include "cli/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace kf::cli {
namespace {

struct WriteArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;

std::string archive_reason(archive* a) {
  const char* text = archive_error_string(a);
  if (text == nullptr) return "unknown zip archive error";
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

// The time_t whose local-time fields are the UTC DOS fields of `now`: the zip
// writer converts through local time, so this makes it store UTC.
std::time_t local_time_of_utc_fields(const DosTime& d) {
  std::tm fields{};
  fields.tm_year = d.year - 1900;
  fields.tm_mon = d.month - 1;
  fields.tm_mday = d.day;
  fields.tm_hour = d.hour;
  fields.tm_min = d.minute;
  fields.tm_sec = d.second;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// Appends each block the zip writer hands over to the string behind `client`.
la_ssize_t append_block(archive*, void* client, const void* block, std::size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(block), size);
  return static_cast<la_ssize_t>(size);
}

// The zip archive of `members`, built in memory so that the bundle reaches
// the disk through the one atomic write.
Result<std::string> zip_members(
    const std::array<std::pair<std::string_view, std::string_view>, 4>& members,
    std::time_t mtime) {
  std::string zip;
  WriteArchive a(archive_write_new());
  if (!a) return fail("could not create a zip archive writer");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression-level=6,zip:!zip64") != ARCHIVE_OK ||
      // Unblocked output: the archive ends with its end record, no padding.
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &zip, nullptr, append_block, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(archive_reason(a.get()));
  }
  for (const auto& [name, bytes] : members) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    if (!entry) return fail("could not create a zip archive entry");
    const std::string path(name);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry.get(), mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return fail(archive_reason(a.get()));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      const la_ssize_t n =
          archive_write_data(a.get(), bytes.data() + written, bytes.size() - written);
      if (n <= 0) return fail(archive_reason(a.get()));
      written += static_cast<std::size_t>(n);
    }
    if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return fail(archive_reason(a.get()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_reason(a.get()));
  return zip;
}

}  // namespace

std::string bundle_sums_text(std::string_view trace, std::string_view report,
                             std::string_view weights) {
  return fmt::format("{}  {}\n{}  {}\n{}  {}\n", sha256_hex(trace), kBundleTraceMember,
                     sha256_hex(report), kBundleReportMember, sha256_hex(weights),
                     kBundleWeightsMember);
}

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
  auto trace = platform::read_file(trace_path);
  if (trace && !text::is_valid_utf8(*trace)) trace = fail("stream did not contain valid UTF-8");
  if (!trace) {
    return fail(
        Error::with_cause("Cannot read trace for bundle: " + trace_path, std::move(trace.error())));
  }
  std::string report_text;
  report.write_json_pretty(report_text);
  std::string weights_text;
  weights.write_json_pretty(weights_text);
  const std::string sums = bundle_sums_text(*trace, report_text, weights_text);

  const std::time_t mtime = local_time_of_utc_fields(dos_time_utc(now));
  auto zip = zip_members({{{kBundleTraceMember, *trace},
                           {kBundleReportMember, report_text},
                           {kBundleWeightsMember, weights_text},
                           {kBundleSumsMember, sums}}},
                         mtime);
  if (!zip) return fail(std::move(zip.error()));
  if (auto st = platform::write_file_atomic(bundle_path, *zip); !st) {
    return fail(Error::with_cause("Cannot create bundle: " + bundle_path, std::move(st.error())));
  }
  return {};
}

Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path) {
  return write_evidence_bundle(trace_path, report, weights, bundle_path,
                               std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// A reader over the archive's file, positioned at its start. The central
// directory is read, so entries come in directory order.
Result<ReadArchive> open_reader(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::os_fail(errno);
  ReadArchive a(archive_read_new());
  if (!a) return fail("could not create a zip archive reader");
  if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_reason(a.get()));
  }
  return a;
}

}  // namespace

Result<BundleArchive> BundleArchive::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        Error::with_cause("Cannot open bundle: " + path, platform::os_fail(errno).error()));
  }
  BundleArchive bundle(fd);
  auto reader = open_reader(fd);
  if (reader) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_FAILED) reader = fail(archive_reason(reader->get()));
  }
  if (!reader) {
    return fail(Error::with_cause("file is not a valid zip bundle", std::move(reader.error())));
  }
  return bundle;
}

BundleArchive::BundleArchive(BundleArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

BundleArchive& BundleArchive::operator=(BundleArchive&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BundleArchive::~BundleArchive() {
  if (fd_ >= 0) ::close(fd_);
}

Error make_verifier_size_error(std::string_view name) {
  return Error(fmt::format("{} exceeds verifier size limit", name));
}

Result<std::string> read_bundle_member(const BundleArchive& bundle, std::string_view name,
                                       std::uint64_t limit) {
  const auto missing = [&](Error cause) {
    return fail(Error::with_cause(fmt::format("bundle is missing {}", name), std::move(cause)));
  };
  auto reader = open_reader(bundle.fd());
  if (!reader) return missing(std::move(reader.error()));
  archive* a = reader->get();

  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return missing(Error("no such member in the archive"));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return missing(Error(archive_reason(a)));
    const char* path = archive_entry_pathname(entry);
    if (path != nullptr && std::string_view(path) == name) break;
  }
  if (archive_entry_is_encrypted(entry) != 0) {
    return missing(Error("the member is encrypted"));
  }
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) {
    return fail(make_verifier_size_error(name));
  }

  // One byte past the limit tells an oversized member from one of exactly
  // the limit; nothing further is decompressed.
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  const std::uint64_t cap = limit + 1;
  while (out.size() < cap) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - out.size()));
    const la_ssize_t n = archive_read_data(a, chunk.data(), want);
    if (n < 0) return fail(archive_reason(a));
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return fail(make_verifier_size_error(name));
  return out;
}

}  // namespace kf::cli
