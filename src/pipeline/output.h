// Pretty JSON text of command results, for standard output or a file: two-space
// indentation, records in their declared key order, generic values with their
// object keys in ascending byte order, non-finite numbers as null, no final
// line break (callers add one). The writers cannot fail: every value of these
// types has a JSON text. The command line prints them (cli/output.h); the
// artifact writers and the agent hosts write them to files.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/fix.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "core/provenance/digest.h"
#include "core/trice/policy.h"
#include "platform/error.h"

namespace kf {

// A list of generic values ("[]" when empty): list rows, import summaries.
std::string write_json_values_pretty(const std::vector<JsonValue>& values);
// A list of fixes: the fixes artifacts.
std::string write_fixes_pretty(const std::vector<Fix>& fixes);
// One generic value: bench, compare, replay and summary objects.
std::string write_json_value_pretty(const JsonValue& value);
// A converted trace.
std::string write_trace_pretty(const Trace& trace);
// An audit report.
std::string write_report_pretty(const TraceReport& report);
// A context policy: what optimize prints and writes as its policy file.
std::string write_policy_pretty(const TricePolicy& policy);

// Writes exactly `bytes` to `path` through the atomic write (a temporary
// sibling renamed over the target); callers add a final line feed where their
// file has one. Fails as the atomic write does: "Cannot write {path}" over
// the system's reason text.
Status write_output_file(const std::string& path, std::string_view bytes);
// write_output_file whose failure reads "{context}{path}" over the system's
// reason, for a command whose message says what the file was for ("Cannot
// create bundle: b.zip: No such file or directory"): the path appears once.
Status write_output_file_as(std::string_view context, const std::string& path,
                            std::string_view bytes);

// Writes write_trace_pretty(trace) to `path` as write_output_file does, but
// in pieces as the text is produced, so that it is never held whole; each
// piece also goes into `digest` when one is given. Fails as write_output_file.
Status write_trace_file_pretty(const std::string& path, const Trace& trace,
                               Sha256Stream* digest = nullptr);

// A native trace copied from its text to a trace file one step at a time, so
// that neither the trace nor its pretty text is ever held whole: the file
// gets the bytes write_trace_file_pretty writes for the trace
// parse_native_trace reads from the same text.
// Thread-safety: one object per thread.
class NativeTraceCopy {
 public:
  // Reads everything of `text` but the steps, which are only checked to be
  // well-formed JSON; none when that fails or the trace id is empty
  // (parse_native_trace then tells why). `text` must outlive the copy.
  static std::optional<NativeTraceCopy> open(std::string_view text);

  NativeTraceCopy(NativeTraceCopy&&) noexcept;
  NativeTraceCopy& operator=(NativeTraceCopy&&) noexcept;
  ~NativeTraceCopy();

  // The trace id the file gets; a caller may rename the trace before
  // writing it.
  std::string& trace_id();

  // Whether parse_native_trace takes the text: every step reads, there is
  // at least one and the step ids pass its check. Reads the steps and keeps
  // none of them.
  bool readable() const;

  // Writes the trace to `path` through the atomic write, each piece also
  // into `digest` when one is given. False, with the target left as it was,
  // when readable() is false or the write fails.
  bool write_pretty(const std::string& path, Sha256Stream* digest = nullptr) const;

  // After readable() or a write: the number of steps and the token total
  // total_tokens gives for the trace.
  std::size_t step_count() const;
  std::uint32_t total_tokens() const;

 private:
  struct State;
  explicit NativeTraceCopy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kf
