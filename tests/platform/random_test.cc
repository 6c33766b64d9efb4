#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kf::platform {
namespace {

TEST(UuidV4, FormatVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto r = uuid_v4();
    ASSERT_TRUE(r.has_value()) << r.error().chained();
    const std::string& u = *r;
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(u[j], '-') << u;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(u[j]), std::string::npos)
            << u << " at " << j;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(FillRandom, FillsLargeBuffersCompletely) {
  // getrandom may return fewer bytes than asked for large requests; every
  // 4 KiB block must still receive random bytes.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  ASSERT_TRUE(fill_random(buf));
  for (std::size_t block = 0; block < buf.size(); block += 4096) {
    bool any = false;
    for (std::size_t i = block; i < block + 4096; ++i) any = any || buf[i] != 0;
    EXPECT_TRUE(any) << "block at " << block << " left zero";
  }
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace kf::platform
