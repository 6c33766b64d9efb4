/*
 * Turns a receipt file into a single verdict in three forms: a JSON object, a text line and an
 * exit code. verify_run_receipt reads and parses the receipt, settles the expected key and works
 * out whether the signer is pinned; a failure up to there ends in early_receipt_verdict. After
 * that the sibling checks collect what they find in one SiblingFindings without stopping at the
 * first problem, and checked_receipt_verdict ranks those findings. The JSON record declarations
 * sit between the structs and the functions because finished_verdict converts a VerdictObject
 * through them.
 */
#include "hosts/capture/receipt_verification.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_record.h"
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

// What each sibling check found: "verified", "mismatch", "not_present",
// "unreadable" (the digests) or "malformed" (the manifest).
struct SiblingChecks {
  std::string manifest_identity;
  std::string persisted_trace;
  std::string report;
};

// The verdict's JSON object. Every verdict names the receipt, the schema,
// its status and whether it is authenticated; a failure before the
// siblings were looked at adds only its error, the others add the checks,
// and a valid or unsigned one the receipt's identifiers (null when it has
// none) and its warnings.
struct VerdictObject {
  // The outer optional says whether the member is written at all, the inner one whether it has a
  // value. A receipt without an agent id thus gives null in a valid or unsigned verdict, while a
  // tampered or malformed verdict has no such member.
  std::optional<std::optional<std::string>> agent_id;
  bool authenticated = false;
  std::optional<std::string> error;
  std::optional<SiblingChecks> hash_checks;
  std::optional<bool> identity_valid;
  // Set only for a tampered verdict; a malformed one drops the collected mismatches and carries
  // just its error.
  std::optional<std::vector<std::string>> mismatches;
  std::optional<std::optional<std::string>> parent_agent_id;
  std::string receipt;
  std::optional<std::string> run_id;
  std::string schema_version;
  std::optional<std::optional<std::string>> session_id;
  std::optional<std::string> signature_status;
  std::optional<bool> signer_pinned;
  std::string status;
  std::optional<std::optional<std::string>> trace_id;
  std::optional<bool> trusted_offline_receipt;
  std::optional<std::vector<std::string>> warnings;
};

}  // namespace
}  // namespace kf::hosts

namespace kf::json {
KF_JSON_RECORD(hosts::SiblingChecks, KF_REQUIRED(manifest_identity), KF_REQUIRED(persisted_trace),
               KF_REQUIRED(report));
// The optional members are left out while unset, so each kind of verdict shows just what its code
// path filled in. A member added to the struct needs an entry here to reach the output.
KF_JSON_RECORD_NAMED(
    hosts::VerdictObject, "ReceiptVerification", KF_OPTIONAL(agent_id, Omit::WhenAbsent),
    KF_REQUIRED(authenticated), KF_OPTIONAL(error, Omit::WhenAbsent),
    KF_OPTIONAL(hash_checks, Omit::WhenAbsent), KF_OPTIONAL(identity_valid, Omit::WhenAbsent),
    KF_OPTIONAL(mismatches, Omit::WhenAbsent), KF_OPTIONAL(parent_agent_id, Omit::WhenAbsent),
    KF_REQUIRED(receipt), KF_OPTIONAL(run_id, Omit::WhenAbsent), KF_REQUIRED(schema_version),
    KF_OPTIONAL(session_id, Omit::WhenAbsent), KF_OPTIONAL(signature_status, Omit::WhenAbsent),
    KF_OPTIONAL(signer_pinned, Omit::WhenAbsent), KF_REQUIRED(status),
    KF_OPTIONAL(trace_id, Omit::WhenAbsent), KF_OPTIONAL(trusted_offline_receipt, Omit::WhenAbsent),
    KF_OPTIONAL(warnings, Omit::WhenAbsent));
}  // namespace kf::json

