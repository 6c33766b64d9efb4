#include "platform/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kf::platform {
namespace {

TEST(HexEncode, LowerCaseZeroPaddedPairs) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x0a, 0x9c};
  EXPECT_EQ(hex_encode(bytes), "00ff0a9c");
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x0a\x9c", 4)), "00ff0a9c");
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

TEST(HexEncode, IntoAppendsAfterExistingText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x0a};
  std::string out = "sig=";
  hex_encode_into(bytes, out);
  hex_encode_into(std::string_view("\x7f", 1), out);
  EXPECT_EQ(out, "sig=00ff0a7f");
}

TEST(HexDigit, LowNibbleOnly) {
  EXPECT_EQ(hex_digit(0x0), '0');
  EXPECT_EQ(hex_digit(0xa), 'a');
  EXPECT_EQ(hex_digit(0xf), 'f');
  EXPECT_EQ(hex_digit(0x3c), 'c');
}

}  // namespace
}  // namespace kf::platform
