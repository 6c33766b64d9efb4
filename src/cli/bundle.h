// Evidence bundles: the zip file that `export --bundle` writes and `verify`
// reads. A bundle holds, in this order, trace.json (the trace file's bytes as
// read), report.json and weights.json (pretty JSON without a final line
// break) and SHA256SUMS (one "{sha256}  {name}\n" line for each of the other
// three). Every member is Deflate at level 6, mode 0644, with the same
// modification time: the UTC time of the write as a DOS time stamp.
//
// The reader takes any member that the zip library can decompress (Deflate,
// bzip2 and zstd among them), looked up by exact name. It refuses a member
// whose recorded size exceeds the caller's limit and never reads more than
// the limit plus one byte of one, so an understated size cannot make it read
// further.
// Thread-safety: one archive per thread; the functions share no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/report.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf::cli {

// The four members of a bundle, in their stored order.
inline constexpr std::string_view kBundleTraceMember = "trace.json";
inline constexpr std::string_view kBundleReportMember = "report.json";
inline constexpr std::string_view kBundleWeightsMember = "weights.json";
inline constexpr std::string_view kBundleSumsMember = "SHA256SUMS";

// The SHA256SUMS text of the three member texts.
std::string bundle_sums_text(std::string_view trace, std::string_view report,
                             std::string_view weights);

// The DOS date and time fields of `t` in UTC, or 1980-01-01 00:00:00 when the
// year lies outside 1980..2107. Seconds keep their value; the zip writer
// halves them.
struct DosTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  friend bool operator==(const DosTime&, const DosTime&) = default;
};
DosTime dos_time_utc(std::chrono::system_clock::time_point t);

// Writes the bundle of the trace file at `trace_path` (read again here, as
// UTF-8 text), `report` and `weights` to `bundle_path`, taking the member
// time from `now`. The archive is built in memory and written with
// platform::write_file_atomic (a flushed temporary sibling renamed over
// `bundle_path`, then the directory flushed), so a failed write leaves an
// existing bundle as it was. Fails with "Cannot read trace for bundle:
// {path}", "Cannot create bundle: {path}" over the write's reason, or the zip
// library's error for a failed member write.
Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path,
                             std::chrono::system_clock::time_point now);
Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path);

// An open bundle file, readable as a zip archive. Moving it keeps the file
// open; destroying it closes the file.
class BundleArchive {
 public:
  // Opens `path` ("Cannot open bundle: {path}" over the system's reason) and
  // checks that it is a zip archive ("file is not a valid zip bundle" over the
  // zip library's reason).
  static Result<BundleArchive> open(const std::string& path);

  BundleArchive(BundleArchive&& other) noexcept;
  BundleArchive& operator=(BundleArchive&& other) noexcept;
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;
  ~BundleArchive();

  int fd() const { return fd_; }

 private:
  explicit BundleArchive(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "{name} exceeds verifier size limit".
Error make_verifier_size_error(std::string_view name);

// The decompressed bytes of the member named exactly `name`. Fails with
// "bundle is missing {name}" (over the reason) when there is no such member
// or it cannot be opened (an encrypted one), with make_verifier_size_error
// when its recorded size or its data exceeds `limit`, and with the zip
// library's error when the data cannot be read (a checksum failure included).
Result<std::string> read_bundle_member(const BundleArchive& archive, std::string_view name,
                                       std::uint64_t limit);

}  // namespace kf::cli
