#include "cli/import.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/audit_inputs.h"
#include "cli/output.h"
#include "core/analysis/artifacts.h"
#include "core/text/unicode.h"
#include "ingest/parse_trace.h"
#include "pipeline/artifact_set.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_signed.h"
#include "pipeline/output.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

// Where the converted traces of one import go.
enum class ImportTarget {
  // One file without --out: printed, nothing written.
  StandardOutput,
  // One file with an --out that has an extension: exactly that file.
  NamedFile,
  // --out taken as a directory: <out>/<stem>.trace.json.
  Directory,
};

// The trace ids that the transcript readers give when the input names none.
constexpr std::array<std::string_view, 3> kTranscriptPlaceholderIds = {
    "claude-code-transcript", "codex-transcript", "gemini-cli-transcript"};

// Whether `trace_id` is none, or one the readers give when the input names
// none: the input's name then takes its place.
bool placeholder_trace_id(std::string_view trace_id) {
  return trace_id.empty() ||
         std::ranges::find(kTranscriptPlaceholderIds, trace_id) != kTranscriptPlaceholderIds.end();
}

// What the list printed at the end says of one imported trace (--audit adds
// its artifacts).
JsonValue import_summary(const std::string& input, const std::string& trace_path,
                         const std::string& trace_id, std::size_t steps, std::uint32_t tokens) {
  JsonValue summary = JsonValue::object();
  summary["input"] = text::utf8_lossy(input);
  summary["trace"] = text::utf8_lossy(trace_path);
  summary["trace_id"] = trace_id;
  summary["steps"] = static_cast<std::uint64_t>(steps);
  summary["tokens"] = tokens;
  return summary;
}

bool import_input_is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Whether the file name of `path` has an extension: a dot after its first
// character. The choice between a file and a directory is made by the name
// alone, not by what exists on disk.
bool import_out_has_extension(std::string_view path) {
  const auto name = path_file_name(path);
  return name && name->find('.', 1) != std::string_view::npos;
}

ImportTarget import_target(const CliCommand::ImportTrace& command, bool batch) {
  if (!command.out) return ImportTarget::StandardOutput;
  if (batch || !import_out_has_extension(*command.out)) return ImportTarget::Directory;
  return ImportTarget::NamedFile;
}

// Two inputs of one name would write one output file, the later over the
// earlier: refused before anything is read or written.
Status refuse_shared_stems(const std::vector<std::string>& files, const std::string& out) {
  std::map<std::string, const std::string*> first_of_stem;
  for (const std::string& input : files) {
    const auto [at, fresh] = first_of_stem.emplace(artifact_stem(input), &input);
    if (fresh) continue;
    return fail(text::utf8_lossy(*at->second) + " and " + text::utf8_lossy(input) +
                " would both be written to " +
                text::utf8_lossy(path_join(out, at->first + ".trace.json")) +
                ": import them into separate --out folders, or rename one");
  }
  return {};
}

// Where the traces of one import are written. Every target lies in the same
// folder (--out itself, or the named file's parent), created with its
// ancestors before the first write.
class ImportTargets {
 public:
  ImportTargets(ImportTarget target, const std::optional<std::string>& out)
      : target_(target), out_(out.value_or("")) {}

  std::string path(const std::string& stem) const {
    return target_ == ImportTarget::Directory ? path_join(out_, stem + ".trace.json") : out_;
  }
  std::string folder(const std::string& trace_path) const {
    return target_ == ImportTarget::Directory ? out_ : std::string(path_parent(trace_path));
  }
  bool folder_ready() const { return folder_ready_; }
  Status make_folder(const std::string& trace_path) {
    if (folder_ready_) return {};
    const std::string dir = folder(trace_path);
    if (!dir.empty()) {
      if (auto st = platform::create_dirs(dir); !st) {
        return fail(Error::with_cause("Cannot create folder " + text::utf8_lossy(dir),
                                      std::move(st.error())));
      }
    }
    folder_ready_ = true;
    return {};
  }

 private:
  ImportTarget target_;
  std::string out_;
  bool folder_ready_ = false;
};

// A native trace copied to its target one step at a time, so that neither
// the trace nor its pretty text stands beside the input; its summary. None
// on any fault or failed write, which leave nothing written and the input to
// the whole reading, which imports it or says why not. As there, the folder
// is made only for a trace that reads.
std::optional<JsonValue> copy_native_trace(const std::string& input, std::string_view text,
                                           TraceFormat format, ImportTargets& targets) {
  const auto native = native_trace_text(text, format);
  auto copy = native ? NativeTraceCopy::open(*native) : std::nullopt;
  if (!copy) return std::nullopt;
  const std::string stem = artifact_stem(input);
  if (placeholder_trace_id(copy->trace_id())) copy->trace_id() = stem;
  const std::string trace_path = targets.path(stem);
  const std::string folder = targets.folder(trace_path);
  if ((targets.folder_ready() || folder.empty() || import_input_is_directory(folder) ||
       copy->readable()) &&
      targets.make_folder(trace_path) && copy->write_pretty(trace_path)) {
    return import_summary(input, trace_path, copy->trace_id(), copy->step_count(),
                          copy->total_tokens());
  }
  return std::nullopt;
}

