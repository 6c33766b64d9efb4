// The stored form of OTLP span parts: what is packed reads back as itself
// (a typical part at a fraction of its length), and bytes that are not a
// packed part of ours fail as corruption without reading past what they hold.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/packed_bytes.h"
#include "store/part_codec.h"

namespace kf::store_detail {
namespace {

// A part as the receiver writes one: a reasoning step with its usage.
std::string typical_part(int n) {
  return R"({"span_id":"5f3c0a9e1b2d)" + std::to_string(1000 + n) +
         R"(","parent_span_id":"a1b2c3d4e5f60718","start_time":"1734012345000000000",)"
         R"("end_time":"1734012346000000000","resource_agent_name":"planner","scope":"ai",)"
         R"("token_usage":{"input_tokens":1200,"output_tokens":)" +
         std::to_string(80 + n) +
         R"(,"total_source":"derived_from_reported_input_output","total_tokens":1300},)"
         R"("step":{"id":)" + std::to_string(n) +
         R"(,"type":"reasoning","content":"[redacted sha256=9c1185a5c5e9fc54612808977ee8f548b2258d31 chars=412]",)"
         R"("tokens":1300,"flags":[],"flag_details":[]},"provider_reported":true,"usage_clean":true})";
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PartCodec, WhatIsPackedReadsBackAsItself) {
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  const std::vector<std::string> texts = {
      "", "{}", typical_part(1), std::string(200000, 'a'), noise, std::string("{\0}", 3)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const std::string packed = pack_part_text(text);
    ASSERT_TRUE(is_packed_part(packed));
    auto back = unpack_part_text(packed);
    ASSERT_TRUE(back) << back.error().chained();
    EXPECT_EQ(*back, text);
  }
  // The dictionary holds what parts repeat: a typical part packs to well
  // under a third of its length.
  const std::string part = typical_part(7);
  EXPECT_LT(pack_part_text(part).size() * 3, part.size());
  // A part an earlier version packed against the dictionary without tables
  // still reads.
  const std::string earlier = from_hex(
      "01fd01000028b52ffd60fd00cd0400f2061517a0a73903b2df891544da5e54c5fd2464272925abab5223"
      "8740f96c06beaac07bc2cc520c16cbe48e92c9a39fa38dcc5bf3b12d0308032138853c8e332090feacdc"
      "33742949cf330c55e1f3d646154e738a2c3d17002d0808680b86823950378f2087704b2012114447a281"
      "400874f83193e15c08a6c355160ea3abe1e92236094201c08fa82c9e0b0470e2805f6f015f7aa1b90504");
  ASSERT_TRUE(is_packed_part(earlier));
  auto earlier_text = unpack_part_text(earlier);
  ASSERT_TRUE(earlier_text) << earlier_text.error().chained();
  EXPECT_EQ(*earlier_text, typical_part(5));
  // A text is never taken for a packed part.
  EXPECT_FALSE(is_packed_part(part));
  EXPECT_FALSE(is_packed_part(""));
}

TEST(PartCodec, BytesThatAreNoPackedPartFailAsCorruption) {
  const std::string good = pack_part_text(typical_part(3));
  auto with_length = [&](std::uint64_t length) {
    std::string header;
    put_packed_uint(header, length, 4);
    return good.substr(0, 1) + header + good.substr(5);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a text", typical_part(3)},
      {"an unknown format byte", "\x03" + good.substr(1)},
      {"a frame of the other dictionary", "\x01" + good.substr(1)},
      {"the header alone", good.substr(0, 5)},
      {"a header cut short", good.substr(0, 3)},
      {"a frame cut short", good.substr(0, good.size() - 4)},
      {"bytes after the frame", good + "xyz"},
      {"a length one short", with_length(typical_part(3).size() - 1)},
      {"a length one long", with_length(typical_part(3).size() + 1)},
      {"a length no frame of its size holds", with_length(0xFFFFFFFFu)},
      {"a frame that is not zstd", good.substr(0, 5) + std::string(40, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = unpack_part_text(c.bytes);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), ErrorKind::Corruption);
  }
}

}  // namespace
}  // namespace kf::store_detail
