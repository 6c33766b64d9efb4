#include "hosts/capture/receipt_verification.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/run_receipt.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

constexpr std::string_view kVerificationSchema = "kestrelfin-receipt-verification/v1";
constexpr std::string_view kBadVerifyKey =
    "expected verify key must be 64 lowercase hex characters";

// Exactly 64 characters, each 0-9 or a-f.
bool is_lowercase_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The members every verdict has.
ReceiptVerdict receipt_verdict(const std::string& receipt_path, std::string_view status,
                               std::string line, int exit_code) {
  ReceiptVerdict v;
  v.object["receipt"] = text::utf8_lossy(receipt_path);
  v.object["schema_version"] = std::string(kVerificationSchema);
  v.object["status"] = std::string(status);
  v.line = std::move(line);
  v.exit_code = exit_code;
  return v;
}

// A failure before any sibling was looked at.
ReceiptVerdict early_receipt_verdict(const std::string& receipt_path, std::string_view status,
                                     const std::string& error, int exit_code) {
  std::string upper(status);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  ReceiptVerdict v = receipt_verdict(receipt_path, status, upper + ": " + error, exit_code);
  v.object["authenticated"] = false;
  v.object["error"] = error;
  return v;
}

// What the sibling checks found.
struct SiblingFindings {
  JsonValue hash_checks = JsonValue::object();
  std::vector<std::string> mismatches;
  // The last problem that makes a sibling unusable.
  std::optional<std::string> sibling_message;
};

// Whether the file's metadata can be read (links followed).
bool sibling_present(const std::string& path) {
  auto kind = platform::stat_kind(path);
  return kind && *kind != platform::FileKind::missing;
}

void check_sibling_digest(const std::string& dir, std::string_view file, std::string_view check,
                          const std::string& expected, SiblingFindings& found) {
  const std::string path = platform::join_path(dir, file);
  std::string& value = found.hash_checks[std::string(check)].get_ref<std::string&>();
  if (!sibling_present(path)) {
    value = "not_present";
    return;
  }
  auto bytes = platform::read_file(path);
  if (!bytes) {
    value = "unreadable";
    found.sibling_message = "cannot read sibling artifact " + text::utf8_lossy(path) + ": " +
                            bytes.error().chained();
    return;
  }
  const std::string actual = sha256_hex(*bytes);
  if (actual == expected) {
    value = "verified";
    return;
  }
  value = "mismatch";
  found.mismatches.push_back(std::string(check) + " SHA-256 mismatch: receipt " + expected +
                             ", actual " + actual);
}

void check_sibling_manifest(const std::string& dir, const RunReceiptV1& receipt,
                            SiblingFindings& found) {
  const std::string path = platform::join_path(dir, "manifest.json");
  JsonValue& value = found.hash_checks["manifest_identity"];
  if (!sibling_present(path)) {
    value = "not_present";
    return;
  }
  auto text = platform::read_file(path);
  Result<JsonValue> manifest = fail("unread");
  if (!text) {
    manifest = fail(std::move(text.error()));
  } else if (!text::is_valid_utf8(*text)) {
    manifest = fail("stream did not contain valid UTF-8");
  } else {
    manifest = json::read_json_document(*text);
  }
  if (!manifest) {
    value = "malformed";
    found.sibling_message = "cannot parse sibling manifest: " + manifest.error().chained();
    return;
  }
  std::vector<std::pair<std::string_view, const std::string*>> fields = {
      {"run_id", &receipt.run_id},
      {"audit_trace_sha256", &receipt.audit_trace_sha256},
      {"persisted_trace_sha256", &receipt.persisted_trace_sha256}};
  for (const auto& [name, field] :
       std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4>{
           {{"trace_id", &receipt.trace_id},
            {"session_id", &receipt.session_id},
            {"agent_id", &receipt.agent_id},
            {"parent_agent_id", &receipt.parent_agent_id}}}) {
    if (*field) fields.emplace_back(name, &**field);
  }
  bool differs = false;
  for (const auto& [name, expected] : fields) {
    const std::string* actual = ingest::text_member(*manifest, name);
    if (actual == nullptr) {
      found.sibling_message = "sibling manifest is missing string field " + std::string(name);
    } else if (*actual != *expected) {
      differs = true;
      found.mismatches.push_back("manifest " + std::string(name) + " mismatch: receipt " +
                                 *expected + ", manifest " + *actual);
    }
  }
  value = differs ? "mismatch" : "verified";
}

JsonValue optional_text_value(const std::optional<std::string>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

}  // namespace

