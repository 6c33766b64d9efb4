// Ed25519 signing, public-key decoding and verification in the safe form.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "core/provenance/digest.h"
#include "core/provenance/ed25519.h"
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
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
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

TEST(Ed25519, PublicKeyDecodingRefusesNonPointsAndSmallOrder) {
  constexpr std::string_view kNotAPoint = "signature error: Cannot decompress Edwards point";
  constexpr std::string_view kSmall = "signature error: public key is a point of small order";
  struct Case {
    std::string_view name, hex;
    std::string_view error;  // empty: the key decodes
  } cases[] = {
      {"signer key", kPub1, ""},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       kNotAPoint},
      {"y above the prime", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       kNotAPoint},
      {"y = p (non-canonical 0)",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kNotAPoint},
      {"y = p + 1 (non-canonical identity)",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kNotAPoint},
      {"x = 0 with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", kNotAPoint},
      // The eight points of small order.
      {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000",
       kSmall},
      {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       kSmall},
      {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000",
       kSmall},
      {"y = 0, negative x (order 4)",
       "0000000000000000000000000000000000000000000000000000000000000080", kSmall},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", kSmall},
      {"order 8, negative x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       kSmall},
      {"order 8, -y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", kSmall},
      {"order 8, -y, negative x",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", kSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = verifying_key_from_bytes(bytes32(c.hex));
    ASSERT_EQ(key.has_value(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(hex(key->bytes()), c.hex);
    } else {
      EXPECT_EQ(key.error().chained(), c.error);
    }
  }
}

// A signature that satisfies the group equation with the commitment R of our
// choosing, made from the signer's secret scalar: S = r + k a (mod L), where
// R = [r]B and k = SHA-512(R || A || M). r = 0 gives R the identity.
Ed25519Signature signature_with_commitment(const Ed25519Seed& seed, std::string_view r_hex,
                                           unsigned r_scalar, std::string_view message) {
  unsigned char h[64];
  SHA512(seed.data(), seed.size(), h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  const auto pub = ed25519_public_key(seed);
  const auto r = bytes32(r_hex);
  std::string k_input(r.begin(), r.end());
  k_input.append(pub.begin(), pub.end());
  k_input.append(message);
  unsigned char k_hash[64];
  SHA512(reinterpret_cast<const unsigned char*>(k_input.data()), k_input.size(), k_hash);

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_lebin2bn(h, 32, nullptr);
  BIGNUM* k = BN_lebin2bn(k_hash, 64, nullptr);
  BIGNUM* l = nullptr;
  // L = 2^252 + 27742317777372353535851937790883648493
  BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  BIGNUM* s = BN_new();
  BN_mod_mul(s, k, a, l, ctx);
  BN_add_word(s, r_scalar);
  BN_nnmod(s, s, l, ctx);
  Ed25519Signature out{};
  std::copy(r.begin(), r.end(), out.begin());
  BN_bn2lebinpad(s, out.data() + 32, 32);
  for (BIGNUM* n : {a, k, l, s}) BN_free(n);
  BN_CTX_free(ctx);
  return out;
}

TEST(Ed25519, VerificationInTheSafeForm) {
  // The identity key with R = B and S = 1 satisfies [S]B - [k]A = R for any
  // message: decoding refuses the key, so no report can carry it.
  EXPECT_FALSE(verifying_key_from_bytes(
      bytes32("0100000000000000000000000000000000000000000000000000000000000000")));

  // With an ordinary key, the equation holds for R = B (r = 1) and for R the
  // identity (r = 0); the second commitment is of small order and refused.
  const Ed25519Seed seed = bytes32(kSeed1);
  auto key = verifying_key_from_bytes(bytes32(kPub1));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(ed25519_verify(
      *key, "m",
      signature_with_commitment(
          seed, "5866666666666666666666666666666666666666666666666666666666666666", 1, "m")))
      << "the construction satisfies the equation";
  EXPECT_FALSE(ed25519_verify(
      *key, "m",
      signature_with_commitment(
          seed, "0100000000000000000000000000000000000000000000000000000000000000", 0, "m")));

  // A scalar half at or above the group order is refused even when it is
  // congruent to the valid one (S + L).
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
