// Fuzz target of the host transcript readers. Built once per reader:
// KF_FUZZ_FORMAT names the TraceFormat (Codex or Gemini). Any text either
// fails with one of the reader's messages or gives a trace whose steps are
// numbered from 1, whose texts respect the cuts, whose distributed tokens add
// up to the total, and whose JSON form reads back; the record reader reads
// the same records streamed as at once; and JSON lines, which the readers
// read without value trees for some members, give what the same records as
// one JSON array (read as value trees) give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_document.h"
#include "core/model/trace.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"
#include "ingest/parse_trace.h"

#ifndef KF_FUZZ_FORMAT
#define KF_FUZZ_FORMAT Codex
#endif

namespace {

bool known_failure(const std::string& message) {
  for (const std::string_view m : {"transcript is empty", "transcript JSON array is invalid",
                                   "transcript contains no valid JSON records",
                                   "Codex transcript produced no auditable response items",
                                   "Gemini CLI transcript produced no auditable messages"}) {
    if (message == m) return true;
  }
  return false;
}

// At most `max` characters, or the cut prefix and its marker.
bool within_cut(const std::string& text, std::size_t max) {
  const std::size_t n = kf::text::count_scalars(text);
  if (n <= max) return true;
  return text.find("...[+", kf::text::cut_scalars(text, max).size()) != std::string::npos;
}

void check(kf::TraceFormat format, std::string_view text) {
  using namespace kf;
  auto out = normalize_transcript(text, format);
  if (!out) {
    if (!known_failure(out.error().message())) std::abort();
    return;
  }
  const Trace& trace = out->trace;
  if (trace.steps.empty()) std::abort();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& s = trace.steps[i];
    if (s.id != i + 1 || !within_cut(s.content, 2000)) std::abort();
    if (s.output && !within_cut(*s.output, 2000)) std::abort();
    if (s.tool_error && !within_cut(*s.tool_error, 2000)) std::abort();
    if (s.input_context && !within_cut(*s.input_context, 4000)) std::abort();
    sum += s.tokens;
  }
  if (sum != trace.total_tokens && trace.total_tokens != UINT32_MAX) std::abort();
  if (!std::is_sorted(out->warnings.begin(), out->warnings.end()) &&
      format == TraceFormat::Gemini) {
    std::abort();
  }
  std::string written;
  trace.write_json_pretty(written);
  if (!Trace::from_json_text(written)) std::abort();
}

// The records of a JSON lines text as one JSON array, when every non-blank
// line is one JSON value and there are at least two; else none.
std::optional<std::string> lines_as_array(std::string_view text) {
  std::string array = "[";
  std::size_t records = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = kf::ingest::trim_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (!kf::json::read_json_document(line)) return std::nullopt;
    if (records++ > 0) array += ',';
    array += line;
  }
  if (records < 2) return std::nullopt;
  return array + "]";
}

void check_lines_against_trees(kf::TraceFormat format, std::string_view text) {
  const std::string_view trimmed = kf::ingest::trim_space(text);
  if (trimmed.empty() || trimmed.front() == '[') return;
  const auto array = lines_as_array(text);
  if (!array) return;
  auto trees = kf::normalize_transcript(*array, format);
  // One level more of nesting can make the array too deep.
  if (!trees && trees.error().message() == "transcript JSON array is invalid") return;
  auto lines = kf::normalize_transcript(text, format);
  if (lines.has_value() != trees.has_value()) std::abort();
  if (!lines) {
    if (lines.error().message() != trees.error().message()) std::abort();
    return;
  }
  if (lines->trace != trees->trace || lines->warnings != trees->warnings) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The audit hands over only UTF-8 text.
  if (!kf::text::is_valid_utf8(text)) return 0;
  check(kf::TraceFormat::KF_FUZZ_FORMAT, text);
  check_lines_against_trees(kf::TraceFormat::KF_FUZZ_FORMAT, text);
  auto records = kf::ingest::read_transcript_records(text);
  std::size_t seen = 0;
  auto streamed =
      kf::ingest::for_each_transcript_record(text, [&seen](kf::JsonValue&&) { ++seen; });
  if (records.has_value() != streamed.has_value()) std::abort();
  if (records && (records->records.size() != seen || records->skipped != *streamed)) std::abort();
  return 0;
}