namespace kf::hosts {
namespace {

constexpr std::string_view kVerificationSchema = "kestrelfin-receipt-verification/v1";
constexpr std::string_view kBadVerifyKey =
    "expected verify key must be 64 lowercase hex characters";

// Exactly 64 characters, each 0-9 or a-f.
bool is_lowercase_hex_key(std::string_view key) {
  // The length is checked first, so a 64-character key with one uppercase digit fails in the loop
  // and a shorter one fails here. Uppercase is refused because the key is later compared with the
  // receipt's as plain text.
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The object every verdict starts from.
VerdictObject verdict_object(const std::string& receipt_path, std::string_view status) {
  VerdictObject v;
  // The path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is converted
  // for display only. File access keeps using the original path.
  v.receipt = text::utf8_lossy(receipt_path);
  v.schema_version = std::string(kVerificationSchema);
  v.status = std::string(status);
  return v;
}

// Callers set the status inside the object and pass the line and exit code separately, so the
// three have to be kept in agreement at each call.
ReceiptVerdict finished_verdict(const VerdictObject& object, std::string line, int exit_code) {
  return {json::record_to_value(object), std::move(line), exit_code};
}

// A failure before any sibling was looked at.
ReceiptVerdict early_receipt_verdict(const std::string& receipt_path, std::string_view status,
                                     const std::string& error, int exit_code) {
  std::string upper(status);
  // Works only for a status made of the letters a to z: 'm' is 109, and 109 - 97 + 65 gives 77,
  // 'M'. A space, digit or underscore in a new status would come out as some other character.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  VerdictObject v = verdict_object(receipt_path, status);
  v.authenticated = false;
  v.error = error;
  return finished_verdict(v, upper + ": " + error, exit_code);
}

// What the sibling checks found.
struct SiblingFindings {
  SiblingChecks checks;
  // Holds the pin's finding as well as those of the siblings, in the order they were checked; the
  // text line joins them in that order.
  std::vector<std::string> mismatches;
  // The last problem that makes a sibling unusable.
  std::optional<std::string> sibling_message;
};

// Whether the file's metadata can be read (links followed).
bool sibling_present(const std::string& path) {
  // A failed metadata query counts as absent too, so "unreadable" is left for a file that is seen
  // but whose bytes cannot be read.
  auto kind = platform::stat_kind(path);
  return kind && *kind != platform::FileKind::missing;
}

// Checks the digest of sibling `file` against `expected` into `value`.
void check_sibling_digest(const std::string& dir, std::string_view file, std::string_view check,
                          const std::string& expected, std::string& value, SiblingFindings& found) {
  const std::string path = platform::join_path(dir, file);
  if (!sibling_present(path)) {
    // An absent sibling adds neither a mismatch nor a message, so a receipt on its own can still
    // end with exit code 0.
    value = "not_present";
    return;
  }
  auto bytes = platform::read_file(path);
  if (!bytes) {
    value = "unreadable";
    // Goes into the message rather than the mismatches: the content is unknown, not known to
    // differ, so the verdict becomes malformed (2) and not tampered (1).
    found.sibling_message =
        "cannot read sibling artifact " + text::utf8_lossy(path) + ": " + bytes.error().chained();
    return;
  }
  // The digest covers the raw bytes, so even reformatting the JSON without changing its meaning is
  // a mismatch.
  const std::string actual = sha256_hex(*bytes);
  if (actual == expected) {
    value = "verified";
    return;
  }
  value = "mismatch";
  found.mismatches.push_back(std::string(check) + " SHA-256 mismatch: receipt " + expected +
                             ", actual " + actual);
}

// Compares the manifest's identifiers and digests with the receipt's, field by field as text.
// Unlike the digest checks it has to parse the file, and a manifest that cannot be read, is not
// UTF-8 or is not JSON ends here as "malformed".
void check_sibling_manifest(const std::string& dir, const RunReceiptV1& receipt,
                            SiblingFindings& found) {
  const std::string path = platform::join_path(dir, "manifest.json");
  std::string& value = found.checks.manifest_identity;
  if (!sibling_present(path)) {
    value = "not_present";
    return;
  }
  auto text = platform::read_file(path);
  // A placeholder, since the result needs some initial value; each of the three branches below
  // replaces it.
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
  // These three are compared every time. The pointers refer to strings inside `receipt`, which
  // outlives the list.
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
    // An identifier the receipt does not have is not compared, even if the manifest has one. With
    // a trace id and a session id but no agent ids, the list grows from three entries to five.
    if (*field) fields.emplace_back(name, &**field);
  }
  bool differs = false;
  for (const auto& [name, expected] : fields) {
    const std::string* actual = ingest::text_member(*manifest, name);
    if (actual == nullptr) {
      // The loop goes on after a missing field, so later mismatches are still collected and the
      // message names the last field missing.
      found.sibling_message = "sibling manifest is missing string field " + std::string(name);
    } else if (*actual != *expected) {
      differs = true;
      found.mismatches.push_back("manifest " + std::string(name) + " mismatch: receipt " +
                                 *expected + ", manifest " + *actual);
    }
  }
  value = differs ? "mismatch" : "verified";
}

// The pin's findings, then the siblings' beside the receipt.
SiblingFindings check_receipt_siblings(const std::string& receipt_path, const RunReceiptV1& receipt,
                                       const std::optional<std::string>& key, bool pinned) {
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
  // A bare file name such as "receipt.json" has no parent part; its siblings are then looked up in
  // the working directory.
  if (dir.empty()) dir = ".";
  check_sibling_digest(dir, "trace.json", "persisted_trace", receipt.persisted_trace_sha256,
                       found.checks.persisted_trace, found);
  check_sibling_digest(dir, "report.json", "report", receipt.report_sha256, found.checks.report,
                       found);
  // Runs last, so a problem with the manifest replaces a message left by an unreadable trace or
  // report.
  check_sibling_manifest(dir, receipt, found);
  return found;
}

// The verdict on a receipt that read and verified, from what the checks
// found: malformed, tampered, else valid (pinned or not) or unsigned.
ReceiptVerdict checked_receipt_verdict(const std::string& receipt_path, const RunReceiptV1& receipt,
                                       bool is_signed, bool pinned, SiblingFindings found) {
  // Builds the part shared by the verdicts reached after the sibling checks. The identity is
  // marked valid outright because a receipt that failed parse_and_verify_run_receipt never gets
  // this far.
  const auto with_checks = [&](std::string_view status, bool authenticated) {
    VerdictObject v = verdict_object(receipt_path, status);
    v.authenticated = authenticated;
    v.hash_checks = found.checks;
    v.identity_valid = true;
    v.signature_status = is_signed ? "valid" : "unsigned";
    v.signer_pinned = pinned;
    return v;
  };
  // Tested before the mismatches: if trace.json differs and report.json cannot be read, the
  // verdict is malformed with exit code 2, not tampered with 1.
  if (found.sibling_message) {
    VerdictObject v = with_checks("malformed", is_signed);
    v.error = *found.sibling_message;
    return finished_verdict(v, "MALFORMED: " + *found.sibling_message, 2);
  }
  if (!found.mismatches.empty()) {
    // Not authenticated even when the signature itself verified, because the receipt disagrees
    // with its pin or with the files beside it.
    VerdictObject v = with_checks("tampered", false);
    v.mismatches = found.mismatches;
    return finished_verdict(v, "TAMPERED: " + text::join(found.mismatches, "; "), 1);
  }
  std::string line;
  std::vector<std::string> warnings;
  // By now a given key that did not match has already ended as tampered, so a signed receipt that
  // is not pinned means no key was given at all.
  if (is_signed && pinned) {
    line = "VALID: Ed25519 signer and available sibling artifacts verified";
  } else if (!is_signed) {
    line =
        "UNSIGNED: identity and available sibling hashes verified; receipt is not "
        "authenticated";
    warnings.push_back(
        "receipt hashes are internally valid but not cryptographically authenticated");
  } else {
    line =
        "VALID BUT UNPINNED: signature matches its embedded key; do not trust remotely "
        "without --verify-key";
    warnings.push_back(
        "signature is valid for its embedded key, but the signer is not pinned; pass "
        "--verify-key or set KESTRELFIN_VERIFY_KEY before trusting a remote receipt");
  }
  VerdictObject v = with_checks(is_signed ? "valid" : "unsigned", is_signed);
  // Assigning an empty optional still sets the outer one, which is what makes a missing identifier
  // appear as null.
  v.agent_id = receipt.agent_id;
  v.parent_agent_id = receipt.parent_agent_id;
  v.run_id = receipt.run_id;
  v.session_id = receipt.session_id;
  v.trace_id = receipt.trace_id;
  // True only when an expected key was given and matched; a valid signature alone leaves it false
  // although `authenticated` is true.
  v.trusted_offline_receipt = pinned;
  v.warnings = std::move(warnings);
  return finished_verdict(v, std::move(line), 0);
}

}  // namespace

ReceiptVerdict verify_run_receipt(const std::string& receipt_path,
                                  const std::optional<std::string>& verify_key) {
  auto text = platform::read_file(receipt_path);
  // Folding bad UTF-8 into the read error lets both take the single failure path below.
  if (text && !text::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) {
    std::string why =
        "cannot read receipt " + text::utf8_lossy(receipt_path) + ": " + text.error().chained();
    // The usual cause: a run whose end-of-run hook never audited a transcript.
    if (auto exists = platform::path_exists(receipt_path); exists && !*exists) {
      why +=
          " (a run gets its receipt when its end-of-run hook audits the host's transcript; "
          "a run without a transcript has none)";
    }
    return early_receipt_verdict(receipt_path, "malformed", why, 2);
  }
  auto verified = parse_and_verify_run_receipt(*text);
  if (!verified) {
    // Only a signature that fails to verify counts as tampering (exit code 1); any other parse or
    // validation error is malformed (2).
    const bool tampered = verified.error().kind == ReceiptError::Kind::SignatureInvalid;
    return early_receipt_verdict(receipt_path, tampered ? "tampered" : "malformed",
                                 verified.error().display(), tampered ? 1 : 2);
  }
  const RunReceiptV1& receipt = verified->receipt;
  const bool is_signed = verified->status == SignatureStatus::Valid;

  // The argument wins over the environment, which is consulted only when no argument was passed.
  // An environment value that is not UTF-8 is treated as unset, whereas one that is text but no
  // key is an error below.
  std::optional<std::string> key = verify_key;
  if (!key) {
    key = platform::get_env("KESTRELFIN_VERIFY_KEY");
    if (key && !text::is_valid_utf8(*key)) key.reset();
  }
  // Checked after the receipt itself, so a receipt with an invalid signature is reported as
  // tampered even when the key is also badly formed.
  if (key && !is_lowercase_hex_key(*key)) {
    return early_receipt_verdict(receipt_path, "malformed", std::string(kBadVerifyKey), 2);
  }
  // False both without a key and with a key that does not match; check_receipt_siblings tells the
  // two apart by looking at `key` again. The signature is tested for presence before its public
  // key is read.
  const bool pinned =
      key && receipt.is_signed && receipt.signature && receipt.signature->public_key == *key;

  return checked_receipt_verdict(receipt_path, receipt, is_signed, pinned,
                                 check_receipt_siblings(receipt_path, receipt, key, pinned));
}

}  // namespace kf::hosts
