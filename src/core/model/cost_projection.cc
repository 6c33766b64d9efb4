#include "core/model/cost_projection.h"

namespace kf {

void CostProjectionRow::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

namespace {

// Pieces of the pretty projection writer: each writes one key with its value
// through `w`. The index is an integer, or null when absent; the rows form a
// pretty array one level deeper ([] when empty).
void worst_offender_index_key_writer(json::ObjectWriter& w,
                                     const std::optional<std::uint64_t>& index) {
  json::Out o = w.key("worst_offender_index");
  if (index) {
    json::append_u64(o.buf, *index);
  } else {
    o.buf += "null";
  }
}

void per_agent_key_writer(json::ObjectWriter& w, const std::vector<CostProjectionRow>& rows) {
  json::write_array(w.key("per_agent"), rows, [](json::Out o, const CostProjectionRow& row) {
    row.write_json_pretty(o.buf, o.level);
  });
}

}  // namespace

void CostProjection::write_json_pretty(std::string& out, int level) const {
  json::ObjectWriter w(json::Out{out, true, level});
  json::write_json_u32_field(w, "runs_per_month", runs_per_month);
  json::write_json_f64_field(w, "current_monthly_usd", current_monthly_usd);
  json::write_json_f64_field(w, "optimised_monthly_usd", optimised_monthly_usd);
  json::write_json_f64_field(w, "savings_monthly_usd", savings_monthly_usd);
  json::write_json_f64_field(w, "savings_annual_usd", savings_annual_usd);
  json::write_json_f64_field(w, "overall_waste_pct", overall_waste_pct);
  worst_offender_index_key_writer(w, worst_offender_index);
  json::write_json_f64_field(w, "worst_offender_waste_pct", worst_offender_waste_pct);
  per_agent_key_writer(w, per_agent);
  w.end();
}

}  // namespace kf
