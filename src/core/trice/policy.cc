/*
 * Converts a policy to and from JSON through the field lists declared in the header. Reading
 * returns the first error met, never a partly filled policy.
 */
#include "core/trice/policy.h"

namespace kf {

KF_JSON_RECORD_DEFINE(TriceDecision)

JsonValue trice_constraints() {
  JsonValue c = JsonValue::object();
  c["evidence_recall_min"] = 0.95;
  c["locked_anchors_unchanged"] = true;
  c["pass_rate_noninferiority_pp"] = static_cast<std::int64_t>(-2);
  return c;
}

Result<TricePolicy> TricePolicy::read_json(std::string_view text) {
  json::Reader r(text, kTricePolicyMaxDepth);
  TricePolicy policy;
  if (auto s = json::read_record(r, policy); !s) return fail(std::move(s.error()));
  // A complete record may still have other text after it, which must fail too.
  if (auto s = r.end_of_text(); !s) return fail(std::move(s.error()));
  return policy;
}

std::string TricePolicy::write_json_pretty() const {
  std::string out;
  json::write_record(json::Out{out, true, 0}, *this);
  return out;
}

}  // namespace kf
