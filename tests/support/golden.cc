/*
 * Compares a text with its stored file, or rewrites that file when KF_UPDATE_GOLDEN is set, even
 * to an empty value.
 */
#include "support/golden.h"

#include <cstdlib>

#include "platform/files.h"
#include "support/test_data.h"

namespace kf::test {

void expect_golden(const std::string& relative, const std::string& text) {
  if (std::getenv("KF_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(platform::write_file_atomic(test_data_path(relative), text)) << relative;
    return;
  }
  EXPECT_EQ(text, read_test_data(relative)) << relative;
}

}  // namespace kf::test
