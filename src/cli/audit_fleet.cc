/*
 * Folds the results of a batch audit into one fleet report and renders it as text or JSON. The
 * builder takes the audited rows and the skipped records, derives mean, median, token total and
 * the worst list, and keeps both inputs in the order given. The two renderers only read the
 * finished report. Skipped records stay JSON throughout: the JSON form copies them unchanged,
 * while the text form picks its wording by their "reason" member.
 */
#include "cli/audit_fleet.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <utility>

#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf::cli {
namespace {

// A plain < is no valid sort order once a NaN is present; strong_order ranks every double, NaN and
// signed zeros included.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// JSON has no NaN or infinity, so such a score is written as null.
JsonValue number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

FleetReport build_fleet_report(std::uint64_t n_files, std::vector<FleetRow> rows,
                               std::vector<JsonValue> skipped) {
  FleetReport report;
  report.n_files = n_files;
  std::vector<double> tas;
  tas.reserve(rows.size());
  std::uint64_t tokens = 0;
  for (const FleetRow& row : rows) {
    tas.push_back(row.tas);
    tokens += row.est_tokens_saved;
  }
  // Floating-point sums depend on the order of addition, so adding the sorted scores gives the
  // same mean for whatever order the files came in.
  std::ranges::stable_sort(tas, total_less);
  double sum = 0.0;
  for (double v : tas) sum += v;
  if (!tas.empty()) {
    report.mean_tas = sum / static_cast<double>(tas.size());
    // An even count takes the upper middle value, not an average: 60, 70, 80, 90 gives index 2, so
    // 80.
    report.median_tas = tas[tas.size() / 2];
  }
  // The sum is kept in 64 bits and capped at 4294967295, where a bare cast would wrap round to a
  // small number.
  report.total_est_tokens_saved = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
  // Copied before the rows are moved into the report below; the stable sort then leaves equal
  // scores in input order.
  report.worst = rows;
  std::ranges::stable_sort(report.worst, total_less, &FleetRow::tas);
  if (report.worst.size() > 5) report.worst.resize(5);
  report.rows = std::move(rows);
  report.skipped = std::move(skipped);
  return report;
}

// The last path component, with trailing slashes dropped: "runs/a.json/" gives "a.json". A path
// without a usable name, such as "/" or "..", or one that is not valid UTF-8 gives "?".
std::string fleet_file_name(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_valid_utf8(name)) {
    return "?";
  }
  return std::string(name);
}

namespace {

// A member of a skipped row as text: a text as it is, a number in decimal,
// anything else (absent) as "?".
std::string skipped_member(const JsonValue& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "?";
  const JsonValue& v = row[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return "?";
}

// One line of the skipped list: the file and why it was skipped.
std::string skipped_line(const JsonValue& row) {
  const std::string reason = skipped_member(row, "reason");
  std::string why;
  if (reason == "below_min_steps") {
    why = skipped_member(row, "steps_found") + " steps (minimum " +
          skipped_member(row, "min_steps") + ")";
  } else if (reason == "parse_error") {
    why = "parse failed: " + skipped_member(row, "error");
  } else if (reason == "read_error") {
    why = "cannot read: " + skipped_member(row, "error");
  } else {
    why = reason;
  }
  // Escaping covers the joined text, since path and error may hold control characters; the newline
  // is added afterwards so that it stays a real one.
  return "  " + text::escape_controls(skipped_member(row, "trace") + ": " + why) + "\n";
}

}  // namespace

std::string render_fleet_text(const FleetReport& r) {
  const std::string sep = std::string(60, '-') + "\n";
  std::string out;
  out += "KESTRELFIN FLEET AUDIT  (hermetic, per-file independent)\n";
  out += sep;
  out += "Traces:      " + std::to_string(r.n_files) + " (" + std::to_string(r.rows.size()) +
         " analysable, " + std::to_string(r.skipped.size()) + " skipped)\n";
  out += "Mean TAS:    " + text::format_fixed(r.mean_tas, 1) +
         "   Median: " + text::format_fixed(r.median_tas, 1) + "\n";
  out += "Est. tokens recoverable (sum): " + std::to_string(r.total_est_tokens_saved) + "\n";
  out += sep;
  out += "Worst " + std::to_string(r.worst.size()) + ":\n";
  for (const FleetRow& row : r.worst) {
    out += "  " + text::format_fixed_right(row.tas, 5, 1) + "  " + text::align_left(row.grade, 10) +
           " fixes=" + std::to_string(row.fixes) + "  " + text::escape_controls(row.file) + "\n";
  }
  out += sep;
  // Every skipped file by name, so that none is lost without a word.
  if (!r.skipped.empty()) {
    out += "Skipped " + std::to_string(r.skipped.size()) + ":\n";
    for (const JsonValue& row : r.skipped) out += skipped_line(row);
    out += sep;
  }
  return out;
}

JsonValue fleet_report_json(const FleetReport& r) {
  JsonValue per_file = JsonValue::array();
  for (const FleetRow& row : r.rows) {
    JsonValue v = JsonValue::object();
    v["est_tokens_saved"] = row.est_tokens_saved;
    v["file"] = row.file;
    v["fixes"] = row.fixes;
    v["grade"] = row.grade;
    v["status"] = "audited";
    v["tas"] = number_or_null(row.tas);
    per_file.push_back(std::move(v));
  }
  // Skipped records follow the audited rows, so "status" tells the two kinds apart, not the
  // position.
  for (const JsonValue& s : r.skipped) per_file.push_back(s);
  JsonValue worst = JsonValue::array();
  for (const FleetRow& row : r.worst) {
    JsonValue v = JsonValue::object();
    v["file"] = row.file;
    v["tas"] = number_or_null(row.tas);
    worst.push_back(std::move(v));
  }
  JsonValue out = JsonValue::object();
  out["hermetic"] = true;
  // Only mean and median are rounded to one decimal; the scores per file keep their full
  // precision.
  out["mean_tas"] = number_or_null(text::round_half_away(r.mean_tas, 1));
  out["median_tas"] = number_or_null(text::round_half_away(r.median_tas, 1));
  out["mode"] = "batch";
  out["n_analysable"] = static_cast<std::uint64_t>(r.rows.size());
  out["n_files"] = r.n_files;
  out["n_skipped"] = static_cast<std::uint64_t>(r.skipped.size());
  out["per_file"] = std::move(per_file);
  out["total_est_tokens_saved"] = r.total_est_tokens_saved;
  out["worst"] = std::move(worst);
  return out;
}

}  // namespace kf::cli
