// Golden files: whole outputs kept under tests/data and compared byte for
// byte. With KF_UPDATE_GOLDEN set in the environment the files are rewritten
// from the code instead; read them and check them by hand before trusting
// them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/record_text.h"

namespace kf::test {

// Compares `text` with the file tests/data/{relative}, or rewrites the file.
void expect_golden(const std::string& relative, const std::string& text);

// The compact and pretty texts of `rec` match {stem}.compact.json and
// {stem}.pretty.json under tests/data, and each reads back to `rec`.
template <class T>
void expect_golden_record(const std::string& stem, const T& rec) {
  SCOPED_TRACE(stem);
  const std::string texts[] = {compact(rec), pretty(rec)};
  expect_golden(stem + ".compact.json", texts[0]);
  expect_golden(stem + ".pretty.json", texts[1]);
  for (const std::string& text : texts) {
    auto back = T::from_json_text(text);
    ASSERT_TRUE(back) << stem << ": " << back.error().chained();
    EXPECT_EQ(*back, rec) << stem;
  }
}

}  // namespace kf::test