ReceiptVerdict verify_run_receipt(const std::string& receipt_path,
                                  const std::optional<std::string>& verify_key) {
  auto text = platform::read_file(receipt_path);
  if (text && !text::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) {
    std::string why = "cannot read receipt " + text::utf8_lossy(receipt_path) + ": " +
                      text.error().chained();
    // The usual cause: a run whose end-of-run hook never audited a transcript.
    if (auto exists = platform::path_exists(receipt_path); exists && !*exists) {
      why += " (a run gets its receipt when its end-of-run hook audits the host's transcript; "
             "a run without a transcript has none)";
    }
    return early_receipt_verdict(receipt_path, "malformed", why, 2);
  }
  auto verified = parse_and_verify_run_receipt(*text);
  if (!verified) {
    const bool tampered = verified.error().kind == ReceiptError::Kind::SignatureInvalid;
    return early_receipt_verdict(receipt_path, tampered ? "tampered" : "malformed",
                                 verified.error().display(), tampered ? 1 : 2);
  }
  const RunReceiptV1& receipt = verified->receipt;
  const bool is_signed = verified->status == SignatureStatus::Valid;

  std::optional<std::string> key = verify_key;
  if (!key) {
    key = platform::get_env("KESTRELFIN_VERIFY_KEY");
    if (key && !text::is_valid_utf8(*key)) key.reset();
  }
  if (key && !is_lowercase_hex_key(*key)) {
    return early_receipt_verdict(receipt_path, "malformed", std::string(kBadVerifyKey), 2);
  }
  const bool pinned = key && receipt.is_signed && receipt.signature &&
                      receipt.signature->public_key == *key;

  SiblingFindings found;
  // A pin is a promise about the signer: an unsigned receipt, whose digests
  // anyone can recompute, cannot keep it.
  if (key && !receipt.is_signed) {
    found.mismatches.emplace_back(
        "receipt is unsigned but an expected Ed25519 public key is pinned");
  } else if (key && !pinned) {
    found.mismatches.emplace_back("receipt signer does not match the expected Ed25519 public key");
  }
  std::string dir = platform::parent_path(receipt_path);
  if (dir.empty()) dir = ".";
  found.hash_checks["persisted_trace"] = "";
  found.hash_checks["report"] = "";
  check_sibling_digest(dir, "trace.json", "persisted_trace", receipt.persisted_trace_sha256,
                       found);
  check_sibling_digest(dir, "report.json", "report", receipt.report_sha256, found);
  check_sibling_manifest(dir, receipt, found);

  const auto with_checks = [&](ReceiptVerdict v, bool authenticated) {
    v.object["authenticated"] = authenticated;
    v.object["hash_checks"] = found.hash_checks;
    v.object["identity_valid"] = true;
    v.object["signature_status"] = is_signed ? "valid" : "unsigned";
    v.object["signer_pinned"] = pinned;
    return v;
  };
  if (found.sibling_message) {
    ReceiptVerdict v = with_checks(
        receipt_verdict(receipt_path, "malformed", "MALFORMED: " + *found.sibling_message, 2),
        is_signed);
    v.object["error"] = *found.sibling_message;
    return v;
  }
  if (!found.mismatches.empty()) {
    ReceiptVerdict v = with_checks(
        receipt_verdict(receipt_path, "tampered",
                        "TAMPERED: " + text::join(found.mismatches, "; "), 1),
        false);
    v.object["mismatches"] = found.mismatches;
    return v;
  }
  ReceiptVerdict v;
  JsonValue warnings = JsonValue::array();
  if (is_signed && pinned) {
    v = receipt_verdict(receipt_path, "valid",
                        "VALID: Ed25519 signer and available sibling artifacts verified", 0);
  } else if (!is_signed) {
    v = receipt_verdict(receipt_path, "unsigned",
                        "UNSIGNED: identity and available sibling hashes verified; receipt is "
                        "not authenticated",
                        0);
    warnings.push_back(
        "receipt hashes are internally valid but not cryptographically authenticated");
  } else {
    v = receipt_verdict(receipt_path, "valid",
                        "VALID BUT UNPINNED: signature matches its embedded key; do not trust "
                        "remotely without --verify-key",
                        0);
    warnings.push_back(
        "signature is valid for its embedded key, but the signer is not pinned; pass "
        "--verify-key or set KESTRELFIN_VERIFY_KEY before trusting a remote receipt");
  }
  v = with_checks(std::move(v), is_signed);
  v.object["agent_id"] = optional_text_value(receipt.agent_id);
  v.object["parent_agent_id"] = optional_text_value(receipt.parent_agent_id);
  v.object["run_id"] = receipt.run_id;
  v.object["session_id"] = optional_text_value(receipt.session_id);
  v.object["trace_id"] = optional_text_value(receipt.trace_id);
  v.object["trusted_offline_receipt"] = pinned;
  v.object["warnings"] = std::move(warnings);
  return v;
}

}  // namespace kf::hosts
