// Run receipts ("kestrelfin-run-receipt/v1"): a small record that binds one
// captured agent run (run, trace, session and agent identifiers) to the
// SHA-256 digests of the trace the audit read, the trace file kept beside
// the receipt and the report file, with an optional Ed25519 signature over
// its canonical bytes.
//
// Unlike the other records, a receipt is read strictly: one JSON object,
// unknown and repeated keys refused (also inside the signature envelope), and
// its writers leave absent optional fields out instead of writing null.
// Hashes, keys and signatures are compared as text: lower-case hex only.
// Every operation is a pure function of its arguments.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/provenance/ed25519.h"
#include "core/provenance/verify_error.h"
#include "platform/error.h"

namespace kf {

inline constexpr std::string_view kRunReceiptSchema = "kestrelfin-run-receipt/v1";

// The error of reading, validating and verifying a receipt.
struct ReceiptError {
  enum class Kind : std::uint8_t { Malformed, SignatureInvalid };
  Kind kind = Kind::Malformed;
  // The rule's or the reader's message (Malformed only).
  std::string message;

  static ReceiptError malformed(std::string message) {
    return {Kind::Malformed, std::move(message)};
  }
  static ReceiptError signature_invalid() { return {Kind::SignatureInvalid, {}}; }

  // "malformed run receipt: {message}" or "run receipt signature is invalid".
  std::string display() const;

  friend bool operator==(const ReceiptError&, const ReceiptError&) = default;
};

// The signature envelope; all three fields are required when it is present.
struct RunReceiptSignature {
  // "Ed25519".
  std::string algorithm;
  // The signer's 32-byte public key, 64 lower-case hex characters.
  std::string public_key;
  // The 64-byte signature, 128 lower-case hex characters.
  std::string signature;

  friend bool operator==(const RunReceiptSignature&, const RunReceiptSignature&) = default;
};

struct RunReceiptV1 {
  std::string schema_version;
  std::string run_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> parent_agent_id;
  std::string created_at;
  // "raw" or "local-redacted".
  std::string privacy;
  bool hermetic = false;
  bool replayable = false;
  // "hermetic_replay" when replayable, else "non_replayable_receipt".
  std::string verification_mode;
  std::string audit_trace_sha256;
  std::string persisted_trace_sha256;
  std::string report_sha256;
  // The JSON key "signed"; absent reads as false.
  bool is_signed = false;
  std::optional<RunReceiptSignature> signature;

  // Reads one receipt object strictly: unknown keys fail with "unknown field
  // `k`, expected one of `schema_version`, ...", repeated ones with
  // "duplicate field `k`", absent required ones (after the closing brace)
  // with "missing field `k`" naming the first in declaration order; null
  // means absent only for the optional fields. Every message ends with the
  // reader's " at line L column C".
  static Result<RunReceiptV1> read_json(json::Reader& r);
  // The same over a whole text, which may hold only whitespace around it.
  static Result<RunReceiptV1> from_json_text(std::string_view text);
  // Two-space indented object, fields in declaration order, absent optional
  // fields left out, no final line break.
  std::string write_json_pretty() const;

  // The ordered validation rules; the first that fails gives Malformed.
  // hermetic, signed and the envelope are not looked at.
  std::expected<void, ReceiptError> validate() const;
  // The compact JSON of the receipt without its envelope (the bytes that are
  // signed): absent optional fields left out, "signed" last. Rebuilt from
  // the field values, so a stored file's layout never matters. The writer
  // has no failure, so neither has this.
  std::string canonical_bytes() const;
  // Validates, sets signed, and attaches a fresh envelope signed by the key
  // pair of `seed`. A receipt that fails validation is left unchanged and
  // the error's message is the ReceiptError display text.
  Status sign(const Ed25519Seed& seed);
  // Valid, Unsigned, or the first failing rule: validation, envelope
  // agreement with signed, envelope shape, key decoding (all Malformed), and
  // last the signature itself (SignatureInvalid).
  std::expected<SignatureStatus, ReceiptError> verify_signature() const;

  friend bool operator==(const RunReceiptV1&, const RunReceiptV1&) = default;
};

// Whether `id` may be a receipt's run, session or agent id (which the hooks
// make): 1 to 128 characters, each an ASCII letter, digit, '-' or '_'.
bool is_receipt_identifier(std::string_view id);

// Reads, validates, and checks that signed and the envelope agree.
std::expected<RunReceiptV1, ReceiptError> parse_run_receipt(std::string_view text);

struct VerifiedRunReceipt {
  RunReceiptV1 receipt;
  SignatureStatus status = SignatureStatus::Unsigned;
};

// parse_run_receipt followed by verify_signature: the entry point of offline
// receipt verification. The first error of either is returned.
std::expected<VerifiedRunReceipt, ReceiptError> parse_and_verify_run_receipt(std::string_view text);

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(RunReceiptSignature, KF_REQUIRED(algorithm), KF_REQUIRED(public_key),
               KF_REQUIRED(signature));

// The envelope's codec: null is none, an object is read strictly.
struct StrictReceiptSignatureCodec {
  static Status read(Reader& r, std::optional<RunReceiptSignature>& v);
  static void write(Out o, const std::optional<RunReceiptSignature>& v);
  static JsonValue to_value(const std::optional<RunReceiptSignature>& v);
};

KF_JSON_RECORD(RunReceiptV1, KF_REQUIRED(schema_version), KF_REQUIRED(run_id),
               KF_OPTIONAL(trace_id, Omit::WhenAbsent), KF_OPTIONAL(session_id, Omit::WhenAbsent),
               KF_OPTIONAL(agent_id, Omit::WhenAbsent),
               KF_OPTIONAL(parent_agent_id, Omit::WhenAbsent), KF_REQUIRED(created_at),
               KF_REQUIRED(privacy), KF_REQUIRED(hermetic), KF_REQUIRED(replayable),
               KF_REQUIRED(verification_mode), KF_REQUIRED(audit_trace_sha256),
               KF_REQUIRED(persisted_trace_sha256), KF_REQUIRED(report_sha256),
               KF_DEFAULTED_AS("signed", is_signed),
               with_codec<StrictReceiptSignatureCodec>(KF_OPTIONAL(signature, Omit::WhenAbsent)));

}  // namespace kf::json
