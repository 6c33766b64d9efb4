/*
 * Pins SHA-256 hashing and hex decoding to known results. Hashing is checked in one call against
 * fixed digests, then piecewise against the one-call form, so the stream tests rest on the first
 * test. The decoding tests fix the exact error texts and which error wins when an input has
 * several faults. The fixed-size parsers report the same decoding errors as hex_decode and add a
 * check of the byte count after it.
 */
#include "core/provenance/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/hex.h"

namespace kf {
namespace {

// The 56-byte input fits one 64-byte block, but SHA-256 padding needs at least 9 more bytes, so a
// second block is processed.
TEST(Sha256Hex, KnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The whole view is hashed, not a C string cut at the first NUL.
      {"one NUL byte", std::string(1, '\0'),
       "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.name;
  }
}

// Pieces of any size, empty ones and those that cross the 64-byte blocks
// included, give the digest of the whole.
TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  // The cast wraps modulo 256; since 7 is odd, the first 256 bytes are all different, so misplaced
  // pieces change the content.
  for (int i = 0; i < 300; ++i) whole += static_cast<char>(i * 7);
  // Sizes 63, 64 and 65 end just before, on and just after a block boundary. With 299, a single
  // byte is left for the last update.
  for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 299u, 300u}) {
    Sha256Stream stream;
    // An empty update before any data must leave the state as it was.
    stream.update("");
    // The last substr is cut at the end of the text: pieces of 65 bytes end with one of 40.
    for (std::size_t at = 0; at < whole.size(); at += piece) stream.update(whole.substr(at, piece));
    EXPECT_EQ(stream.hex_digest(), sha256_hex(whole)) << piece;
  }
  // A stream that got no update yields the digest of the empty text.
  Sha256Stream empty;
  EXPECT_EQ(empty.hex_digest(), sha256_hex(""));
}

// The length is checked before the characters, so "zzz" is reported as odd. A bad character is
// reported by the byte offset where its pair starts: in "000G" the fault is at offset 3, but the
// message says 2. Signs and blanks are refused, though number parsers such as strtoul accept them.
TEST(HexDecode, ValidAndInvalidTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::uint8_t> bytes;  // expected when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"mixed case", "00fFaB0a", {0x00, 0xff, 0xab, 0x0a}, ""},
      {"odd length before bad character", "zzz", {}, "odd-length hex string"},
      {"odd length", "abc", {}, "odd-length hex string"},
      {"bad second digit of first pair", "0g", {}, "invalid hex character at position 0"},
      {"bad pair reported at its start", "00zz", {}, "invalid hex character at position 2"},
      {"upper G in second digit", "000G", {}, "invalid hex character at position 2"},
      {"plus sign", "00+f", {}, "invalid hex character at position 2"},
      {"minus sign", "-f00", {}, "invalid hex character at position 0"},
      {"space", "00 0", {}, "invalid hex character at position 2"},
      // U+00E9 is two bytes; its first byte sits at offset 3, inside pair 2.
      {"multi-byte character",
       "abc\xc3\xa9"
       "d",
       {},
       "invalid hex character at position 2"},
      {"multi-byte character aligned", "ab\xc3\xa9", {}, "invalid hex character at position 2"},
  };
  for (const Case& c : cases) {
    auto r = hex_decode(c.input);
    if (c.error.empty()) {
      // The assertion ends the test on failure, so the dereference below is reached only with a
      // value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chained();
      EXPECT_EQ(*r, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().chained(), c.error) << c.name;
    }
  }
}

// Checks run in a fixed order: odd length, bad characters, then the byte count. So 63 characters
// give the odd-length error from both parsers, 62 decode to 31 bytes and fail on the count, and
// "0x12" fails on its x although its length is wrong too.
TEST(ParseHexFixed, LengthAndDecodeErrors) {
  const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  struct Case {
    const char* name;
    std::string input;
    std::string error32;
    std::string error64;
  };
  const Case cases[] = {
      {"empty", "", "expected 32 bytes (64 hex chars), got 0 bytes",
       "expected 64 bytes (128 hex chars), got 0 bytes"},
      {"63 characters", seed_hex.substr(0, 63), "odd-length hex string", "odd-length hex string"},
      {"62 characters", seed_hex.substr(0, 62), "expected 32 bytes (64 hex chars), got 31 bytes",
       "expected 64 bytes (128 hex chars), got 31 bytes"},
      {"66 characters", seed_hex + "00", "expected 32 bytes (64 hex chars), got 33 bytes",
       "expected 64 bytes (128 hex chars), got 33 bytes"},
      {"bad character wins over length", "0x12", "invalid hex character at position 0",
       "invalid hex character at position 0"},
  };
  for (const Case& c : cases) {
    auto r32 = parse_hex_32(c.input);
    ASSERT_FALSE(r32.has_value()) << c.name;
    EXPECT_EQ(r32.error().chained(), c.error32) << c.name;
    auto r64 = parse_hex_64(c.input);
    ASSERT_FALSE(r64.has_value()) << c.name;
    EXPECT_EQ(r64.error().chained(), c.error64) << c.name;
  }
}

TEST(ParseHexFixed, AcceptsEitherCaseAndRoundTrips) {
  const std::string lower = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string upper = lower;
  // Hex digits are ASCII, so the char passed to toupper is not negative, as that function
  // requires.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  auto a = parse_hex_32(lower);
  auto b = parse_hex_32(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // The first and last bytes confirm that text order is kept as byte order.
  EXPECT_EQ(a->front(), 0x9d);
  EXPECT_EQ(a->back(), 0x60);
  EXPECT_EQ(platform::hex_encode(*b), lower);

  // Joining both spellings gives 128 characters of mixed case, which must encode back to lower
  // case throughout.
  const std::string sig_hex = lower + upper;
  auto sig = parse_hex_64(sig_hex);
  ASSERT_TRUE(sig.has_value()) << sig.error().chained();
  EXPECT_EQ(platform::hex_encode(*sig), lower + lower);
  // An input that is too long is refused, not cut to its first 32 bytes.
  EXPECT_FALSE(parse_hex_32(sig_hex).has_value());
}

}  // namespace
}  // namespace kf
