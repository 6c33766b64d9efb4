/*
 * Reads, validates, writes, signs and verifies run receipts. Text goes through the strict record
 * reader into a RunReceiptV1, then through validate, the envelope agreement check and last the
 * signature check. Signing and verifying both work on canonical_bytes, so a change to the field
 * order, the keys or the compact writer breaks signatures already made. Reader failures become a
 * Malformed ReceiptError in parse_run_receipt.
 */
#include "core/provenance/run_receipt.h"

#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "core/provenance/digest.h"
#include "core/provenance/rfc3339.h"
#include "platform/hex.h"

namespace kf {
namespace {

using ReceiptCheck = std::expected<void, ReceiptError>;

// The bare unexpected converts to any expected with a ReceiptError, so functions with different
// success types can return it directly.
std::unexpected<ReceiptError> malformed(std::string message) {
  return std::unexpected<ReceiptError>(ReceiptError::malformed(std::move(message)));
}

// The key texts of R's fields in declaration order.
template <class R>
constexpr auto field_keys() {
  // The array's size follows the record's declaration, so a newly declared field appears in the
  // unknown-key message by itself.
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      json::RecordTraits<R>::fields);
}

// The record reader's rules, except that an unknown key fails instead of
// being skipped and the array form is refused.
template <class R>
struct StrictReadRules : json::RecordReadRules<R> {
  // A positional array carries no keys, so the unknown-key rule could not apply to it.
  static constexpr bool array_form = false;
  static Status unknown_field(json::Reader& r, std::string_view key) {
    static constexpr auto kKeys = field_keys<R>();
    return fail(r.error("unknown field `" + std::string(key) + "`, expected " +
                        json::expected_alternatives(kKeys.data(), kKeys.size())));
  }
};

// Used for the receipt and again for its envelope, which keeps both levels equally strict.
template <class R>
Status read_strict_record(json::Reader& r, R& rec) {
  return json::read_record<R, StrictReadRules<R>>(r, rec);
}

// The text in double quotes with backslash escapes, as messages show values.
std::string quoted_text(std::string_view s) {
  // describe_string gives `string "..."`; the quoted part is what is wanted.
  return json::describe_string(s).substr(std::string_view("string ").size());
}

// Upper case is refused so that a value has one spelling and digests can be compared as text.
bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The limits named here must stay in step with is_receipt_identifier.
std::string identifier_message(std::string_view field) {
  return std::string(field) + " must be 1-128 ASCII letters, digits, '-' or '_'";
}

// Kept apart from validate because sign validates before it has set the flag and attached the
// envelope.
ReceiptCheck check_envelope_agreement(const RunReceiptV1& receipt) {
  if (receipt.is_signed && !receipt.signature) {
    return malformed("signed receipt is missing its signature envelope");
  }
  if (!receipt.is_signed && receipt.signature) {
    return malformed("unsigned receipt must not contain a signature envelope");
  }
  return {};
}

}  // namespace

// Compares plain byte ranges, so the locale has no influence and the bytes of a non-ASCII letter
// are refused.
bool is_receipt_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ReceiptError::display() const {
  if (kind == Kind::SignatureInvalid) return "run receipt signature is invalid";
  return "malformed run receipt: " + message;
}

Result<RunReceiptV1> RunReceiptV1::read_json(json::Reader& r) {
  RunReceiptV1 receipt;
  if (auto s = read_strict_record(r, receipt); !s) return fail(std::move(s.error()));
  return receipt;
}

Result<RunReceiptV1> RunReceiptV1::from_json_text(std::string_view text) {
  json::Reader r(text);
  auto receipt = read_json(r);
  if (!receipt) return receipt;
  // Without this a complete object followed by further text would be accepted.
  if (auto s = r.end_of_text(); !s) return fail(std::move(s.error()));
  return receipt;
}

std::string RunReceiptV1::write_json_pretty() const {
  std::string out;
  // This indented text is not what a signature covers; canonical_bytes writes the compact form.
  json::write_record(json::Out{out, true, 0}, *this);
  return out;
}

// sign and verify_signature run this again, because the fields are public and may have changed
// since parsing.
std::expected<void, ReceiptError> RunReceiptV1::validate() const {
  if (schema_version != kRunReceiptSchema) {
    return malformed("unsupported schema_version " + quoted_text(schema_version));
  }
  if (!is_receipt_identifier(run_id)) return malformed(identifier_message("run_id"));
  const std::pair<std::string_view, const std::optional<std::string>*> ids[] = {
      {"session_id", &session_id}, {"agent_id", &agent_id}, {"parent_agent_id", &parent_agent_id}};
  // An absent id passes, but one that is present and empty fails.
  for (const auto& [name, value] : ids) {
    if (*value && !is_receipt_identifier(**value)) return malformed(identifier_message(name));
  }
  // Thirty-two zeros pass the hex test, so the search for another character is what refuses them.
  if (trace_id &&
      (!is_lower_hex(*trace_id, 32) || trace_id->find_first_not_of('0') == std::string::npos)) {
    return malformed("trace_id must be 32 lowercase non-zero hex characters");
  }
  // Only the success of the parse counts. The text stays as written, so "Z" and "+00:00" give
  // different signed bytes.
  if (auto t = parse_rfc3339(created_at); !t) {
    return malformed("created_at is not RFC 3339: " + t.error().message());
  }
  if (privacy != "raw" && privacy != "local-redacted") {
    return malformed("unsupported privacy mode " + quoted_text(privacy));
  }
  // The flag fixes the one mode allowed, so false together with "hermetic_replay" fails.
  const std::string_view required_mode = replayable ? "hermetic_replay" : "non_replayable_receipt";
  if (verification_mode != required_mode) {
    return malformed("verification_mode must be " + quoted_text(required_mode) +
                     " when replayable is " + (replayable ? "true" : "false"));
  }
  const std::pair<std::string_view, const std::string*> digests[] = {
      {"audit_trace_sha256", &audit_trace_sha256},
      {"persisted_trace_sha256", &persisted_trace_sha256},
      {"report_sha256", &report_sha256}};
  for (const auto& [name, value] : digests) {
    if (!is_lower_hex(*value, 64)) {
      return malformed(std::string(name) + " must be 64 lowercase hex characters");
    }
  }
  // Both digests are known to be lower-case hex by now, so unequal text means unequal hashes. A
  // receipt that is not replayable may hold two different ones.
  if (replayable && audit_trace_sha256 != persisted_trace_sha256) {
    return malformed("replayable receipt must bind identical audit and persisted trace hashes");
  }
  return {};
}

