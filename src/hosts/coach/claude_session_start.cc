#include "hosts/coach/claude_session_start.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/analysis/artifacts.h"
#include "core/json/json_reader.h"
#include "core/provenance/rfc3339.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "hosts/coach/claude_hook_input.h"
#include "hosts/coach/claude_session_index.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

using std::chrono::system_clock;

// How long the last session's advice stays fresh.
constexpr std::chrono::seconds kClaudeAdviceFreshness{7 * 24 * 60 * 60};
// The TAS from which a session without fixes needs no advice.
constexpr double kClaudeAdviceTasFloor = 85.0;
// How many fixes the advice names.
constexpr std::size_t kClaudeAdviceTopFixes = 3;
// The most bytes read of the index, a summary or a fixes list: each is a few
// kilobytes, and a repository may ship any of them as a link to an endless
// device, which must not hold the new session up.
constexpr std::uint64_t kClaudeCoachFileLimit = 16 * 1024 * 1024;

// The JSON value of the file at `path`; none when it cannot be read or is not
// one JSON value.
std::optional<JsonValue> read_claude_json_file(const std::string& path) {
  auto text = platform::read_file(path, kClaudeCoachFileLimit);
  if (!text) return std::nullopt;
  json::Reader reader(*text);
  auto value = reader.read_any();
  if (!value || !reader.end_of_text()) return std::nullopt;
  return std::move(*value);
}

// The UTC instant of a parsed RFC 3339 date-time, seen from `now`. The
// clock's nanoseconds span only a few centuries around 1970, while a stamp
// may name any year from 0 to 9999: an instant more than a month away from
// `now` is pulled in to a month away, which keeps it stale (past) or fresh
// (future) without overflowing.
system_clock::time_point rfc3339_instant(const Rfc3339DateTime& t, system_clock::time_point now) {
  using namespace std::chrono;
  constexpr days kFar{30};
  const sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} /
                     std::chrono::day{static_cast<unsigned>(t.day)}};
  const sys_seconds whole =
      day + hours{t.hour} + minutes{t.minute} + seconds{t.second} - minutes{t.offset_minutes};
  const sys_seconds now_whole = floor<seconds>(now);
  if (whole < now_whole - kFar) return now - kFar;
  if (whole > now_whole + kFar) return now + kFar;
  return time_point_cast<system_clock::duration>(whole + nanoseconds{t.nanos});
}

// When the session was indexed: its "indexed_at" when that is an RFC 3339
// text, else the modification time of summary.json; none when neither is
// known or the file's time lies ahead of `now`.
std::optional<system_clock::time_point> claude_session_time(const JsonValue& element,
                                                            const std::string& summary_path,
                                                            system_clock::time_point now) {
  if (const auto it = element.find("indexed_at"); it != element.end() && it->is_string()) {
    if (auto parsed = parse_rfc3339(it->get_ref<const std::string&>())) {
      return rfc3339_instant(*parsed, now);
    }
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(summary_path, ec);
  if (ec) return std::nullopt;
  const auto modified = std::chrono::time_point_cast<system_clock::duration>(
      std::chrono::file_clock::to_sys(written));
  if (modified > now) return std::nullopt;
  return modified;
}

// The unsigned integer member `key` of `summary`, else 0.
std::uint64_t summary_count(const JsonValue& summary, const char* key) {
  const auto it = summary.find(key);
  if (it == summary.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string join_top_fix_names(const JsonValue& fixes) {
  if (!fixes.is_array()) return "none";
  const auto labels = fix_label_text(fixes.get_ref<const JsonArray&>(), kClaudeAdviceTopFixes);
  if (labels.empty()) return "none";
  return text::join(labels, ", ");
}

Result<std::optional<std::string>> run_claude_session_start_hook(std::string_view text,
                                                                 platform::Clock& clock) {
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto input = parse_claude_session_start_input(text);
  if (!input) {
    return fail(
        Error::with_cause("Claude Code SessionStart input was not valid JSON", input.error()));
  }
  if (input->source && *input->source == "compact") return {};
  auto current = platform::current_dir();
  if (!current) {
    return fail(Error::with_cause("cannot determine current directory", current.error()));
  }
  const std::string root = input->cwd ? platform::join_path(*current, *input->cwd) : *current;

  const std::string index_path = claude_session_index_path(root);
  auto present = platform::path_exists(index_path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  auto index_text = platform::read_file(index_path, kClaudeCoachFileLimit);
  if (!index_text) return fail(std::move(index_text.error()));
  json::Reader reader(*index_text);
  auto index = reader.read_any();
  if (!index || !reader.end_of_text() || !index->is_array() || index->empty()) return {};

  const JsonValue& newest = index->front();
  if (!newest.is_object()) return {};
  const auto id = newest.find("trace_id");
  if (id == newest.end() || !id->is_string()) return {};
  const std::string folder = sanitize_session_id(id->get_ref<const std::string&>());
  const std::string dir = claude_session_dir(root, id->get_ref<const std::string&>());
  const std::string summary_path = platform::join_path(dir, "summary.json");
  const auto summary = read_claude_json_file(summary_path);
  if (!summary || !summary->is_object()) return {};

  const auto now = clock.utc_now();
  const auto indexed = claude_session_time(newest, summary_path, now);
  if (!indexed || now - *indexed > kClaudeAdviceFreshness) return {};

  const auto tas = summary->find("tas_score");
  if (tas == summary->end() || !tas->is_number()) return {};
  const double score = tas->get<double>();
  const std::uint64_t fix_count = summary_count(*summary, "fix_count");
  if (score >= kClaudeAdviceTasFloor && fix_count == 0) return {};

  const auto grade_it = summary->find("grade");
  const std::string grade = sanitize_coach_text(grade_it != summary->end() && grade_it->is_string()
                                                    ? grade_it->get_ref<const std::string&>()
                                                    : std::string("?"),
                                                "?");
  const auto fixes = read_claude_json_file(platform::join_path(dir, "fixes.json"));
  const std::string base = ".kestrelfin/claude-code/" + folder;
  return std::optional<std::string>(
      "KestrelFin coach data only - last session " + std::string(text::cut_scalars(folder, 8)) +
      " scored TAS " + text::format_fixed(score, 0) + "/100 (" + grade + "), ~" +
      std::to_string(summary_count(*summary, "estimated_tokens_saved")) +
      " est. recoverable tokens/run (projection, not measured). Top fixes: " +
      join_top_fix_names(fixes ? *fixes : JsonValue()) + ". Details: " + base +
      "/coach.md. Apply safe prompt fixes: kestrelfin apply " + base +
      "/fixes.json --to CLAUDE.md --dry-run. Validate savings with: kestrelfin bench.");
}

}  // namespace kf::hosts
