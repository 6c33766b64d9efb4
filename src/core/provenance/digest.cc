#include "core/provenance/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

#include "platform/hex.h"

namespace kf {
namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> parse_hex_fixed(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != N) {
    return fail(
        fmt::format("expected {} bytes ({} hex chars), got {} bytes", N, 2 * N, bytes->size()));
  }
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The digests use OpenSSL's own SHA-256 routines, without its provider
// framework: the program links in only this code and the base64 encoder from
// libcrypto's archive, so a digest costs no library load and no start of the
// framework (which reads the OpenSSL configuration), for the same digest.
// OpenSSL 3 marks these entry points deprecated in favour of the framework.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// SHA-256 fails only on a null context; there is no sensible result to hand
// back then.
using Sha256Bytes = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Sha256Bytes sha256_bytes(std::string_view bytes) {
  SHA256_CTX ctx;
  Sha256Bytes digest;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1) {
    std::abort();
  }
  return digest;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const Sha256Bytes digest = sha256_bytes(bytes);
  return platform::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

Sha256Stream::Sha256Stream() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256Stream::update(std::string_view bytes) {
  if (SHA256_Update(static_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256Stream::hex_digest() {
  Sha256Bytes digest;
  if (SHA256_Final(digest.data(), static_cast<SHA256_CTX*>(ctx_)) != 1) std::abort();
  return platform::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string sha256_base64(std::string_view bytes) {
  const Sha256Bytes digest = sha256_bytes(bytes);
  // 32 bytes make 44 base64 characters and the terminating NUL.
  unsigned char encoded[48];
  const int n = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

#pragma GCC diagnostic pop

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // Length is checked first so an odd text is never scanned for bad digits.
  if (text.size() % 2 != 0) return fail("odd-length hex string");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = platform::hex_digit_value(static_cast<unsigned char>(text[i]));
    const int lo = platform::hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      return fail(fmt::format("invalid hex character at position {}", i));
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> parse_hex_32(std::string_view text) {
  return parse_hex_fixed<32>(text);
}

Result<std::array<std::uint8_t, 64>> parse_hex_64(std::string_view text) {
  return parse_hex_fixed<64>(text);
}

}  // namespace kf
