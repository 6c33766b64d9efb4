/*
 * Resolves fixture names against the directory in KF_TEST_DATA_DIR and reads whole files as raw
 * bytes.
 */
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kf::test {

std::string test_data_path(const std::string& relative) {
  return std::string(KF_TEST_DATA_DIR) + "/" + relative;
}

std::string read_test_data(const std::string& relative) {
  std::ifstream in(test_data_path(relative), std::ios::binary);
  // Non-fatal: after a failed open the function still returns, with an empty string.
  EXPECT_TRUE(in.good()) << "missing fixture " << relative;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kf::test
