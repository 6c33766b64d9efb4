#include "platform/error.h"

#include <gtest/gtest.h>

namespace kf {
namespace {

TEST(Error, ChainedAndPlainDisplays) {
  Error e = Error::with_cause("Cannot read trace: a.json", Error("No such file or directory"));
  e.wrap("audit");
  EXPECT_EQ(e.message(), "audit");
  EXPECT_EQ(e.chained(), "audit: Cannot read trace: a.json: No such file or directory");
  Result<int> r = with_context(Result<int>(fail("inner")), "outer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chained(), "outer: inner");
}

}  // namespace
}  // namespace kf
