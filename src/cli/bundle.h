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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/report.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf::cli {

// The four members of a bundle, in their stored order.
inline constexpr std::string_view kBundleTraceMember = "trace.json";
inline constexpr std::string_view kBundleReportMember = "report.json";
inline constexpr std::string_view kBundleWeightsMember = "weights.json";
inline constexpr std::string_view kBundleSumsMember = "SHA256SUMS";

// The verifier's member limits, inclusive. Members other than the three are
// read with the report's limit.
inline constexpr std::uint64_t kSumsMemberLimit = 1048576;
inline constexpr std::uint64_t kReportMemberLimit = 52428800;
inline constexpr std::uint64_t kTraceMemberLimit = 52428800;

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
// {path}" over the read's reason, the atomic write's "Cannot write {path}"
// over its reason, or the zip library's error for a failed member write.
Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path,
                             std::chrono::system_clock::time_point now);
Status write_evidence_bundle(const std::string& trace_path, const TraceReport& report,
                             const Weights& weights, const std::string& bundle_path);

// An open bundle, readable as a zip archive: a file, or bytes in memory (the
// fuzz target). Moving it keeps the file open; destroying it closes the file.
class BundleArchive {
 public:
  // Opens `path` ("Cannot open bundle: {path}" over the system's reason) and
  // checks that it is a zip archive ("file is not a valid zip bundle" over the
  // zip library's reason).
  static Result<BundleArchive> open(const std::string& path);
  // The same check over `bytes`.
  static Result<BundleArchive> from_bytes(std::string bytes);

  BundleArchive(BundleArchive&& other) noexcept;
  BundleArchive& operator=(BundleArchive&& other) noexcept;
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;
  ~BundleArchive();

  // The file descriptor, or -1 for an archive in memory.
  int fd() const { return fd_; }
  // The bytes of an archive in memory.
  const std::string& bytes() const { return bytes_; }

 private:
  explicit BundleArchive(int fd) : fd_(fd) {}
  explicit BundleArchive(std::string bytes) : bytes_(std::move(bytes)) {}
  int fd_ = -1;
  std::string bytes_;
};

// The name of every member, in the archive's directory order. Fails with the
// zip library's reason.
Result<std::vector<std::string>> list_bundle_members(const BundleArchive& archive);

// The decompressed bytes of the member named exactly `name`. Fails with
// "bundle is missing {name}" (over the reason) when there is no such member
// or it cannot be opened (an encrypted one), with "{name} exceeds verifier
// size limit" when its recorded size or its data exceeds `limit`, and with the zip
// library's error when the data cannot be read (a checksum failure included).
Result<std::string> read_bundle_member(const BundleArchive& archive, std::string_view name,
                                       std::uint64_t limit);

}  // namespace kf::cli

namespace kf::cli {

// One thing found wrong with a bundle that makes it tampered.
struct BundleFault {
  enum class Kind {
    // Two or more members carry `name`: readers disagree on which one counts.
    repeated_name,
    // `name` holds "/", "\\" or "..": extracting it could leave the folder.
    unsafe_name,
    // The SHA256SUMS line of member `name` gives `expected`, the member's
    // bytes hash to `actual`; `expected` is "(missing)" when no line names
    // report.json.
    digest_mismatch,
    // SHA256SUMS has a line for `name`, which no member carries.
    listed_member_absent,
    // Line `line` (counted from 1) of SHA256SUMS is not "{digest}  {name}".
    malformed_sums_line,
  };
  Kind kind;
  std::string name;
  std::string expected;
  std::string actual;
  std::size_t line = 0;
};

// What verify takes from a bundle: the report and trace bytes, and the faults
// that make the bundle tampered (none for an intact one).
struct EvidenceBundle {
  std::string report;
  std::string trace;
  std::vector<BundleFault> faults;
};

// Reads and checks a bundle for verify, in this order, stopping at the first
// failure or at faults of the member names:
//   1. every member name: one repeated, or one holding "/", "\\" or "..",
//      is a fault (the members are then not read);
//   2. SHA256SUMS, report.json and trace.json by read_bundle_member with the
//      verifier's limits;
//   3. SHA256SUMS as UTF-8 ("SHA256SUMS is not valid UTF-8");
//   4. every line of SHA256SUMS (LF or CRLF; empty lines skipped): the
//      digest, two spaces, the member name. The digest must equal the
//      member's sha256_hex exactly (report.json, trace.json, or any other
//      member, read with the report's limit); a member it names that is not
//      there, a line of another form, and a list without a report.json line
//      are faults. All faults of this step are collected, in line order.
// Errors are those of read_bundle_member and step 3.
Result<EvidenceBundle> read_evidence_bundle(const BundleArchive& archive);

}  // namespace kf::cli
