// Reader of Langfuse exports (one trace with its observations, several traces,
// a list of observations or a single observation, or a list response of the
// public API holding traces or observations under "data") into one Trace: every
// observation becomes one step, ordered by its time text. Members of an
// unexpected kind are passed over; only unreadable JSON and an export without
// observations fail.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "core/json/json_value.h"
#include "core/model/trace.h"

namespace kf {

// The trace of the export `input`. Fails with "Invalid JSON in Langfuse
// export" (caused by the JSON reader's error) or with "Langfuse export
// contains no observations".
Result<Trace> parse_langfuse_export(std::string_view input);

}  // namespace kf

namespace kf::ingest {

// The observations of `root` in collection order, as pointers into `root`
// (which must outlive them).
std::vector<const JsonValue*> collect_langfuse_observations(const JsonValue& root);

// True when `a` goes strictly before `b`: `a` has no order key and `b` has
// one, or both have one and `a`'s is smaller in byte order.
bool compare_by_timestamp(const JsonValue& a, const JsonValue& b);

// Sorts stably with compare_by_timestamp (each key is found once).
void sort_langfuse_observations(std::vector<const JsonValue*>& observations);

// The first of `keys` in `usage` that holds a count: a non-negative integer,
// or a text of an optional "+" and digits, within 64 bits.
std::optional<std::uint64_t> read_usage_count(const JsonValue& usage,
                                              const std::array<std::string_view, 4>& keys);

// The text form of a member's value: none for an absent member or null, a
// string's own text, the compact JSON text of anything else.
std::optional<std::string> value_as_text(const JsonValue* value);

}  // namespace kf::ingest
