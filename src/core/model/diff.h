// One line of the optimal-path diff: keep, delete or trim one step of the
// audited trace. The analysis writes one line per step in step order; the
// savings estimate counts the tokens the lines keep.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

enum class DiffAction : std::uint8_t { Keep, Delete, Trim };

// The JSON text of an action: "keep", "delete" or "trim".
std::string_view as_str(DiffAction a);

struct DiffLine {
  DiffAction action = DiffAction::Keep;
  std::uint32_t step_id = 0;
  // The step's kind as plain text; read as any text, not as a StepType.
  std::string step_type;
  std::string description;
  std::optional<std::string> justification;
  std::uint32_t tokens_actual = 0;
  // 0 for a delete, the reduced count for a trim, none for a keep.
  std::optional<std::uint32_t> tokens_suggested;

  // The reader takes the object form, or an array of all seven values (the
  // optional ones need an element too, null for none). Every writer writes
  // all seven keys, absent optionals as null.
  KF_JSON_RECORD_MEMBERS(DiffLine);
  static Result<std::vector<DiffLine>> read_json_list(json::Reader& r);

  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

// The tokens a line keeps: tokens_actual for keep, 0 for delete, and for trim
// tokens_suggested when present, else tokens_actual.
std::uint32_t kept_tokens(const DiffLine& line);

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(DiffAction, "keep", "delete", "trim");

KF_JSON_RECORD(DiffLine, KF_REQUIRED(action), KF_REQUIRED(step_id), KF_REQUIRED(step_type),
               KF_REQUIRED(description), KF_OPTIONAL(justification), KF_REQUIRED(tokens_actual),
               KF_OPTIONAL(tokens_suggested));

}  // namespace kf::json
