// Run receipts: strict reader, writers, validation order, signing and
// offline verification.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/provenance/digest.h"
#include "core/provenance/run_receipt.h"
#include "platform/hex.h"

namespace kf {
namespace {

// The two digests come from different words, so kReportHash doubles as a well-formed digest that
// does not match the trace hash. The binding cases depend on that difference.
const std::string kTraceHash = sha256_hex("trace");
const std::string kReportHash = sha256_hex("report");
// A fixed seed makes signatures repeatable and lets the pretty-form test name the expected public
// key in full.
const Ed25519Seed kSeed =
    *parse_hex_32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// Baseline that passes validation, so a test can break one rule at a time. Its fields depend on
// each other: replayable being true requires the mode "hermetic_replay" and equal audit and
// persisted hashes. agent_id and parent_agent_id stay unset, which the writer tests rely on.
RunReceiptV1 valid_receipt() {
  RunReceiptV1 r;
  r.schema_version = "kestrelfin-run-receipt/v1";
  r.run_id = "run-20240501_a";
  r.trace_id = "0123456789abcdef0123456789abcdef";
  r.session_id = "sess_1";
  r.created_at = "2024-05-01T12:00:00.250+00:00";
  r.privacy = "raw";
  r.hermetic = true;
  r.replayable = true;
  r.verification_mode = "hermetic_replay";
  r.audit_trace_sha256 = kTraceHash;
  r.persisted_trace_sha256 = kTraceHash;
  r.report_sha256 = kReportHash;
  return r;
}

// sign sets is_signed and fills the signature envelope; callers read r.signature directly, so a
// failed signing here would break them too.
RunReceiptV1 signed_receipt() {
  RunReceiptV1 r = valid_receipt();
  EXPECT_TRUE(r.sign(kSeed).has_value());
  return r;
}

// Changes only the first occurrence of from. When from is missing, the test fails and the text
// comes back unchanged, so a case whose edit no longer matches the writer's layout cannot pass
// unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "Valid", "Unsigned" or the error's display text.
std::string outcome(std::string_view text) {
  // The text overload runs the full path: reading, field validation, envelope checks and signature
  // verification. The status sits beside the parsed receipt in the result.
  auto r = parse_and_verify_run_receipt(text);
  if (!r) return r.error().display();
  return r->status == SignatureStatus::Valid ? "Valid" : "Unsigned";
}

// The in-memory overload skips the JSON reader, and verify_signature yields the bare status. Both
// overloads give the same strings, so tests can compare the two routes.
std::string outcome(const RunReceiptV1& receipt) {
  auto r = receipt.verify_signature();
  if (!r) return r.error().display();
  return *r == SignatureStatus::Valid ? "Valid" : "Unsigned";
}

// Follows one receipt from unsigned to signed and back through the reader, because the three forms
// differ just in how they treat signed and signature.
TEST(RunReceipt, PrettyAndCanonicalForms) {
  RunReceiptV1 r = valid_receipt();
  // The unset agent_id and parent_agent_id are left out instead of written as null. signed is
  // written even when false, while the signature key appears only once there is an envelope.
  EXPECT_EQ(r.write_json_pretty(),
            "{\n"
            "  \"schema_version\": \"kestrelfin-run-receipt/v1\",\n"
            "  \"run_id\": \"run-20240501_a\",\n"
            "  \"trace_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"session_id\": \"sess_1\",\n"
            "  \"created_at\": \"2024-05-01T12:00:00.250+00:00\",\n"
            "  \"privacy\": \"raw\",\n"
            "  \"hermetic\": true,\n"
            "  \"replayable\": true,\n"
            "  \"verification_mode\": \"hermetic_replay\",\n"
            "  \"audit_trace_sha256\": \"" +
                kTraceHash +
                "\",\n"
                "  \"persisted_trace_sha256\": \"" +
                kTraceHash +
                "\",\n"
                "  \"report_sha256\": \"" +
                kReportHash +
                "\",\n"
                "  \"signed\": false\n"
                "}");
  ASSERT_TRUE(r.sign(kSeed).has_value());
  ASSERT_TRUE(r.signature.has_value());
  const std::string pretty = r.write_json_pretty();
  // Only the tail is compared, since signing changes nothing above signed. The envelope is nested
  // one level deeper and indented by four spaces.
  EXPECT_TRUE(
      pretty.ends_with("  \"signed\": true,\n"
                       "  \"signature\": {\n"
                       "    \"algorithm\": \"Ed25519\",\n"
                       "    \"public_key\": \"" +
                       r.signature->public_key +
                       "\",\n"
                       "    \"signature\": \"" +
                       r.signature->signature +
                       "\"\n"
                       "  }\n"
                       "}"))
      << pretty;
  EXPECT_EQ(r.signature->public_key,
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The canonical form is compact, keeps the key order and leaves the envelope out, as a signature
  // cannot cover itself. It does keep "signed":true, so that flag is part of what is signed.
  // Changing the order or spacing here would invalidate receipts already signed.
  EXPECT_EQ(r.canonical_bytes(),
            "{\"schema_version\":\"kestrelfin-run-receipt/v1\",\"run_id\":\"run-20240501_a\","
            "\"trace_id\":\"0123456789abcdef0123456789abcdef\",\"session_id\":\"sess_1\","
            "\"created_at\":\"2024-05-01T12:00:00.250+00:00\",\"privacy\":\"raw\","
            "\"hermetic\":true,\"replayable\":true,\"verification_mode\":\"hermetic_replay\","
            "\"audit_trace_sha256\":\"" +
                kTraceHash + "\",\"persisted_trace_sha256\":\"" + kTraceHash +
                "\",\"report_sha256\":\"" + kReportHash + "\",\"signed\":true}");
  auto back = parse_run_receipt(pretty);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Equality includes the envelope, so the pretty form must lose nothing when read back.
  EXPECT_EQ(*back, r);
}

TEST(RunReceipt, StrictReaderMessages) {
  const std::string text = valid_receipt().write_json_pretty();
  const std::string envelope =
      "{\"algorithm\": \"Ed25519\", \"public_key\": \"k\", \"signature\": \"s\"}";
  const std::string with_envelope =
      replaced(text, "\"signed\": false", "\"signed\": true, \"signature\": " + envelope);
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"empty object", "{}", "missing field `schema_version` at line 1 column 2"},
      {"unknown key", replaced(text, "\"hermetic\"", "\"Hermetic\": 1, \"hermetic\""),
       "unknown field `Hermetic`, expected one of `schema_version`, `run_id`, `trace_id`, "
       "`session_id`, `agent_id`, `parent_agent_id`, `created_at`, `privacy`, `hermetic`, "
       "`replayable`, `verification_mode`, `audit_trace_sha256`, `persisted_trace_sha256`, "
       "`report_sha256`, `signed`, `signature` at line 8 column 12"},
      {"duplicate key", replaced(text, "\"hermetic\"", "\"privacy\": \"raw\", \"hermetic\""),
       "duplicate field `privacy` at line 8 column 11"},
      {"missing required key", replaced(text, "\"privacy\": \"raw\",", ""),
       "missing field `privacy` at line 15 column 1"},
      {"number for text", replaced(text, "\"sess_1\"", "5"),
       "invalid type: integer `5`, expected a string at line 5 column 17"},
      {"null for required text", replaced(text, "\"run-20240501_a\"", "null"),
       "invalid type: null, expected a string at line 3 column 16"},
      {"text for flag", replaced(text, "\"hermetic\": true", "\"hermetic\": \"yes\""),
       "invalid type: string \"yes\", expected a boolean at line 8 column 19"},
      {"array form", "[\"kestrelfin-run-receipt/v1\"]",
       "invalid type: sequence, expected struct RunReceiptV1 at line 1 column 0"},
      {"trailing text", text + " x", "trailing characters at line 15 column 3"},
      {"envelope unknown key",
       replaced(with_envelope, "\"algorithm\"", "\"alg\": 1, \"algorithm\""),
       "unknown field `alg`, expected one of `algorithm`, `public_key`, `signature` at line 14 "
       "column 37"},
      {"envelope missing key", replaced(with_envelope, ", \"signature\": \"s\"", ""),
       "missing field `signature` at line 14 column 74"},
      {"envelope duplicate key",
       replaced(with_envelope, "\"public_key\"", "\"algorithm\": \"x\", \"public_key\""),
       "duplicate field `algorithm` at line 14 column 67"},
      {"envelope of wrong type", replaced(text, "\"signed\": false", "\"signature\": true"),
       "invalid type: boolean `true`, expected struct RunReceiptSignature at line 14 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_run_receipt is called without verification, so the errors come from reading the text
    // and not from a signature check.
    auto r = parse_run_receipt(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReceiptError::Kind::Malformed);
    // display adds the "malformed run receipt: " prefix, so the table holds just the part that
    // differs.
    EXPECT_EQ(r.error().display(), "malformed run receipt: " + c.message);
  }
}

// The text removed for signed begins at the comma before it, so the object still ends correctly
// after report_sha256.
TEST(RunReceipt, NullAndAbsentOptionalFields) {
  const std::string text = valid_receipt().write_json_pretty();
  // A null optional field reads as absent; a missing "signed" as false.
  auto r = parse_and_verify_run_receipt(
      replaced(replaced(text, "\"sess_1\"", "null"), ",\n  \"signed\": false", ""));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Unsigned is a successful result, not an error, so a caller has to look at the status as well
  // as at success.
  EXPECT_EQ(r->status, SignatureStatus::Unsigned);
  EXPECT_FALSE(r->receipt.session_id.has_value());
  EXPECT_FALSE(r->receipt.is_signed);
  // A null envelope is no envelope.
  EXPECT_EQ(outcome(replaced(text, "\"signed\": false", "\"signed\": false, \"signature\": null")),
            "Unsigned");
}

// A case named "X before Y" breaks both rules and expects X's message. Chained together, these
// pairs fix the order: schema_version, run_id, the other ids, trace_id, created_at, privacy,
// verification_mode, the digests and last the hash binding. Reordering the checks in validate
// changes which message a receipt with several faults gets.
TEST(RunReceipt, ValidationRulesInOrder) {
  using Edit = std::function<void(RunReceiptV1&)>;
  // 128 is the longest id allowed; one more character gives the refused length of 129.
  const std::string k128(128, 'a');
  // message leaves out the display prefix, because it is compared first with a ReceiptError built
  // from it and then with the full display text.
  struct Case {
    std::string name;
    Edit edit;
    std::string message;  // empty: valid
  } cases[] = {
      {"valid", [](RunReceiptV1&) {}, ""},
      {"schema", [](RunReceiptV1& r) { r.schema_version = "kestrelfin-run-receipt/v2\"\n"; },
       "unsupported schema_version \"kestrelfin-run-receipt/v2\\\"\\n\""},
      {"schema before run_id",
       [](RunReceiptV1& r) {
         r.schema_version = "";
         r.run_id = "";
       },
       "unsupported schema_version \"\""},
      {"run_id of 128", [&](RunReceiptV1& r) { r.run_id = k128; }, ""},
      {"run_id of 129", [&](RunReceiptV1& r) { r.run_id = k128 + "a"; },
       "run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"empty run_id", [](RunReceiptV1& r) { r.run_id = ""; },
       "run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"run_id with a dot", [](RunReceiptV1& r) { r.run_id = "run.1"; },
       "run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"run_id with a non-ASCII letter", [](RunReceiptV1& r) { r.run_id = "r\xC3\xA9"; },
       "run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"run_id before session_id",
       [](RunReceiptV1& r) {
         r.run_id = " ";
         r.session_id = "";
       },
       "run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"absent session_id", [](RunReceiptV1& r) { r.session_id.reset(); }, ""},
      {"empty session_id", [](RunReceiptV1& r) { r.session_id = ""; },
       "session_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"agent_id before parent_agent_id",
       [](RunReceiptV1& r) {
         // The space makes agent_id invalid, and parent_agent_id is present but empty, which is a
         // fault too: only an absent id escapes the check.
         r.agent_id = "a b";
         r.parent_agent_id = "";
       },
       "agent_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"parent_agent_id", [](RunReceiptV1& r) { r.parent_agent_id = "p/1"; },
       "parent_agent_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"ids before trace_id",
       [](RunReceiptV1& r) {
         // The written form puts trace_id ahead of session_id and the agent ids, but validation
         // looks at all ids first, so the order of the keys does not predict the first error.
         r.parent_agent_id = "";
         r.trace_id = "x";
       },
       "parent_agent_id must be 1-128 ASCII letters, digits, '-' or '_'"},
      {"all-zero trace_id", [](RunReceiptV1& r) { r.trace_id = std::string(32, '0'); },
       "trace_id must be 32 lowercase non-zero hex characters"},
      {"trace_id of 31", [](RunReceiptV1& r) { r.trace_id = std::string(31, 'a'); },
       "trace_id must be 32 lowercase non-zero hex characters"},
      {"trace_id of 33", [](RunReceiptV1& r) { r.trace_id = std::string(33, 'a'); },
       "trace_id must be 32 lowercase non-zero hex characters"},
      {"upper-case trace_id", [](RunReceiptV1& r) { (*r.trace_id)[5] = 'A'; },
       "trace_id must be 32 lowercase non-zero hex characters"},
      {"one non-zero digit", [](RunReceiptV1& r) { r.trace_id = std::string(31, '0') + "1"; }, ""},
      {"trace_id before created_at",
       [](RunReceiptV1& r) {
         r.trace_id = "";
         r.created_at = "";
       },
       "trace_id must be 32 lowercase non-zero hex characters"},
      {"created_at cut", [](RunReceiptV1& r) { r.created_at = "2024-05-01"; },
       "created_at is not RFC 3339: premature end of input"},
      {"created_at without offset", [](RunReceiptV1& r) { r.created_at = "2024-05-01 12:00:00"; },
       "created_at is not RFC 3339: input contains invalid characters"},
      {"created_at month 13", [](RunReceiptV1& r) { r.created_at = "2024-13-01T00:00:00Z"; },
       "created_at is not RFC 3339: input is out of range"},
      {"created_at trailing", [](RunReceiptV1& r) { r.created_at = "2024-05-01T00:00:00Zx"; },
       "created_at is not RFC 3339: trailing input"},
      {"created_at before privacy",
       [](RunReceiptV1& r) {
         // The single letter x fails as invalid characters, whereas a date that stops after the
         // day fails as premature end of input; the parser's own reason is passed on.
         r.created_at = "x";
         r.privacy = "x";
       },
       "created_at is not RFC 3339: input contains invalid characters"},
      {"privacy local-redacted", [](RunReceiptV1& r) { r.privacy = "local-redacted"; }, ""},
      {"privacy case", [](RunReceiptV1& r) { r.privacy = "Raw"; },
       "unsupported privacy mode \"Raw\""},
      {"privacy before mode",
       [](RunReceiptV1& r) {
         r.privacy = "";
         r.verification_mode = "";
       },
       "unsupported privacy mode \"\""},
      {"replayable with the other mode",
       [](RunReceiptV1& r) { r.verification_mode = "non_replayable_receipt"; },
       "verification_mode must be \"hermetic_replay\" when replayable is true"},
      {"not replayable with the replay mode", [](RunReceiptV1& r) { r.replayable = false; },
       "verification_mode must be \"non_replayable_receipt\" when replayable is false"},
      {"mode before digests",
       [](RunReceiptV1& r) {
         // The expected mode follows from replayable, which is still true here, so the message
         // names "hermetic_replay".
         r.verification_mode = "";
         r.audit_trace_sha256 = "";
       },
       "verification_mode must be \"hermetic_replay\" when replayable is true"},
      {"upper-case audit digest", [](RunReceiptV1& r) { r.audit_trace_sha256[0] = 'A'; },
       "audit_trace_sha256 must be 64 lowercase hex characters"},
      {"audit digest before report digest",
       [](RunReceiptV1& r) {
         r.audit_trace_sha256 = "";
         r.report_sha256 = "";
       },
       "audit_trace_sha256 must be 64 lowercase hex characters"},
      {"persisted digest", [](RunReceiptV1& r) { r.persisted_trace_sha256 += "0"; },
       "persisted_trace_sha256 must be 64 lowercase hex characters"},
      {"report digest", [](RunReceiptV1& r) { r.report_sha256.pop_back(); },
       "report_sha256 must be 64 lowercase hex characters"},
      {"digests before binding",
       [](RunReceiptV1& r) {
         // The persisted hash is well formed but differs from the audit hash, so it breaks only
         // the binding rule. The empty report digest breaks the format rule, which is decided
         // first.
         r.persisted_trace_sha256 = kReportHash;
         r.report_sha256 = "";
       },
       "report_sha256 must be 64 lowercase hex characters"},
      {"replayable binds the trace hashes",
       [](RunReceiptV1& r) { r.persisted_trace_sha256 = kReportHash; },
       "replayable receipt must bind identical audit and persisted trace hashes"},
      {"not replayable may differ",
       [](RunReceiptV1& r) {
         // Clearing replayable demands the other mode as well, otherwise the mode rule would fail
         // before the binding is reached. hermetic stays true, and validation accepts that
         // combination.
         r.replayable = false;
         r.verification_mode = "non_replayable_receipt";
         r.persisted_trace_sha256 = kReportHash;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receipt per case keeps edits from adding up.
    RunReceiptV1 r = valid_receipt();
    c.edit(r);
    auto v = r.validate();
    if (c.message.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is not
      // read from a successful result.
      EXPECT_TRUE(v.has_value()) << v.error().display();
      // Valid cases stop here: the step below claims a signature that does not exist, and they
      // would then fail on the envelope instead.
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), ReceiptError::malformed(c.message));
    // The same rule decides when the receipt's text is parsed, before any
    // envelope check (this text claims a signature it does not have).
    r.is_signed = true;
    // The writer does not validate, so a broken receipt can be put into text. The schema case with
    // a quote and a newline also has to survive JSON escaping to give the same message.
    EXPECT_EQ(outcome(r.write_json_pretty()), "malformed run receipt: " + c.message);
  }
}

// Verification rebuilds the canonical bytes from the parsed fields instead of hashing the received
// text. Spacing and key order therefore do not matter, while a changed value does.
TEST(RunReceipt, SignedReceiptVerifiesWhateverTheLayout) {
  const RunReceiptV1 r = signed_receipt();
  const std::string pretty = r.write_json_pretty();
  std::string compact;
  json::write_record(json::Out{compact}, r);
  // For the reordered case the first brace and the signed entry with its leading comma are cut
  // out, then both are put back at the front. The comma before signature remains, so the JSON
  // stays well formed.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"as written", pretty},
      {"compact", compact},
      {"keys reordered",
       "{\"signed\": true, " + replaced(replaced(pretty, "{", ""), ",\n  \"signed\": true", "")},
      {"re-indented", replaced(pretty, "\n  \"run_id\"", "\n\t\t\"run_id\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), "Valid");
  }
  // Signing is deterministic; re-signing replaces the envelope with the same one.
  RunReceiptV1 again = r;
  // Ed25519 derives its nonce from the key and the message, not from random data, and the
  // canonical bytes leave the old envelope out. Signing twice therefore works on identical input.
  ASSERT_TRUE(again.sign(kSeed).has_value());
  EXPECT_EQ(again, r);
  // Any seed's receipt is valid with the key it carries.
  RunReceiptV1 other = valid_receipt();
  // Valid means that the contents match the key inside the envelope; it does not tell whose key
  // that is.
  ASSERT_TRUE(other.sign(Ed25519Seed{}).has_value());
  EXPECT_EQ(outcome(other), "Valid");
}

// Two kinds of failure are kept apart. A receipt that is well formed but does not match its
// signature gives the plain invalid message, while bad structure, fields or envelope give one with
// the malformed prefix.
TEST(RunReceipt, TamperingAndEnvelopeFaults) {
  const RunReceiptV1 r = signed_receipt();
  const std::string text = r.write_json_pretty();
  const std::string sig = r.signature->signature;
  // The key of a second seed is a real curve point, so it passes decoding and fails only at
  // verification. The non-point key in the table is refused earlier, as malformed.
  const std::string other_key =
      platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(Ed25519Seed{})));
  const std::string invalid = "run receipt signature is invalid";
  std::string flipped_digit = kReportHash;
  // Swapping one hex digit for another keeps the digest 64 lowercase hex characters long, and the
  // report digest is not bound to the trace hashes. Validation therefore passes and only the
  // signature reveals the change.
  flipped_digit[10] = flipped_digit[10] == '0' ? '1' : '0';
  // The cases edit the pretty text, so they depend on its layout. To drop the envelope, the cut
  // runs from the comma before signature to two characters before the end, which leaves the final
  // newline and brace. Where two faults are present, field validation comes before the envelope
  // checks, and the public key is checked before the signature value.
  struct Case {
    std::string name, text, outcome;
  } cases[] = {
      {"another valid instant",
       replaced(text, "2024-05-01T12:00:00.250+00:00", "2024-05-01T12:00:01+00:00"), invalid},
      {"hermetic flipped", replaced(text, "\"hermetic\": true", "\"hermetic\": false"), invalid},
      {"report digest digit", replaced(text, kReportHash, flipped_digit), invalid},
      {"another valid key", replaced(text, r.signature->public_key, other_key), invalid},
      {"signature bit", replaced(text, sig, sig.substr(0, 127) + (sig[127] == '0' ? "1" : "0")),
       invalid},
      {"key not a point",
       replaced(text, r.signature->public_key,
                "0200000000000000000000000000000000000000000000000000000000000000"),
       "malformed run receipt: signature error: Cannot decompress Edwards point"},
      {"algorithm case", replaced(text, "\"Ed25519\"", "\"ed25519\""),
       "malformed run receipt: unsupported signature algorithm \"ed25519\""},
      {"upper-case key",
       replaced(text, r.signature->public_key, "D75A" + r.signature->public_key.substr(4)),
       "malformed run receipt: signature public_key must be 64 lowercase hex characters"},
      {"short signature", replaced(text, sig, sig.substr(1)),
       "malformed run receipt: signature value must be 128 lowercase hex characters"},
      {"key checked before signature",
       replaced(replaced(text, sig, "x"), r.signature->public_key, "y"),
       "malformed run receipt: signature public_key must be 64 lowercase hex characters"},
      {"signed without envelope",
       replaced(text,
                text.substr(text.find(",\n  \"signature\": {"),
                            text.size() - 2 - text.find(",\n  \"signature\": {")),
                ""),
       "malformed run receipt: signed receipt is missing its signature envelope"},
      {"unsigned with envelope", replaced(text, "\"signed\": true", "\"signed\": false"),
       "malformed run receipt: unsigned receipt must not contain a signature envelope"},
      {"validation before envelope",
       replaced(replaced(text, "\"signed\": true", "\"signed\": false"), "run-20240501_a", "run 1"),
       "malformed run receipt: run_id must be 1-128 ASCII letters, digits, '-' or '_'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
  // Removing the envelope and clearing signed gives a valid unsigned receipt.
  RunReceiptV1 stripped = r;
  stripped.signature.reset();
  stripped.is_signed = false;
  // Both steps are needed: clearing only one of them leaves signed and the envelope in
  // disagreement, which is malformed either way.
  EXPECT_EQ(outcome(stripped.write_json_pretty()), "Unsigned");
  // In memory the envelope checks are the same.
  RunReceiptV1 missing = r;
  missing.signature.reset();
  // is_signed is still true here, so verify_signature must notice the missing envelope itself,
  // without help from the reader.
  EXPECT_EQ(outcome(missing),
            "malformed run receipt: signed receipt is missing its signature envelope");
}

// sign has to validate before it writes to the receipt, so that a refused call leaves the previous
// state intact.
TEST(RunReceipt, SigningAnInvalidReceiptChangesNothing) {
  // Starting from a signed receipt gives the failed call an envelope it could damage; an unsigned
  // one would not show a signature that was cleared too early.
  RunReceiptV1 r = signed_receipt();
  r.privacy = "public";
  const RunReceiptV1 before = r;
  // A different seed is used so that a replaced envelope would differ from the old one and be
  // caught by the comparison.
  auto st = r.sign(Ed25519Seed{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().chained(), "malformed run receipt: unsupported privacy mode \"public\"");
  // The comparison covers the old envelope and the edited privacy value. The kept signature no
  // longer matches the contents, but sign neither repairs nor removes it.
  EXPECT_EQ(r, before);
}

}  // namespace
}  // namespace kf
