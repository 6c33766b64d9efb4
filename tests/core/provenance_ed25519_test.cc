// Ed25519 signing, public-key decoding and plain verification.
#include "core/provenance/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "core/provenance/digest.h"
#include "platform/hex.h"

namespace kf {
namespace {

std::array<std::uint8_t, 32> bytes32(std::string_view hex) { return *parse_hex_32(hex); }
std::array<std::uint8_t, 64> bytes64(std::string_view hex) { return *parse_hex_64(hex); }
std::string hex(std::span<const std::uint8_t> b) { return platform::hex_encode(b); }

constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view name, seed, pub, message_hex, sig;
  } cases[] = {
      {"test 1", kSeed1, kPub1, "", kSig1},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = bytes32(c.seed);
    auto message_bytes = *hex_decode(c.message_hex);
    const std::string message(message_bytes.begin(), message_bytes.end());
    EXPECT_EQ(hex(ed25519_public_key(seed)), c.pub);
    EXPECT_EQ(hex(ed25519_sign(seed, message)), c.sig);
    auto key = verifying_key_from_bytes(bytes32(c.pub));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(ed25519_verify(*key, message, bytes64(c.sig)));
    EXPECT_FALSE(ed25519_verify(*key, message + "x", bytes64(c.sig)));
  }
}

TEST(Ed25519, PublicKeyDecodingFollowsTheStrictPointRule) {
  struct Case {
    std::string_view name, hex;
    bool point;
  } cases[] = {
      {"signer key", kPub1, true},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"identity (small order)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"y above the prime", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"y = p (non-canonical 0)",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = verifying_key_from_bytes(bytes32(c.hex));
    ASSERT_EQ(key.has_value(), c.point);
    if (c.point) {
      EXPECT_EQ(hex(key->bytes()), c.hex);
    } else {
      EXPECT_EQ(key.error().chained(), "signature error: Cannot decompress Edwards point");
    }
  }
}

TEST(Ed25519, PlainVerification) {
  // The identity key is of small order and is not rejected: [S]B - [k]A is
  // just [S]B, so S = 1 with R = B verifies for any message.
  auto identity = verifying_key_from_bytes(
      bytes32("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(identity.has_value());
  const auto forged = bytes64(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519_verify(*identity, "any message", forged));

  // A scalar half at or above the group order is refused even when it is
  // congruent to the valid one (S + L).
  auto key = verifying_key_from_bytes(bytes32(kPub1));
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(ed25519_verify(
      *key, "",
      bytes64("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049d"
              "bb3013fbf29380d25bf5f0595bbe24655141438e7a101b")));
  // A valid signature under another key is refused.
  auto other = verifying_key_from_bytes(ed25519_public_key(Ed25519Seed{}));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(ed25519_verify(*other, "", bytes64(kSig1)));
}

}  // namespace
}  // namespace kf
