// Texts of records for tests: the compact and pretty JSON a record writes, and
// what reading a whole text as one record gives.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_record.h"

namespace kf::test {

// The compact text `rec.write_json` appends to an empty string.
template <class T>
std::string compact(const T& rec) {
  std::string out;
  rec.write_json(out);
  return out;
}

// The pretty text `rec.write_json_pretty` appends at nesting `level`.
template <class T>
std::string pretty(const T& rec, int level = 0) {
  std::string out;
  rec.write_json_pretty(out, level);
  return out;
}

// Reads the whole text as one T (only whitespace may follow it): "<ok>" on
// success, else the error chain.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json_text<T>(text);
  return r ? std::string("<ok>") : r.error().chained();
}

}  // namespace kf::test
