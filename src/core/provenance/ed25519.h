// Ed25519 (pure Ed25519 of RFC 8032: no context, no pre-hashing) for signing
// reports and run receipts: key derivation and signing from a 32-byte seed,
// decoding of an encoded public key with the strict point check of RFC 8032
// section 5.1.3, and verification in the safe form: cofactorless equation,
// canonical scalar, and no public key or commitment of small order (such a
// key, the identity among them, with such a commitment "verifies" any
// message). Non-canonical encodings never decode.
//
// The primitives are OpenSSL's; the point check is our own because OpenSSL
// takes any 32 bytes as a public key and fails only later, inside verify.
// Seeds never appear in any message this module produces.
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The message of every refused public-key encoding.
inline constexpr std::string_view kCannotDecompressPoint =
    "signature error: Cannot decompress Edwards point";

// The message of a public key of small order (order 1, 2, 4 or 8).
inline constexpr std::string_view kSmallOrderKey =
    "signature error: public key is a point of small order";

// A public key whose 32 bytes are known to encode a point of the curve that
// is not of small order.
class Ed25519VerifyingKey {
 public:
  const Ed25519PublicKeyBytes& bytes() const { return bytes_; }

 private:
  friend Result<Ed25519VerifyingKey> verifying_key_from_bytes(std::span<const std::uint8_t, 32>);
  explicit Ed25519VerifyingKey(const Ed25519PublicKeyBytes& b) : bytes_(b) {}
  Ed25519PublicKeyBytes bytes_;
};

// The public key of `seed` (SHA-512 of the seed, clamped scalar, multiple of
// the base point, compressed). Never fails.
Ed25519PublicKeyBytes ed25519_public_key(const Ed25519Seed& seed);

// The deterministic signature of `message` under the key pair of `seed`.
// Never fails.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);

// Decodes a public key as RFC 8032 section 5.1.3 does: the y coordinate must
// be below the field prime, x^2 = (y^2 - 1) / (d y^2 + 1) must have a square
// root, and x = 0 must come with a clear sign bit. Fails with
// kCannotDecompressPoint otherwise, and with kSmallOrderKey for one of the
// eight points of small order.
Result<Ed25519VerifyingKey> verifying_key_from_bytes(std::span<const std::uint8_t, 32> bytes);

// Whether `signature` is a valid signature of `message` under `key`, by the
// check of RFC 8032 section 5.1.7: the scalar half must be below the group
// order, and [S]B - [k]A must encode to the signature's first half, which
// must not encode a point of small order.
bool ed25519_verify(const Ed25519VerifyingKey& key, std::string_view message,
                    const Ed25519Signature& signature);

// Overwrites secret bytes (a seed, a text holding one) in a way the compiler
// does not drop as a dead store.
void wipe_secret(std::span<std::uint8_t> bytes);
void wipe_secret(std::string& text);

}  // namespace kf
