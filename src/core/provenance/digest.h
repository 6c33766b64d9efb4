// Byte-level helpers of provenance: the program's one SHA-256 digest function
// and strict hex decoding into fixed-size key and signature material (32-byte
// seeds and public keys, 64-byte signatures). Hex encoding is platform's
// (platform/hex.h).
// Thread-safety: pure functions without state; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hex.h"

namespace kf {

// The SHA-256 digest of `bytes` as 64 lower-case hex characters. Never fails.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 digest of bytes handed over in pieces, for a text written out
// as it is produced: hex_digest() of the pieces in order equals sha256_hex
// of their concatenation.
// Thread-safety: one object per thread.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of every piece so far as 64 lower-case hex characters; ends
  // the stream (no update may follow).
  std::string hex_digest();

 private:
  void* ctx_;  // OpenSSL's SHA256_CTX, kept out of this header
};

// The SHA-256 digest of `bytes` in standard base64 with padding (44
// characters), the form of Content-Security-Policy source hashes. Never fails.
std::string sha256_base64(std::string_view bytes);

// The bytes of an even-length text of hex digit pairs (either case).
// Fails with "odd-length hex string" before looking at any character, or with
// "invalid hex character at position N", N being the offset of the first bad
// pair (always even). Never returns a partial result.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Exactly 32 decoded bytes (a seed or public key). Fails with the error of
// hex_decode, or with "expected 32 bytes (64 hex chars), got N bytes".
Result<std::array<std::uint8_t, 32>> parse_hex_32(std::string_view text);

// Exactly 64 decoded bytes (a signature). Fails with the error of hex_decode,
// or with "expected 64 bytes (128 hex chars), got N bytes".
Result<std::array<std::uint8_t, 64>> parse_hex_64(std::string_view text);

}  // namespace kf
