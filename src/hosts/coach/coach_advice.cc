#include "hosts/coach/coach_advice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json/json_document.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

using ingest::member;
using ingest::text_member;

constexpr std::size_t kCoachLabelChars = 32;
constexpr std::size_t kCoachAdviceChars = 700;

struct CoachCandidate {
  std::int64_t mtime_ns = 0;
  std::string path;
};

// The report.json of a run directory entry when it is a regular file that
// is not itself a link, with its modification time.
std::optional<CoachCandidate> coach_candidate(const std::string& entry_path) {
  std::string path = platform::join_path(entry_path, "report.json");
  auto status = platform::file_status(path);
  if (!status || status->kind != platform::FileKind::regular) return std::nullopt;
  auto link = platform::lstat_kind(path);
  if (!link || *link == platform::FileKind::symlink) return std::nullopt;
  return CoachCandidate{status->modified_ns, std::move(path)};
}

// The newest report's path under the artifact directory. The candidates are
// told apart by their metadata alone, links followed; the newest is then
// read through the root, which refuses it when a link leads to it.
std::optional<std::string> newest_coach_report(const AgentPolicy& policy, const ScopeRoot& root) {
  auto dir = root.artifact_dir(policy.artifact_dir);
  if (!dir) return std::nullopt;
  auto names = root.list_dir(*dir, "artifact_dir");
  if (!names) return std::nullopt;
  std::vector<CoachCandidate> candidates;
  for (const std::string& name : *names) {
    if (auto c = coach_candidate(platform::join_path(*dir, name))) {
      candidates.push_back(std::move(*c));
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const CoachCandidate& a, const CoachCandidate& b) { return a.mtime_ns > b.mtime_ns; });
  return std::move(candidates.front().path);
}

// ASCII letters, digits, '_' and '-' of `text`, at most 32 of them.
std::string coach_label(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == kCoachLabelChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
  }
  return out;
}

std::uint64_t unsigned_member_or_zero(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr) return 0;
  return ingest::non_negative_integer(*m).value_or(0);
}

}  // namespace

std::string_view coach_banner_text() {
  return "KestrelFin coach is active; advice is local and advisory.";
}

namespace {

// "{fix_type} ({risk}, estimated {savings} tokens)" for one element of a
// report's "fixes"; none when it has no text "fix_type".
std::optional<std::string> format_fix_line(const JsonValue& fix) {
  const std::string* type = text_member(fix, "fix_type");
  if (type == nullptr) return std::nullopt;
  const std::string* risk = text_member(fix, "risk");
  return fmt::format("{} ({}, estimated {} tokens)", *type,
                     risk != nullptr ? *risk : std::string("needs_review"),
                     unsigned_member_or_zero(fix, "estimated_token_savings"));
}

}  // namespace

std::string coach_advice_text(const JsonValue& report, std::string_view dir_name) {
  std::string label;
  if (const std::string* id = text_member(report, "trace_id")) {
    label = coach_label(*id);
  } else if (text::is_valid_utf8(dir_name)) {
    label = coach_label(dir_name);
  } else {
    label = "previous-run";
  }
  std::string out = "KestrelFin coach: previous run " + label;
  const JsonValue* score = member(report, "score");
  const JsonValue* tas = score != nullptr ? member(*score, "score") : nullptr;
  if (tas != nullptr && tas->is_number()) {
    const std::string* grade = text_member(*score, "grade");
    // The default rounding mode rounds an exact half to the even neighbour.
    out += fmt::format(" scored TAS {:.0f}/100 ({}) across {} tokens.",
                       std::nearbyint(tas->get<double>()),
                       grade != nullptr ? *grade : std::string("ungraded"),
                       unsigned_member_or_zero(report, "total_tokens"));
  } else {
    out += " has findings.";
  }
  std::vector<std::string> lines;
  if (const JsonArray* fixes = ingest::array_member(report, "fixes")) {
    for (std::size_t i = 0; i < fixes->size() && i < 3; ++i) {
      if (auto line = format_fix_line((*fixes)[i])) lines.push_back(std::move(*line));
    }
  }
  if (!lines.empty()) out += " Review: " + text::join(lines, "; ") + ".";
  out += " Advice is local, advisory, and must be validated by rerun.";
  return std::string(text::cut_scalars(out, kCoachAdviceChars));
}

std::optional<std::string> build_coach_report(const AgentPolicy& policy, const ScopeRoot& root) {
  auto path = newest_coach_report(policy, root);
  if (!path) return std::nullopt;
  auto text = root.read_text(*path, "coach report");
  if (!text || !*text) return std::nullopt;
  auto report = json::read_json_document(**text);
  if (!report) return std::nullopt;
  return coach_advice_text(*report, platform::file_name(platform::parent_path(*path)));
}

}  // namespace kf::hosts
