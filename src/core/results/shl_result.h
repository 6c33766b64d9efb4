// Result record of the sycophancy and hedging metric (SHL): the share of
// sentences that open with a preamble phrase or pile up hedges (lower is
// better). Its JSON forms come from the declaration below; every key is
// required and always written.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct ShlResult {
  double score = 0.0;  // flagged over all sentences, capped at 1, unrounded
  std::uint64_t flagged_sentences = 0;
  std::uint64_t total_sentences = 0;
  bool pass = false;  // score strictly under the target
  double target = 0.0;

  // Reads one result (object or array form) at the reader's position.
  static Result<ShlResult> read_json(json::Reader& r);
  // Append the compact / pretty text (pretty at nesting `level`).
  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  // The value tree: an object whose keys print in byte order.
  JsonValue to_json_value() const;

  friend bool operator==(const ShlResult&, const ShlResult&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<ShlResult> {
  static constexpr std::string_view name = "ShlResult";
  static constexpr auto fields =
      std::make_tuple(required("score", &ShlResult::score),
                      required("flagged_sentences", &ShlResult::flagged_sentences),
                      required("total_sentences", &ShlResult::total_sentences),
                      required("pass", &ShlResult::pass), required("target", &ShlResult::target));
};

}  // namespace kf::json