// A signature cannot cover itself, so the envelope is dropped from a copy. is_signed stays in and
// is therefore covered.
std::string RunReceiptV1::canonical_bytes() const {
  RunReceiptV1 unsigned_copy = *this;
  unsigned_copy.signature.reset();
  std::string out;
  json::write_record(json::Out{out}, unsigned_copy);
  return out;
}

Status RunReceiptV1::sign(const Ed25519Seed& seed) {
  if (auto v = validate(); !v) return fail(v.error().display());
  // Must be set before the bytes are built: verification rebuilds them with signed true, and a
  // later change would make the signature fail.
  is_signed = true;
  signature.reset();
  const std::string bytes = canonical_bytes();
  const Ed25519Signature sig = ed25519_sign(seed, bytes);
  // The key comes from the same seed as the signature. Hex doubles the lengths: 32 bytes give 64
  // characters and 64 bytes give 128, as verify_signature demands.
  signature = RunReceiptSignature{
      "Ed25519", platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(seed))),
      platform::hex_encode(std::span<const std::uint8_t>(sig))};
  return {};
}

// Valid means that the fields match the key carried in the receipt's own envelope; whose key it
// is, is not decided here.
std::expected<SignatureStatus, ReceiptError> RunReceiptV1::verify_signature() const {
  if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
  if (auto v = check_envelope_agreement(*this); !v) return std::unexpected(std::move(v.error()));
  // The agreement check has run, so a missing envelope here implies signed is false. In the other
  // order, a signed receipt that lost its envelope would pass as Unsigned.
  if (!signature) return SignatureStatus::Unsigned;
  const RunReceiptSignature& env = *signature;
  if (env.algorithm != "Ed25519") {
    return malformed("unsupported signature algorithm " + quoted_text(env.algorithm));
  }
  // Checked before decoding, so upper-case hex is refused whatever the decoder accepts.
  if (!is_lower_hex(env.public_key, 64)) {
    return malformed("signature public_key must be 64 lowercase hex characters");
  }
  if (!is_lower_hex(env.signature, 128)) {
    return malformed("signature value must be 128 lowercase hex characters");
  }
  auto key_bytes = parse_hex_32(env.public_key);
  if (!key_bytes) return malformed(key_bytes.error().chained());
  auto sig = parse_hex_64(env.signature);
  if (!sig) return malformed(sig.error().chained());
  // Well-formed hex need not encode a usable key; that failure is Malformed, not SignatureInvalid.
  auto key = verifying_key_from_bytes(*key_bytes);
  if (!key) return malformed(key.error().chained());
  if (!ed25519_verify(*key, canonical_bytes(), *sig)) {
    return std::unexpected(ReceiptError::signature_invalid());
  }
  return SignatureStatus::Valid;
}

std::expected<RunReceiptV1, ReceiptError> parse_run_receipt(std::string_view text) {
  auto receipt = RunReceiptV1::from_json_text(text);
  if (!receipt) return malformed(receipt.error().chained());
  if (auto v = receipt->validate(); !v) return std::unexpected(std::move(v.error()));
  // Done here too, so a caller that only parses never gets a receipt whose flag and envelope
  // disagree.
  if (auto v = check_envelope_agreement(*receipt); !v) {
    return std::unexpected(std::move(v.error()));
  }
  return std::move(*receipt);
}

std::expected<VerifiedRunReceipt, ReceiptError> parse_and_verify_run_receipt(
    std::string_view text) {
  auto receipt = parse_run_receipt(text);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto status = receipt->verify_signature();
  if (!status) return std::unexpected(std::move(status.error()));
  return VerifiedRunReceipt{std::move(*receipt), *status};
}

}  // namespace kf

namespace kf::json {

Status StrictReceiptSignatureCodec::read(Reader& r, std::optional<RunReceiptSignature>& v) {
  auto is_null = r.read_null_if_present();
  if (!is_null) return fail(is_null.error());
  if (*is_null) {
    v.reset();
    return {};
  }
  // The envelope is created before it is read, so a failure can leave it partly filled; read_json
  // then returns the error and drops the whole receipt.
  return read_strict_record(r, v.emplace());
}

void StrictReceiptSignatureCodec::write(Out o, const std::optional<RunReceiptSignature>& v) {
  if (v) {
    write_record(o, *v);
  } else {
    // RunReceiptV1 omits an absent envelope, so its own text leaves the key out rather than
    // showing this null.
    o.buf += "null";
  }
}

JsonValue StrictReceiptSignatureCodec::to_value(const std::optional<RunReceiptSignature>& v) {
  return v ? record_to_value(*v) : JsonValue(nullptr);
}

}  // namespace kf::json
