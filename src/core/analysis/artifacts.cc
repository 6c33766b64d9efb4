/*
 * Names and builds the output that accompanies a trace report: paths beside the trace file, a flat
 * JSON summary, a Markdown coaching page and short labels for fixes. The path functions work
 * purely on text, splitting at '/' after trimming the end, and the views they return point into
 * the caller's string, which must outlive them. The summary and the page are both derived from a
 * finished TraceReport, which is only read. Text taken from fix JSON goes through a sanitiser that
 * reduces it to a small ASCII set before it becomes a label.
 */
#include "core/analysis/artifacts.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/analysis/fixes.h"
#include "core/analysis/tas.h"
#include "core/model/fix.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

// The path without the separators and "." components at its end; a lone "/"
// or "." stays as it is.
std::string_view trim_path_end(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Dropping only the dot leaves a slash at the end, which the next round strips: "a/./" becomes
    // "a/.", then "a/", then "a". For "/." the result is "/", since the strip above never empties
    // the path.
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    return path;
  }
}

// Where the file name of the trimmed path `p` starts, or npos when it has
// none.
std::size_t file_name_start(std::string_view p) {
  if (p.empty() || p == "/" || p == ".") return std::string_view::npos;
  // After trimming, only the lone "/" can still end in a slash, and that was ruled out above, so
  // the part after the last slash is never empty.
  const std::size_t slash = p.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  // ".." names a parent directory rather than a file, so a path ending in it has no file name.
  if (p.substr(start) == "..") return std::string_view::npos;
  return start;
}

// Waste order: highest first, a waste that is not a number last.
bool more_waste(const WasteSignal& a, const WasteSignal& b) {
  // The two NaN tests keep this a strict weak ordering, which the sort requires: with a bare > a
  // NaN would count as equal to every number, and the numbers around it could end up out of order.
  if (std::isnan(a.waste)) return false;
  if (std::isnan(b.waste)) return true;
  return a.waste > b.waste;
}

void coach_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

void coach_ingest_quality(std::string& out, const IngestQuality& q) {
  coach_line(out, "## Ingest Quality");
  coach_line(out, "");
  coach_line(out, "- Format: `" + q.format + "`");
  coach_line(out, "- Token coverage: " + text::format_fixed(q.token_coverage * 100.0, 0) + "%");
  coach_line(out, "- Content coverage: " + text::format_fixed(q.content_coverage * 100.0, 0) + "%");
  coach_line(out, "- Steps: " + text::format_plain(q.step_count));
  coach_line(out,
             std::string("- Degraded ingest: `") + (q.degraded_ingest ? "true" : "false") + "`");
  for (const std::string& warning : q.warnings) coach_line(out, "- Warning: " + warning);
  coach_line(out, "");
}

// Writes one numbered item per fix, then the shell commands that apply them, which read the fixes
// from `fixes_path`. With no fixes the commands are left out too, as there would be nothing to
// apply.
void coach_fixes(std::string& out, const std::vector<Fix>& fixes, const std::string& fixes_path) {
  coach_line(out, "## Recommended Fixes");
  coach_line(out, "");
  if (fixes.empty()) {
    coach_line(out, "- No safe prompt patches were generated for this trace.");
    coach_line(out, "");
    return;
  }
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    const Fix& fix = fixes[i];
    coach_line(out, text::format_plain(i + 1) + ". `" + std::string(display(fix.fix_type)) +
                        "` -> `" + fix.target + "` (" + std::string(debug_name(fix.risk)) +
                        ", est. " + text::format_plain(fix.estimated_token_savings) +
                        " tokens/run)");
    coach_line(out, "");
    // The three blanks match the width of "1. ", so Markdown keeps the paragraph inside its list
    // item.
    coach_line(out, "   " + system_prompt_text(fix));
    coach_line(out, "");
  }
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"Preview patch application:", " --to CLAUDE.md --dry-run"},
      {"Apply only after review:", " --to CLAUDE.md"},
  };
  for (const auto& [title, options] : commands) {
    coach_line(out, title);
    coach_line(out, "");
    coach_line(out, "```sh");
    coach_line(out, "kestrelfin apply " + fixes_path + std::string(options));
    coach_line(out, "```");
    coach_line(out, "");
  }
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  const std::string_view p = trim_path_end(path);
  const std::size_t start = file_name_start(p);
  if (start == std::string_view::npos) return std::nullopt;
  return p.substr(start);
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A dot in first place belongs to the name, so ".env" is its own stem; otherwise only the last
  // extension goes, and "run.tar.gz" gives "run.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string path_join(std::string_view path, std::string_view name) {
  std::string out(path);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The directory part of the path, empty both for a bare file name and for a path without a file
