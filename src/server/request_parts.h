// Reading the parts of a request target: the path split into segments
// before each is percent-decoded (so "%2F" stays inside one segment), and
// the query string's form-encoded pairs.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf::server {

// "/api/traces/x" -> {"", "api", "traces", "x"}: the raw segments, still
// encoded.
std::vector<std::string_view> split_path(std::string_view path);

// %XX escapes decoded (an escape that is not two hex digits stays as it
// is); none when the result is not valid UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// The pairs of an application/x-www-form-urlencoded query, in order: '+'
// is a blank, %XX escapes decoded (invalid UTF-8 replaced by U+FFFD), a
// pair without '=' has an empty value, empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace kf::server
