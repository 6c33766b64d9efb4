#include "ingest/parse_trace.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/text/unicode.h"
#include "ingest/claude_code.h"
#include "ingest/codex_rollout.h"
#include "ingest/doc_probe.h"
#include "ingest/gemini_session.h"
#include "ingest/json_access.h"
#include "ingest/langfuse.h"
#include "ingest/langsmith.h"
#include "ingest/native_reader.h"
#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"

namespace kf {

const std::string_view kChatLogHint =
    "this looks like an OpenAI/Anthropic chat log (a \"messages\" array), not a KestrelFin "
    "trace.";

const std::array<std::string_view, 2> kChatLogHintLines = {
    "Write the run as a native trace: one JSON object with trace_id, agent_name, framework "
    "and steps (docs/trace-format.md).",
    "LangSmith and OTel GenAI exports are read directly: -F langsmith, -F otel.",
};

namespace {

using ingest::DocProbe;

// At most this many non-empty lines are sniffed for transcript entries: a
// session file opens with snapshots, summaries and one progress line per
// start-up hook before its first conversation entry.
constexpr std::size_t kSniffLines = 64;
// A verdict that the first lines up to this bound already give stands even
// when a later line within kSniffLines does not read (a short session whose
// last line is still being written).
constexpr std::size_t kSniffSettledLines = 8;

// The host transcript a record of one of its lines belongs to: a Claude Code
// entry, a Codex rollout record or a Gemini CLI session record.
std::optional<TraceFormat> transcript_record_format(const DocProbe& record) {
  if (record.is_transcript_entry()) return TraceFormat::ClaudeCode;
  if (record.is_codex_record()) return TraceFormat::Codex;
  if (record.is_gemini_record()) return TraceFormat::Gemini;
  return std::nullopt;
}

// A session document of Gemini CLI before it wrote JSON lines: the session id
// beside the project hash or the message list.
bool probe_is_gemini_document(const DocProbe& doc) {
  return doc.kind == DocProbe::Kind::Object && doc.has(ingest::kKeySessionIdCamel) &&
         doc.has(ingest::kKeyProjectHash | ingest::kKeyMessages);
}

// The refusal of an input no reader takes: the formats there are, and how
// to name one.
Error no_reader_error() {
  std::string names;
  for (const std::string_view name : kTraceFormatNames) {
    if (name == as_str(TraceFormat::Auto)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  Error e{"no reader recognises this input as a trace"};
  e.hint("The formats read are " + names + ".");
  e.hint("Name the input's format with -F FORMAT (import: --from FORMAT).");
  return e;
}

// A chat log: its "messages" member when it is an object that has one, else
// the document itself, is a non-empty array whose first element is an object
// with a "role" member and no "run_type" member.
bool probe_is_chat_log(const DocProbe& doc) {
  const DocProbe* candidate = &doc;
  if (doc.kind == DocProbe::Kind::Object && doc.has(ingest::kKeyMessages)) {
    candidate = doc.messages.get();
  }
  if (candidate == nullptr || candidate->kind != DocProbe::Kind::Array) return false;
  const DocProbe* first = candidate->first.get();
  return first != nullptr && first->kind == DocProbe::Kind::Object &&
         first->has(ingest::kKeyRole) && !first->has(ingest::kKeyRunType);
}

// A runs-query page of the LangSmith API: a "runs" array, empty or opening
// with a run.
bool probe_is_runs_page(const DocProbe& doc) {
  const DocProbe* runs = doc.runs.get();
  if (runs == nullptr || runs->kind != DocProbe::Kind::Array) return false;
  const DocProbe* first = runs->first.get();
  return first == nullptr ||
         (first->kind == DocProbe::Kind::Object && first->has(ingest::kKeyRunType));
}

// The format the keys of the whole document's probe point to, once the
// transcript sniff has not decided: an array of transcript entries first,
// then LangSmith runs and runs pages, Langfuse exports and list responses,
// OTLP spans, a refused chat log, else the native format.
Result<TraceFormat> decide(const DocProbe& doc) {
  const bool object = doc.kind == DocProbe::Kind::Object;
  const DocProbe* first = doc.kind == DocProbe::Kind::Array ? doc.first.get() : nullptr;
  const bool first_object = first != nullptr && first->kind == DocProbe::Kind::Object;
  // A slurped session file opens with snapshot and summary entries.
  if (doc.entry_among_first) return TraceFormat::ClaudeCode;
  if (object && doc.has(ingest::kKeyRunType | ingest::kKeyChildRuns)) return TraceFormat::LangSmith;
  if (object && probe_is_runs_page(doc)) return TraceFormat::LangSmith;
  if (object && doc.has(ingest::kKeyObservations | ingest::kKeyTraces))
    return TraceFormat::Langfuse;
  if (object && doc.data_array && doc.meta_object) return TraceFormat::Langfuse;
  if (first_object &&
      first->has(ingest::kKeyObservations | ingest::kKeyTraceIdCamel | ingest::kKeyUsageDetails)) {
    return TraceFormat::Langfuse;
  }
  if (first_object && first->has(ingest::kKeyRunType)) return TraceFormat::LangSmith;
  // An array of OTLP export requests, as some tools save a capture.
  if (first_object && first->has(ingest::kKeyResourceSpans | ingest::kKeyResourceSpansSnake)) {
    return TraceFormat::Otel;
  }
  if (object && doc.has(ingest::kKeyResourceSpans | ingest::kKeyScopeSpans |
                        ingest::kKeyResourceSpansSnake | ingest::kKeyScopeSpansSnake)) {
    return TraceFormat::Otel;
  }
  // A host transcript as one JSON value: an array of its records, or the one
  // session document of an older Gemini CLI.
  if (first_object) {
    if (first->is_codex_record()) return TraceFormat::Codex;
    if (first->is_gemini_record()) return TraceFormat::Gemini;
  }
  if (probe_is_gemini_document(doc)) return TraceFormat::Gemini;
  if (probe_is_chat_log(doc)) {
    Error e{std::string(kChatLogHint)};
    for (const std::string_view line : kChatLogHintLines) e.hint(std::string(line));
    return fail(std::move(e));
  }
  // The native reader takes an object that names a trace id or steps; what
  // has neither is no trace of any format read here.
  if (!object || !doc.has(ingest::kKeyTraceId | ingest::kKeySteps)) return fail(no_reader_error());
  return TraceFormat::Raw;
}

// The outcome of the transcript sniff over the first non-empty lines.
struct Sniff {
  // The host transcript the lines belong to.
  std::optional<TraceFormat> transcript;
  // When the whole content is a single line that read cleanly: its probe,
  // which is then also the probe of the whole document.
  std::optional<DocProbe> whole;
};

std::string_view without_json_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

Sniff sniff_transcript(std::string_view content) {
  Sniff sniff;
  std::size_t seen = 0;
  std::optional<TraceFormat> qualified;
  bool qualified_early = false;  // within the first kSniffSettledLines
  std::string_view only_line;
  std::optional<DocProbe> only_probe;
  std::size_t pos = 0;
  while (pos < content.size() && seen < kSniffLines) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    // Trimming removes a carriage return before the line feed as well. Only
    // the white space at the ends is decoded: a line may be the whole input.
    std::string_view line = ingest::trim_space(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    ++seen;
    auto probe = ingest::probe_document(line);
    if (!probe) {
      // A line that does not read ends the sniff.
      if (qualified_early && seen > kSniffSettledLines) sniff.transcript = qualified;
      return sniff;
    }
    if (!qualified) {
      qualified = transcript_record_format(*probe);
      qualified_early = qualified && seen <= kSniffSettledLines;
    }
    if (seen == 1) {
      only_line = line;
      only_probe = std::move(*probe);
    }
  }
  sniff.transcript = qualified;
  if (seen == 1 && without_json_space(content) == only_line &&
      without_json_space(content).data() == only_line.data()) {
    sniff.whole = std::move(only_probe);
  }
  return sniff;
}

Result<TraceFormat> detect(std::string_view content) {
  Sniff sniff = sniff_transcript(content);
  if (sniff.transcript) return *sniff.transcript;
  if (sniff.whole) return decide(*sniff.whole);
  // JSON Lines of OTLP requests, one a line, go to the OTLP reader.
  if (looks_like_otlp_json_lines(content)) return TraceFormat::Otel;
  // Only the keys are tested, so no value tree of the document is built.
  auto doc = ingest::probe_document(content);
  if (!doc) return fail(doc.error());
  return decide(*doc);
}

// The OTLP reader's trace, its warning added to `warnings`.
Result<Trace> otel_trace(std::string_view content, std::vector<std::string>& warnings) {
  auto read = read_otel_trace(content);
  if (!read) return fail(std::move(read.error()));
  if (read->warning) warnings.push_back(std::move(*read->warning));
  return std::move(read->trace);
}

Result<Trace> dispatch(std::string_view content, TraceFormat format,
                       std::vector<std::string>& warnings) {
  switch (format) {
    case TraceFormat::Raw:
      return parse_native_trace(content);
    case TraceFormat::LangSmith:
      return parse_langsmith_trace(content);
    case TraceFormat::Otel:
    case TraceFormat::Phoenix:
      return otel_trace(content, warnings);
    case TraceFormat::ClaudeCode:
      // The byte-order mark is already skipped; a second one is content.
      return ingest::read_claude_code_transcript(content);
    case TraceFormat::Langfuse:
      return parse_langfuse_export(content);
    case TraceFormat::Codex:
    case TraceFormat::Gemini: {
      auto read = normalize_transcript(content, format);
      if (!read) return fail(std::move(read.error()));
      return std::move(read->trace);
    }
    case TraceFormat::Auto:
      break;
  }
  auto detected = detect(content);
  if (!detected) return fail(detected.error());
  return dispatch(content, *detected, warnings);
}

bool is_gzip(std::string_view content) {
  return content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
         static_cast<unsigned char>(content[1]) == 0x8b;
}

// Every reader takes UTF-8 text but the OTLP one, which also takes the
// protobuf bytes of an export request (as collectors' file exporters write
// them): content that is not UTF-8 goes to it when the format is OTLP or to
// be detected.
Result<Trace> read_content(std::string_view content, TraceFormat format,
                           std::vector<std::string>& warnings) {
  if (text::is_valid_utf8(content)) return dispatch(ingest::skip_bom(content), format, warnings);
  if (is_gzip(content)) {
    Error e{"the input is gzip-compressed"};
    e.hint("Decompress it first (gunzip -k FILE) and read the file it holds.");
    return fail(std::move(e));
  }
  const bool otlp =
      format == TraceFormat::Auto || format == TraceFormat::Otel || format == TraceFormat::Phoenix;
  if (!otlp) return fail("stream did not contain valid UTF-8");
  auto json = otlp_protobuf_to_canonical_json(content);
  if (!json) {
    if (format == TraceFormat::Auto) return fail("stream did not contain valid UTF-8");
    return fail(std::move(json.error()));
  }
  return otel_trace(*json, warnings);
}

}  // namespace

std::optional<std::string_view> native_trace_text(std::string_view content, TraceFormat format) {
  if (format != TraceFormat::Raw && format != TraceFormat::Auto) return std::nullopt;
  if (!text::is_valid_utf8(content)) return std::nullopt;
  const std::string_view text = ingest::skip_bom(content);
  if (format == TraceFormat::Auto) {
    auto detected = detect(text);
    if (!detected || *detected != TraceFormat::Raw) return std::nullopt;
  }
  return text;
}

Result<TraceFormat> detect_trace_format(std::string_view content) {
  return detect(ingest::skip_bom(content));
}

Result<Trace> parse_trace(std::string_view content, TraceFormat format) {
  std::vector<std::string> warnings;
  return read_content(content, format, warnings);
}

Result<ParsedTrace> parse_trace_with_warnings(std::string_view content, TraceFormat format) {
  ParsedTrace parsed;
  auto trace = read_content(content, format, parsed.warnings);
  if (!trace) return fail(std::move(trace.error()));
  parsed.trace = std::move(*trace);
  return parsed;
}

Result<ingest::NormalizedTranscript> normalize_transcript(std::string_view text,
                                                          TraceFormat format) {
  switch (format) {
    case TraceFormat::Codex:
      return ingest::read_codex_rollout(text);
    case TraceFormat::Gemini:
      return ingest::read_gemini_session(text);
    case TraceFormat::ClaudeCode: {
      auto trace = ingest::read_claude_code_transcript(ingest::skip_bom(text));
      if (!trace) {
        return fail(Error::with_cause("failed to normalize Claude Code transcript",
                                      std::move(trace.error())));
      }
      return ingest::NormalizedTranscript{std::move(*trace), "claude-code", {}};
    }
    default:
      break;
  }
  return fail(std::string(as_str(format)) + " is not a host transcript format");
}

}  // namespace kf
