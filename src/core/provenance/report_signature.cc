/*
 * Signs a report and checks its signature over one shared byte form, the compact JSON with the
 * fields that signing itself fills in cleared. Signing reads the report back from its own JSON,
 * signs those bytes, then stores signature and public key as hex in the manifest. Verification
 * decodes both fields, rebuilds the bytes from the report it is given and checks them. Both sides
 * must build the bytes the same way, or existing signatures stop verifying.
 */
#include "core/provenance/report_signature.h"

#include <span>
#include <utility>

#include "core/provenance/digest.h"
#include "platform/hex.h"

namespace kf {
namespace {

std::unexpected<VerifyError> signature_invalid() {
  return std::unexpected<VerifyError>(VerifyError{VerifyError::SignatureInvalid{}});
}

}  // namespace

std::string canonical_report_bytes(const TraceReport& report) {
  TraceReport copy = report.clone();
  // Reports that differ only in duration, say 1200 and 3400 ms, give the same bytes.
  copy.analysis_duration_ms = 0;
  if (copy.manifest) {
    // A signature cannot cover itself; clearing both fields also lets a signed report be signed
    // again over the same bytes.
    copy.manifest->signature.reset();
    copy.manifest->signing_key_pub.reset();
  }
  std::string out;
  copy.write_json(out);
  return out;
}

Status sign_report(TraceReport& report, const Ed25519Seed& seed) {
  // Written and read back first: a double whose text does not read back to
  // the same value is signed as a later reader of the report will see it.
  std::string text;
  report.write_json(text);
  auto reread = TraceReport::from_json_text(text);
  if (!reread) {
    return fail(Error::with_cause("failed to deserialise report for float normalisation",
                                  std::move(reread.error())));
  }
  const std::string bytes = canonical_report_bytes(*reread);
  const Ed25519Signature signature = ed25519_sign(seed, bytes);
  // Set only after the read-back succeeded, so a failure leaves the report untouched.
  if (report.manifest) {
    report.manifest->signature = platform::hex_encode(std::span<const std::uint8_t>(signature));
    report.manifest->signing_key_pub =
        platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(seed)));
  }
  return {};
}

Status sign_report_with_hex_seed(TraceReport& report, std::string_view seed_hex) {
  auto seed = parse_hex_32(seed_hex);
  if (!seed) {
    return fail(Error::with_cause(std::string(kBadSigningKeyMessage), std::move(seed.error())));
  }
  Status result = sign_report(report, *seed);
  // Runs whether signing succeeded or failed, hence the status is held in a local first.
  wipe_secret(*seed);
  return result;
}

std::expected<SignatureStatus, VerifyError> verify_report_signature(
    const TraceReport& report, const std::optional<Ed25519PublicKeyBytes>& pinned_key) {
  if (!report.manifest) return SignatureStatus::Unsigned;
  const RunManifest& m = *report.manifest;
  if (!m.signature && !m.signing_key_pub) return SignatureStatus::Unsigned;
  if (!m.signature || !m.signing_key_pub) return signature_invalid();

  // Decoding failures are dropped: any of them means a broken signature.
  auto signature = parse_hex_64(*m.signature);
  if (!signature) return signature_invalid();
  // The report's own key must decode to an acceptable point even when a pinned key does the
  // checking.
  auto own_key_bytes = parse_hex_32(*m.signing_key_pub);
  if (!own_key_bytes) return signature_invalid();
  auto own_key = verifying_key_from_bytes(*own_key_bytes);
  if (!own_key) return signature_invalid();

  const std::string bytes = canonical_report_bytes(report);
  if (pinned_key) {
    auto pinned = verifying_key_from_bytes(*pinned_key);
    if (!pinned || !ed25519_verify(*pinned, bytes, *signature)) return signature_invalid();
  } else if (!ed25519_verify(*own_key, bytes, *signature)) {
    return signature_invalid();
  }
  return SignatureStatus::Valid;
}

}  // namespace kf
