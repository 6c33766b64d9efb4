/*
 * Reads fixes from JSON text or from an already parsed value tree, and gives the names of their
 * types and risks. Text goes straight to the JSON codec. In the tree route, an object's keys are
 * matched to field indexes while an array's positions serve as the indexes, and one switch reads
 * the field for either form. Those indexes follow the KF_JSON_RECORD list in the header, so
 * reordering it means changing the switch and kFixRequired as well.
 */
#include "core/model/fix.h"

#include <array>

#include "core/model/value_reader.h"

namespace kf {
namespace {

// Indexed by the enum's numeric value, so the entries must stay in the order of FixType.
constexpr std::array<std::string_view, 9> kFixTypeNames = {
    "ToolSchema",          "PromptInsert",       "TerminationGuard",
    "ContextCompression",  "VerbosityReduction", "HedgeReduction",
    "CavemanPromptInsert", "ReformulationGuard", "GoalAnchor"};
constexpr std::array<std::string_view, 3> kFixRiskNames = {"Safe", "NeedsReview", "Dangerous"};

constexpr std::size_t kFixFields = json::field_count<Fix>();
// Fields 0..3 have no default; risk may be left off.
constexpr std::size_t kFixRequired = 4;

// Reads a fix type or risk from a value tree: a string value or a one-key
// object value with a null member (see value_reader.h for the messages).
Result<FixType> fix_type_from_json_value(const JsonValue& v) {
  return enum_from_json_value<FixType>(v);
}

Result<FixRisk> fix_risk_from_json_value(const JsonValue& v) {
  return enum_from_json_value<FixRisk>(v);
}

// Reads field `index` of a fix from its value.
Status read_fix_field(Fix& fix, std::size_t index, const JsonValue& v) {
  switch (index) {
    case 0: {
      auto t = fix_type_from_json_value(v);
      if (!t) return fail(t.error());
      fix.fix_type = *t;
      return {};
    }
    case 1:
    // Both are plain strings, so they share one read and the index picks the member.
    case 2: {
      auto s = string_from_json_value(v);
      if (!s) return fail(s.error());
      (index == 1 ? fix.target : fix.patch) = std::move(*s);
      return {};
    }
    case 3: {
      auto n = u32_from_json_value(v);
      if (!n) return fail(n.error());
      fix.estimated_token_savings = *n;
      return {};
    }
    case 4: {
      auto r = fix_risk_from_json_value(v);
      if (!r) return fail(r.error());
      fix.risk = *r;
      return {};
    }
    case 5: {
      if (!v.is_array()) return fail(invalid_type_value(v, "a sequence"));
      fix.step_savings.clear();
      fix.step_savings.reserve(v.size());
      for (const JsonValue& share : v) {
        // A share is exactly a pair: [3, 120] says that 120 of the saved tokens come from step 3.
        if (!share.is_array() || share.size() != 2) {
          return fail(invalid_type_value(share, "a tuple of size 2"));
        }
        auto id = u32_from_json_value(share[0]);
        if (!id) return fail(id.error());
        auto tokens = u32_from_json_value(share[1]);
        if (!tokens) return fail(tokens.error());
        fix.step_savings.emplace_back(*id, *tokens);
      }
      return {};
    }
    // Both callers pass only indexes below kFixFields. A field added to the record without a case
    // here would be ignored silently.
    default:
      return {};
  }
}

}  // namespace

std::string_view display(FixType t) { return json::enum_text(t); }
std::string_view debug_name(FixType t) { return kFixTypeNames[static_cast<std::size_t>(t)]; }
std::string_view debug_name(FixRisk r) { return kFixRiskNames[static_cast<std::size_t>(r)]; }

KF_JSON_RECORD_DEFINE(Fix)

Result<std::vector<Fix>> Fix::list_from_json_text(std::string_view text) {
  return json::from_json_text<std::vector<Fix>>(text);
}

Result<Fix> Fix::from_json_value(const JsonValue& v) {
  Fix fix;
  if (v.is_object()) {
    // A value tree holds each key once, so no key can repeat here.
    std::array<bool, kFixFields> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t i = match_field(it.key());
      // kFixFields stands for "no such field", so unknown keys are skipped; it must not reach
      // `seen`, which it would overrun.
      if (i == kFixFields) continue;
      seen[i] = true;
      if (auto s = read_fix_field(fix, i, it.value()); !s) return fail(s.error());
    }
    // Runs in field order, so when target and patch are both missing the message names target.
    for (std::size_t i = 0; i < kFixRequired; ++i)
      if (!seen[i]) return fail("missing field `" + std::string(json::field_key<Fix>(i)) + "`");
    return fix;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Elements are read before the length is judged, so a bad element in an array of the wrong
    // length reports its own error.
    for (std::size_t i = 0; i < kFixFields && i < n; ++i)
      if (auto s = read_fix_field(fix, i, v[i]); !s) return fail(s.error());
    // Three values fail here; four pass and leave risk at NeedsReview and step_savings empty.
    if (n < kFixRequired)
      return fail("invalid length " + std::to_string(n) + ", expected struct Fix with " +
                  std::to_string(kFixFields) + " elements");
    if (n > kFixFields)
      return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return fix;
  }
  return fail(invalid_type_value(v, "struct Fix"));
}

Result<std::vector<Fix>> Fix::list_from_json_value(const JsonValue& v) {
  if (!v.is_array()) return fail(invalid_type_value(v, "a sequence"));
  std::vector<Fix> fixes;
  fixes.reserve(v.size());
  for (const auto& elem : v) {
    auto fix = from_json_value(elem);
    if (!fix) return fail(fix.error());
    fixes.push_back(std::move(*fix));
  }
  return fixes;
}

std::size_t Fix::match_field(std::string_view key) { return json::match_field<Fix>(key); }

}  // namespace kf
