#include "core/provenance/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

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
    return fail(fmt::format("expected {} bytes ({} hex chars), got {} bytes", N,
                            2 * N, bytes->size()));
  }
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The one-shot digest fails only when OpenSSL cannot allocate its context;
  // there is no sensible result to hand back then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != 32) {
    std::abort();
  }
  return platform::hex_encode(std::span<const std::uint8_t>(digest, length));
}

// The one-shot and streamed digests fail only when OpenSSL cannot allocate
// its context; there is no sensible result to hand back then.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

std::string Sha256Stream::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) != 1 || length != 32) {
    std::abort();
  }
  return platform::hex_encode(std::span<const std::uint8_t>(digest, length));
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    std::abort();
  }
  // 32 bytes make 44 base64 characters and the terminating NUL.
  unsigned char encoded[48];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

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