// name; callers cannot tell the two apart from the result.
std::string_view path_parent(std::string_view path) {
  std::string_view p = trim_path_end(path);
  const std::size_t start = file_name_start(p);
  if (start == std::string_view::npos || start == 0) return {};
  // The cut keeps the separators before the name: "a//b" gives "a//" and then "a", while "/b"
  // keeps its "/" so that the root is not lost.
  p = p.substr(0, start);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The stem goes into new file names, so a path without a file name, or with a stem that is not
// valid UTF-8, falls back to "trace".
std::string artifact_stem(std::string_view path) {
  const auto stem = path_file_stem(path);
  if (!stem || !text::is_valid_utf8(*stem)) return "trace";
  return std::string(*stem);
}

std::string artifact_path_for(std::string_view path, std::string_view suffix) {
  const std::string name = artifact_stem(path) + std::string(suffix);
  // A path without a file name, such as "runs/..", is taken as the directory itself. Otherwise the
  // artifact goes beside the file: "out/run.json" with the suffix ".fixes.json" gives
  // "out/run.fixes.json", and a bare "run.json" gives "run.fixes.json" with no directory.
  if (!path_file_name(path)) return path_join(path, name);
  return path_join(path_parent(path), name);
}

// Paths may hold bytes that are not UTF-8, which JSON strings cannot carry, so they go in through
// the lossy conversion and may differ from the real path on disk.
JsonValue build_artifact_summary(const TraceReport& report, std::string_view trace_path,
                                 std::string_view report_path, std::string_view fixes_path,
                                 std::string_view coach_path) {
  JsonValue summary = JsonValue::object();
  summary["agent_name"] = report.agent_name;
  summary["coach"] = text::utf8_lossy(coach_path);
  summary["estimated_tokens_saved"] = report.savings.tokens_saved;
  summary["fix_count"] = static_cast<std::uint64_t>(report.fixes.size());
  summary["fixes"] = text::utf8_lossy(fixes_path);
  summary["framework"] = report.framework;
  summary["grade"] = std::string(display(report.score.grade));
  summary["report"] = text::utf8_lossy(report_path);
  summary["schema_version"] = std::string(kSummarySchemaVersion);
  // JSON has no NaN or infinity, so a score that is not finite is written as null and the key is
  // still present.
  if (std::isfinite(report.score.score)) {
    summary["tas_score"] = report.score.score;
  } else {
    summary["tas_score"] = nullptr;
  }
  summary["total_tokens"] = report.total_tokens;
  summary["trace"] = text::utf8_lossy(trace_path);
  summary["trace_id"] = report.trace_id;
  // These two are constants: the summary comes from a single report, whose savings are an estimate
  // and not a measured rerun.
  summary["validated"] = false;
  summary["validation_status"] = "projected_only";
  return summary;
}

std::vector<WasteSignal> top_waste_signals(const std::map<std::string, double>& normalised,
                                           std::size_t n) {
  std::vector<WasteSignal> signals;
  signals.reserve(normalised.size());
  // Waste is the complement of the normalised metric, held to 0..1: 0.25 gives 0.75, and 1.2 gives
  // 0 instead of -0.2.
  for (const auto& [metric, value] : normalised) {
    // std::clamp keeps a NaN as it is.
    signals.push_back(WasteSignal{metric, std::clamp(1.0 - value, 0.0, 1.0)});
  }
  // The map yields metrics in name order and the sort is stable, so equal wastes stay in name
  // order and the output is the same on every run.
  std::ranges::stable_sort(signals, more_waste);
  if (signals.size() > n) signals.resize(n);
  return signals;
}

std::string write_coach_markdown(const TraceReport& report, std::string_view trace_path,
                                 std::string_view fixes_path, std::string_view mode_name) {
  std::string out;
  coach_line(out, "# KestrelFin Coach");
  coach_line(out, "");
  coach_line(out, "- Trace: `" + text::utf8_lossy(trace_path) + "`");
  coach_line(out, "- TAS: " + text::format_fixed(report.score.score, 0) + "/100 (" +
                      std::string(display(report.score.grade)) + ")");
  coach_line(out, "- Tokens: " + text::format_plain(report.total_tokens));
  coach_line(out, "- Estimated recoverable tokens/run: " +
                      text::format_plain(report.savings.tokens_saved));
  coach_line(out, "- Mode: `" + std::string(mode_name) +
                      "` - no prompts, settings, tools, or files were auto-edited.");
  coach_line(out, "");
  // The section appears only when the report has a manifest and that manifest carries ingest
  // quality; both are optional.
  if (report.manifest && report.manifest->ingest_quality) {
    coach_ingest_quality(out, *report.manifest->ingest_quality);
  }
  coach_line(out, "## Top Waste Signals");
  coach_line(out, "");
  for (const WasteSignal& s : top_waste_signals(report.score.metric_normalised, 5)) {
    coach_line(out,
               "- `" + s.metric + "` waste score: " + text::format_fixed(s.waste * 100.0, 1) + "%");
  }
  coach_line(out, "");
  coach_fixes(out, report.fixes, text::utf8_lossy(fixes_path));
  coach_line(out, "## Validation");
  coach_line(out, "");
  coach_line(out,
             "Savings above are projected. Treat them as verified only after a before/after "
             "rerun with task success held constant, then run `kestrelfin bench --before "
             "before.json --after after.json --fixes fixes.json`.");
  return out;
}

// Works in two passes: the first maps each scalar to one ASCII character, the second joins the
// words with single blanks. "a:\t b`" becomes "a_ b_".
std::string sanitize_coach_text(std::string_view text, std::string_view fallback) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < text.size()) {
    const bool valid = text::next_scalar(text, pos, c);
    const bool kept = valid && c < 0x80 &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ' ' || c == '-' || c == '.' || c == '/' || c == '_');
    if (kept) {
      mapped += static_cast<char>(c);
    } else if (valid && text::is_white_space(c)) {
      mapped += ' ';
    } else {
      mapped += '_';
    }
  }
  // The mapped text is ASCII: its only white space is the blank.
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    if (mapped[i] == ' ') {
      ++i;
      continue;
    }
    // The last word has no blank after it, so find returns npos and the minimum turns that into
    // the end of the text.
    const std::size_t end = std::min(mapped.find(' ', i), mapped.size());
    if (!out.empty()) out += ' ';
    out.append(mapped, i, end - i);
    i = end;
  }
  // Only empty or all-blank text gets the fallback, which is returned as given, neither mapped nor
  // cut; text made of rejected characters comes out as underscores instead.
  if (out.empty()) return std::string(fallback);
  // All characters are single bytes by now, so cutting at 80 cannot split one.
  if (out.size() > 80) out.resize(80);
  return out;
}

namespace {

// The text member `key` of `fix` through the sanitiser, or `fallback`.
std::string fix_label_part(const JsonValue& fix, const char* key, std::string_view fallback) {
  if (fix.is_object()) {
    const auto it = fix.find(key);
    if (it != fix.end() && it->is_string()) {
      return sanitize_coach_text(it->get_ref<const std::string&>(), fallback);
    }
  }
  return std::string(fallback);
}

}  // namespace

// Labels the first `limit` fixes in order, as "type (risk)". An entry that is not an object, or
// lacks a text member, still gets a label, at worst "fix (needs_review)", so labels and fixes keep
// matching by index.
std::vector<std::string> fix_label_text(const std::vector<JsonValue>& fixes, std::size_t limit) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < fixes.size() && i < limit; ++i) {
    labels.push_back(fix_label_part(fixes[i], "fix_type", "fix") + " (" +
                     fix_label_part(fixes[i], "risk", "needs_review") + ")");
  }
  return labels;
}

}  // namespace kf
