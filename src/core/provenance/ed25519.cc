#include "core/provenance/ed25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/shared_library.h"

namespace kf {
namespace {

// OpenSSL fails here only when it cannot allocate (or libcrypto cannot be
// loaded); the key sizes are fixed, so there is no input that could be
// refused. No result can be given then.
[[noreturn]] void crypto_failure() { std::abort(); }

// libcrypto's key, signature and big-number entry points, looked up when a
// key is first used. Linked in, libcrypto and its large tables of pointers
// would be loaded and relocated at every start, while most commands never
// sign or verify; the digests link in only OpenSSL's SHA-256 code.
#define KF_CRYPTO_ENTRY_POINTS(X)                                                                  \
  X(BN_CTX_end)                                                                                    \
  X(BN_CTX_free) X(BN_CTX_get) X(BN_CTX_new) X(BN_CTX_start) X(BN_add_word) X(BN_bin2bn) X(BN_cmp) \
      X(BN_copy) X(BN_is_one) X(BN_is_zero) X(BN_mod_add) X(BN_mod_exp) X(BN_mod_inverse)          \
          X(BN_mod_mul) X(BN_mod_sqr) X(BN_nnmod) X(BN_rshift1) X(BN_set_bit) X(BN_set_word)       \
              X(BN_sub) X(BN_sub_word) X(ERR_clear_error) X(EVP_DigestSign) X(EVP_DigestSignInit)  \
                  X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) \
                      X(EVP_PKEY_free) X(EVP_PKEY_get_raw_public_key)                              \
                          X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key)

struct Crypto {
#define KF_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  KF_CRYPTO_ENTRY_POINTS(KF_CRYPTO_MEMBER)
#undef KF_CRYPTO_MEMBER
};

#define KF_CRYPTO_STRING(x) #x
#define KF_CRYPTO_VERSION(x) KF_CRYPTO_STRING(x)

