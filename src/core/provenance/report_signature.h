// Report signatures: the canonical bytes of a report, signing a report with
// an Ed25519 seed, and checking a report's signature.
//
// A signature covers the compact JSON of the report with analysis_duration_ms
// set to 0 and the manifest's signature and signing_key_pub written as null.
// It travels in the manifest as two lower-case hex fields: signature (128
// characters) and signing_key_pub (64 characters). Whitespace, key order and
// keys the report reader ignores in a stored report are not covered.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/report.h"
#include "core/provenance/ed25519.h"
#include "core/provenance/verify_error.h"
#include "platform/error.h"

namespace kf {

// The context message of a signing seed that is not 64 hex characters.
inline constexpr std::string_view kBadSigningKeyMessage =
    "KESTRELFIN_SIGNING_KEY must be 64 hex chars (32-byte Ed25519 seed)";

// The bytes a report signature covers (see above). The compact writer has no
// failure, so neither has this.
std::string canonical_report_bytes(const TraceReport& report);

// Signs `report` with the key pair of `seed`. The signed values are those of
// the report as it reads back from its compact JSON, so a later reader of the
// written report checks exactly what was signed. When the report has a
// manifest, its signature and signing_key_pub are then set (replacing any
// earlier values); without a manifest nothing changes and the call succeeds.
// Fails with "failed to deserialise report for float normalisation" (the
// reader's error as cause) when the written report does not read back; the
// report is then unchanged.
Status sign_report(TraceReport& report, const Ed25519Seed& seed);

// Decodes `seed_hex` (64 hex digits, either case) and signs as sign_report.
// A decoding failure is kBadSigningKeyMessage with the decoding message as
// cause; no message ever contains the seed text.
Status sign_report_with_hex_seed(TraceReport& report, std::string_view seed_hex);

// Checks the signature of `report`: Unsigned when it has no manifest or the
// manifest has neither signature field; SignatureInvalid when only one is
// present, either does not decode (128 and 64 hex digits, a public key that
// is a curve point), or the signature does not verify over the canonical
// bytes. The key checked against is `pinned_key` when given, else the
// report's own signing_key_pub. Valid otherwise.
std::expected<SignatureStatus, VerifyError> verify_report_signature(
    const TraceReport& report, const std::optional<Ed25519PublicKeyBytes>& pinned_key);

}  // namespace kf
