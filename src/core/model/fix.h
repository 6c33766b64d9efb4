// Fixes: proposed changes to an agent's configuration derived from the waste
// found in a trace, each with the thing it applies to, the patch text, the
// tokens it is estimated to save per run, its risk class and that estimate
// step by step ("step_savings", [[step id, tokens], ...], left out when
// empty), by which the fixes of one trace are summed with each step once. Fixes travel in
// the report's "fixes" list and on their own as a pretty JSON array (the
// ".fixes.json" artifact). Besides the text reader there is a reader from an
// already parsed value tree, which the fixes-file reader uses.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

enum class FixType : std::uint8_t {
  ToolSchema,
  PromptInsert,
  TerminationGuard,
  ContextCompression,
  VerbosityReduction,
  HedgeReduction,
  CavemanPromptInsert,
  ReformulationGuard,
  GoalAnchor,
};

enum class FixRisk : std::uint8_t { Safe, NeedsReview, Dangerous };

// The JSON text of a fix type ("tool_schema"), which is also its display text.
std::string_view display(FixType t);
// The variant names ("ToolSchema", "NeedsReview") that two human-readable
// outputs print. No reader accepts them.
std::string_view debug_name(FixType t);
std::string_view debug_name(FixRisk r);

struct Fix {
  FixType fix_type = FixType::ToolSchema;
  std::string target;
  std::string patch;
  std::uint32_t estimated_token_savings = 0;
  // An absent "risk" key reads as needs_review; null is refused.
  FixRisk risk = FixRisk::NeedsReview;
  // The estimate's share of each step it is taken from, in step order, no
  // share above its step's tokens; their sum is the estimate. Empty in fixes
  // files written before the shares were recorded.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> step_savings;

  // The reader takes the object form, or an array of four to six values.
  KF_JSON_RECORD_MEMBERS(Fix);
  // Reads a whole text as a JSON array of fixes; only whitespace may follow.
  static Result<std::vector<Fix>> list_from_json_text(std::string_view text);

  // Reads one fix from a parsed object or array value. Failures carry the
  // text readers' messages without a position; an array longer than six
  // fails with "invalid length {n}, expected fewer elements in array".
  static Result<Fix> from_json_value(const JsonValue& v);
  // Reads an array value element by element; the first failure ends it. A
  // value that is no array fails with "invalid type: {found}, expected a
  // sequence".
  static Result<std::vector<Fix>> list_from_json_value(const JsonValue& v);

  // The index of the field whose key is exactly `key` (fix_type 0 ... step_savings
  // 5), or 6 for any other key.
  static std::size_t match_field(std::string_view key);

  friend bool operator==(const Fix&, const Fix&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(FixType, "tool_schema", "prompt_insert", "termination_guard", "context_compression",
             "verbosity_reduction", "hedge_reduction", "caveman_prompt_insert",
             "reformulation_guard", "goal_anchor");

KF_JSON_ENUM(FixRisk, "safe", "needs_review", "dangerous");

KF_JSON_RECORD(Fix, KF_REQUIRED(fix_type), KF_REQUIRED(target), KF_REQUIRED(patch),
               KF_REQUIRED(estimated_token_savings), KF_DEFAULTED(risk),
               KF_DEFAULTED(step_savings, Omit::WhenEmpty));

}  // namespace kf::json
