// Shared helpers of the ingest tests: fixtures under tests/data/ingest, golden
// trace texts, results shown as their chained error or "<ok>", JSON lines
// built from records, and the steps' token counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/trace.h"
#include "platform/error.h"
#include "platform/files.h"
#include "support/test_data.h"

namespace kf::test {

inline std::string ingest_fixture(const std::string& name) {
  return read_test_data("ingest/" + name);
}

// The chained error of a failed result, or "<ok>".
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().chained();
}

// The records one a line, each ended by a line feed.
inline std::string json_lines(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += r + "\n";
  return out;
}

inline std::vector<std::uint32_t> step_tokens(const Trace& trace) {
  std::vector<std::uint32_t> out;
  for (const TraceStep& s : trace.steps) out.push_back(s.tokens);
  return out;
}

inline std::string pretty(const Trace& trace) {
  std::string out;
  trace.write_json_pretty(out);
  return out;
}

// Compares the pretty text of `trace` with tests/data/ingest/{name}; with
// KF_WRITE_GOLDEN set in the environment the file is rewritten instead.
inline void expect_golden_trace(const std::string& name, const Trace& trace) {
  const std::string rel = "ingest/" + name;
  const std::string text = pretty(trace);
  if (std::getenv("KF_WRITE_GOLDEN") != nullptr) {
    ASSERT_TRUE(platform::write_file_atomic(test_data_path(rel), text)) << rel;
    return;
  }
  EXPECT_EQ(text, read_test_data(rel)) << rel;
}

}  // namespace kf::test