// The entry points, libcrypto loaded on the first call.
const Crypto& crypto() {
  static const Crypto loaded = [] {
    platform::SharedLibrary lib("libcrypto.so." KF_CRYPTO_VERSION(OPENSSL_VERSION_MAJOR));
    Crypto c;
#define KF_CRYPTO_BIND(name) lib.bind(c.name, #name);
    KF_CRYPTO_ENTRY_POINTS(KF_CRYPTO_BIND)
#undef KF_CRYPTO_BIND
    if (!lib.complete()) crypto_failure();
    return c;
  }();
  return loaded;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { crypto().EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { crypto().EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { crypto().BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The private key object of `seed`; OpenSSL cleans its copy when freed.
Pkey private_key(const Ed25519Seed& seed) {
  Pkey key(
      crypto().EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_failure();
  return key;
}

// What a 32-byte little-endian point encoding is.
enum class PointKind {
  not_a_point,  // y not below p, no square root, or x = 0 with the sign bit set
  small_order,  // a point of order 1, 2, 4 or 8
  ordinary,
};

// Classifies an encoding by RFC 8032 section 5.1.3. A square root of u/v
// exists exactly when u/v is 0 or its Legendre symbol (u/v)^((p-1)/2) is 1,
// so the root itself is not needed. The points of small order follow from y
// alone: order 1 and 2 are y = 1 and y = -1 (y^2 = 1), order 4 is y = 0, and
// order 8 are the points whose double has y = 0, which by the doubling
// formula y' = (x^2 + y^2) / (1 - d x^2 y^2) and the curve equation are those
// with d y^4 + 2 y^2 - 1 = 0.
PointKind classify_point(std::span<const std::uint8_t, 32> bytes) {
  const bool sign = (bytes[31] & 0x80) != 0;
  std::array<std::uint8_t, 32> big_endian;
  std::reverse_copy(bytes.begin(), bytes.end(), big_endian.begin());
  big_endian[0] &= 0x7f;

  const Crypto& c = crypto();
  BnCtx ctx(c.BN_CTX_new());
  if (!ctx) crypto_failure();
  c.BN_CTX_start(ctx.get());
  BIGNUM* p = c.BN_CTX_get(ctx.get());
  BIGNUM* y = c.BN_CTX_get(ctx.get());
  BIGNUM* d = c.BN_CTX_get(ctx.get());
  BIGNUM* t = c.BN_CTX_get(ctx.get());
  BIGNUM* u = c.BN_CTX_get(ctx.get());
  BIGNUM* v = c.BN_CTX_get(ctx.get());
  BIGNUM* w = c.BN_CTX_get(ctx.get());
  BIGNUM* e = c.BN_CTX_get(ctx.get());
  if (e == nullptr) crypto_failure();

  bool ok = true;
  // p = 2^255 - 19
  ok = ok && c.BN_set_word(t, 19) && c.BN_set_bit(p, 255) && c.BN_sub(p, p, t);
  ok = ok && c.BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y) != nullptr;
  if (!ok) crypto_failure();
  PointKind kind = PointKind::not_a_point;
  if (c.BN_cmp(y, p) < 0) {
    // d = -121665 / 121666 mod p
    ok = ok && c.BN_set_word(t, 121666) && c.BN_mod_inverse(d, t, p, ctx.get()) != nullptr;
    ok = ok && c.BN_set_word(t, 121665) && c.BN_mod_mul(d, d, t, p, ctx.get()) && c.BN_sub(d, p, d);
    // u = y^2 - 1, v = d y^2 + 1 (v is never 0: d is not a square)
    ok = ok && c.BN_mod_sqr(t, y, p, ctx.get());
    ok = ok && c.BN_copy(u, t) != nullptr && c.BN_sub_word(u, 1) && c.BN_nnmod(u, u, p, ctx.get());
    ok = ok && c.BN_mod_mul(v, d, t, p, ctx.get()) && c.BN_add_word(v, 1) &&
         c.BN_nnmod(v, v, p, ctx.get());
    // w = u / v = x^2
    ok = ok && c.BN_mod_inverse(v, v, p, ctx.get()) != nullptr &&
         c.BN_mod_mul(w, u, v, p, ctx.get());
    if (!ok) crypto_failure();
    bool point = false;
    if (c.BN_is_zero(w)) {
      // x = 0 has no negative form: a set sign bit is refused.
      point = !sign;
    } else {
      ok = ok && c.BN_copy(e, p) != nullptr && c.BN_sub_word(e, 1) && c.BN_rshift1(e, e) &&
           c.BN_mod_exp(u, w, e, p, ctx.get());
      if (!ok) crypto_failure();
      point = c.BN_is_one(u);
    }
    if (point) {
      // t still holds y^2; e = d y^4 + 2 y^2 - 1.
      ok = ok && c.BN_mod_sqr(e, t, p, ctx.get()) && c.BN_mod_mul(e, e, d, p, ctx.get()) &&
           c.BN_mod_add(e, e, t, p, ctx.get()) && c.BN_mod_add(e, e, t, p, ctx.get()) &&
           c.BN_sub_word(e, 1) && c.BN_nnmod(e, e, p, ctx.get());
      if (!ok) crypto_failure();
      const bool small = c.BN_is_zero(y) || c.BN_is_one(t) || c.BN_is_zero(e);
      kind = small ? PointKind::small_order : PointKind::ordinary;
    }
  }
  c.BN_CTX_end(ctx.get());
  return kind;
}

}  // namespace

Ed25519PublicKeyBytes ed25519_public_key(const Ed25519Seed& seed) {
  Pkey key = private_key(seed);
  Ed25519PublicKeyBytes out;
  std::size_t length = out.size();
  if (crypto().EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    crypto_failure();
  }
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  Pkey key = private_key(seed);
  MdCtx ctx(crypto().EVP_MD_CTX_new());
  if (!ctx) crypto_failure();
  Ed25519Signature out;
  std::size_t length = out.size();
  if (crypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      crypto().EVP_DigestSign(ctx.get(), out.data(), &length,
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) != 1 ||
      length != out.size()) {
    crypto_failure();
  }
  return out;
}

Result<Ed25519VerifyingKey> verifying_key_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  switch (classify_point(bytes)) {
    case PointKind::not_a_point:
      return fail(std::string(kCannotDecompressPoint));
    case PointKind::small_order:
      return fail(std::string(kSmallOrderKey));
    case PointKind::ordinary:
      break;
  }
  Ed25519PublicKeyBytes copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Ed25519VerifyingKey(copy);
}

bool ed25519_verify(const Ed25519VerifyingKey& key, std::string_view message,
                    const Ed25519Signature& signature) {
  // A commitment of small order lets one signature serve many messages and
  // keys; the safe form refuses it before the group equation is checked.
  if (classify_point(std::span<const std::uint8_t, 32>(signature.data(), 32)) ==
      PointKind::small_order) {
    return false;
  }
  Pkey pub(crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(),
                                                key.bytes().size()));
  if (!pub) crypto_failure();
  MdCtx ctx(crypto().EVP_MD_CTX_new());
  if (!ctx) crypto_failure();
  if (crypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) {
    crypto_failure();
  }
  // 1 is a valid signature; 0 and negative values are refusals, which leave
  // entries on the thread's OpenSSL error queue that nobody will read.
  const bool valid =
      crypto().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
  if (!valid) crypto().ERR_clear_error();
  return valid;
}

void wipe_secret(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void wipe_secret(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace kf