// Writes the read `trace` to its target (its text as it is produced; the
// manifest's trace hash, when audited, covers exactly the bytes written) and,
// with --audit, its artifacts beside it; its summary.
Result<JsonValue> write_imported_trace(const CliCommand::ImportTrace& command,
                                       const std::string& input, Trace trace,
                                       const std::string& trace_path, Console& console) {
  std::optional<Sha256Stream> digest;
  if (command.audit) digest.emplace();
  if (auto st = write_trace_file_pretty(trace_path, trace, digest ? &*digest : nullptr); !st) {
    return fail(std::move(st.error()));
  }
  JsonValue summary =
      import_summary(input, trace_path, trace.trace_id, trace.steps.size(), total_tokens(trace));
  if (!command.audit) return summary;
  std::vector<std::string> warnings;
  // The --from text itself ("auto" included) labels the ingest quality.
  auto report = audit_digested_trace_signed(std::move(trace), digest->hex_digest(),
                                            as_str(command.source_format), warnings);
  for (const std::string& warning : warnings) console.err_line(warning);
  if (!report) return fail(std::move(report.error()));
  const ArtifactPaths paths = sibling_artifact_paths(trace_path);
  auto written = write_artifact_set(*report, trace_path, paths, display(CoachMode::Coach));
  if (!written) return fail(std::move(written.error()));
  summary["report"] = text::utf8_lossy(paths.report);
  summary["fixes"] = text::utf8_lossy(paths.fixes);
  summary["coach"] = text::utf8_lossy(paths.coach);
  summary["summary"] = text::utf8_lossy(paths.summary);
  return summary;
}

}  // namespace

CommandOutcome run_import(const CliCommand::ImportTrace& command, Console& console) {
  auto files = collect_import_files(command.inputs);
  if (!files) return fail(std::move(files.error()));
  const bool batch =
      files->size() > 1 || std::ranges::any_of(command.inputs, import_input_is_directory);
  if (batch && !command.out) {
    return fail("--out <DIR> is required when importing multiple files or a directory");
  }
  const ImportTarget target = import_target(command, batch);
  if (target == ImportTarget::Directory) {
    if (auto st = refuse_shared_stems(*files, *command.out); !st) {
      return fail(std::move(st.error()));
    }
  }
  const TraceFormat format = to_trace_format(command.source_format);
  ImportTargets targets(target, command.out);
  std::vector<JsonValue> summaries;
  summaries.reserve(files->size());
  for (const std::string& input : *files) {
    auto text = platform::read_input_file(input);
    if (!text) {
      return fail(Error::with_cause("Cannot read import input: " + text::utf8_lossy(input),
                                    std::move(text.error())));
    }
    if (target != ImportTarget::StandardOutput && !command.audit) {
      if (auto summary = copy_native_trace(input, *text, format, targets)) {
        summaries.push_back(std::move(*summary));
        continue;
      }
    }
    auto parsed = parse_trace_with_warnings(*text, format);
    // The input is not needed past parsing: releasing it keeps it from
    // standing beside the trace and its output text.
    std::string().swap(*text);
    if (!parsed) {
      return fail(Error::with_cause("Failed to import " + text::utf8_lossy(input),
                                    std::move(parsed.error())));
    }
    for (const std::string& warning : parsed->warnings) console.err_line(warning);
    Trace& trace = parsed->trace;
    const std::string stem = artifact_stem(input);
    if (placeholder_trace_id(trace.trace_id)) trace.trace_id = stem;
    if (target == ImportTarget::StandardOutput) {
      if (command.audit) return fail("--out <PATH> is required when --audit is set");
      print_trace_pretty(console, trace);
      return std::nullopt;
    }
    const std::string trace_path = targets.path(stem);
    if (auto st = targets.make_folder(trace_path); !st) return fail(std::move(st.error()));
    auto summary = write_imported_trace(command, input, std::move(trace), trace_path, console);
    if (!summary) return fail(std::move(summary.error()));
    summaries.push_back(std::move(*summary));
  }
  print_json(console, write_json_values_pretty(summaries));
  return std::nullopt;
}

}  // namespace kf::cli
