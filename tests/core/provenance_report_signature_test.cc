// Canonical report bytes, report signing and the report signature check.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "platform/hex.h"
#include "support/test_data.h"

namespace kf {
namespace {

// Exercises signing and verification of trace reports from one fixed seed and one fixture report.
// The tests sign the fixture in place, then edit either the struct or its written JSON, and check
// whether verification gives Valid, Unsigned or a SignatureInvalid error. Edits made to the text
// are parsed again before verification, so they also cover what the reader drops or normalises.
// The canonical byte tests explain the outcomes: the duration is written as zero and the two
// signature fields as null, so those values lie outside the signature.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kSeedHex, which the first test compares with the key that signing puts in the
// manifest. The two constants must change together.
constexpr std::string_view kPubHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The public key of the all-zero seed: a valid key that did not sign.
const std::string kOtherPubHex =
    platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(Ed25519Seed{})));

// Dereferences the parse result unchecked, so kSeedHex has to stay 64 hex digits.
Ed25519Seed seed() { return *parse_hex_32(kSeedHex); }

// A complete report with a manifest whose signature fields hold placeholders.
TraceReport fixture_report() {
  // The same relative path names the golden text that report_test.cc compares with its
  // complete_report(), so a change to that report or to the compact writer also reaches these
  // tests.
  auto report =
      TraceReport::from_json_text(test::read_test_data("report/complete_report.compact.json"));
  // An ASSERT macro returns without a value, so a helper that returns a report has to use EXPECT.
  EXPECT_TRUE(report.has_value());
  return std::move(*report);
}

// Builds and signs a fresh report per call, so a test may alter its copy freely. Two calls give
// equal signatures because signing is deterministic.
TraceReport signed_report() {
  TraceReport report = fixture_report();
  EXPECT_TRUE(sign_report(report, seed()).has_value());
  return report;
}

// The pretty form puts a space after the colon, and the search texts in the edit table below, such
// as "srr": 0.75, depend on it.
std::string signature_pretty(const TraceReport& report) {
  std::string out;
  report.write_json_pretty(out);
  return out;
}

// The status of the report that `text` reads as.
std::expected<SignatureStatus, VerifyError> check_text(
    const std::string& text, std::optional<Ed25519PublicKeyBytes> pinned = std::nullopt) {
  auto report = TraceReport::from_json_text(text);
  EXPECT_TRUE(report.has_value()) << report.error().chained();
  return verify_report_signature(*report, pinned);
}

// Accepts just this one error kind, so a test cannot pass because verification failed in some
// other way.
bool is_signature_invalid(const std::expected<SignatureStatus, VerifyError>& r) {
  return !r && std::holds_alternative<VerifyError::SignatureInvalid>(r.error().value);
}

std::string report_signature_replaced(std::string text, std::string_view from,
                                      std::string_view to) {
  // Replaces the first match alone, so the search text must occur first at the intended place.
  // Text that is not found fails the test; otherwise an unedited report would still verify and the
  // cases that expect Valid would pass without testing anything.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReportSignature, SignedReportCarriesLowerCaseFieldsAndVerifies) {
  const TraceReport report = signed_report();
  ASSERT_TRUE(report.manifest.has_value());
  EXPECT_EQ(report.manifest->signing_key_pub, std::string(kPubHex));
  ASSERT_TRUE(report.manifest->signature.has_value());
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(report.manifest->signature->size(), 128u);
  EXPECT_EQ(report.manifest->signature->find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(verify_report_signature(report, std::nullopt), SignatureStatus::Valid);
  EXPECT_EQ(verify_report_signature(report, *parse_hex_32(kPubHex)), SignatureStatus::Valid);
  // Only the signature fields changed.
  TraceReport without = report.clone();
  TraceReport original = fixture_report();
  // Putting the fixture's own values back into both fields lets the whole-report comparison cover
  // everything else that signing might have touched.
  without.manifest->signature = original.manifest->signature;
  without.manifest->signing_key_pub = original.manifest->signing_key_pub;
  EXPECT_EQ(without, original);
}

TEST(ReportSignature, CoveredEditsBreakItAndUncoveredEditsDoNot) {
  const TraceReport report = signed_report();
  const std::string text = signature_pretty(report);
  std::string compact;
  report.write_json(compact);
  // The valid flag separates edits to signed content from edits that canonical bytes do not show:
  // the zeroed duration, whitespace, key order and keys the reader drops. Several keys are named
  // srr, so the number in the search text picks the one to alter. For the unknown key, the first
  // "{" is the brace that opens the report.
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"one metric value", report_signature_replaced(text, "\"srr\": 0.75", "\"srr\": 0.76"),
       false},
      {"agent name", report_signature_replaced(text, "\"research-agent\"", "\"research-agent-2\""),
       false},
      {"signing key", report_signature_replaced(text, kPubHex, kOtherPubHex), false},
      {"weights in the manifest", report_signature_replaced(text, "\"srr\": 0.17", "\"srr\": 0.18"),
       false},
      {"analysis duration",
       report_signature_replaced(text, "\"analysis_duration_ms\": 12",
                                 "\"analysis_duration_ms\": 98765"),
       true},
      {"no whitespace", compact, true},
      {"keys in byte order", json::to_compact_text(report.to_json_value()), true},
      {"unknown key", report_signature_replaced(text, "{", "{\"reviewed_by\": [1, {\"a\": null}],"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no pinned key the report's own key is used. That key is null in the signed bytes, so
    // swapping it fails because the signature does not match the new key, not because the bytes
    // changed.
    auto status = check_text(c.text);
    if (c.valid) {
      EXPECT_EQ(status, SignatureStatus::Valid);
    } else {
      EXPECT_TRUE(is_signature_invalid(status));
    }
  }
}

TEST(ReportSignature, PinnedKeyDecidesWhoSigned) {
  const TraceReport report = signed_report();
  const auto other = *parse_hex_32(kOtherPubHex);
  // The signature is good under the report's own key, yet the pinned key overrules it.
  EXPECT_TRUE(is_signature_invalid(verify_report_signature(report, other)));
  // Claiming the pinned key in the report does not help.
  TraceReport claimed = report.clone();
  claimed.manifest->signing_key_pub = kOtherPubHex;
  EXPECT_TRUE(is_signature_invalid(verify_report_signature(claimed, other)));
  // A pinned key is only consulted for signed reports.
  TraceReport unsigned_report = fixture_report();
  // Both fields have to go: with just one of them missing the report counts as broken rather than
  // unsigned, as the next test shows.
  unsigned_report.manifest->signature.reset();
  unsigned_report.manifest->signing_key_pub.reset();
  // Unsigned comes back as a value and not as an error, so a caller that requires a signature has
  // to compare with Valid instead of testing for success.
  EXPECT_EQ(verify_report_signature(unsigned_report, other), SignatureStatus::Unsigned);
}

TEST(ReportSignature, UnsignedAndBrokenSignatureFields) {
  TraceReport no_manifest = fixture_report();
  no_manifest.manifest.reset();
  EXPECT_EQ(verify_report_signature(no_manifest, std::nullopt), SignatureStatus::Unsigned);

  const TraceReport report = signed_report();
  const std::string sig = *report.manifest->signature;
  // The cases fail at different stages but give the same error kind. From 128 digits, substr(1)
  // leaves an odd 127 and substr(2) leaves 126, or 63 bytes. The altered half is well-formed hex
  // of the right length, so it gets past decoding and fails in the signature check itself.
  struct Case {
    std::string name;
    std::optional<std::string> signature, key;
  } cases[] = {
      {"signature alone", sig, std::nullopt},
      {"key alone", std::nullopt, std::string(kPubHex)},
      {"odd-length signature", sig.substr(1), std::string(kPubHex)},
      {"short signature", sig.substr(2), std::string(kPubHex)},
      {"non-hex key", sig, "zz" + std::string(kPubHex.substr(2))},
      {"key that is not a point", sig,
       "0200000000000000000000000000000000000000000000000000000000000000"},
      {"altered commitment half", std::string(64, 'A') + sig.substr(64), std::string(kPubHex)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceReport edited = report.clone();
    edited.manifest->signature = c.signature;
    edited.manifest->signing_key_pub = c.key;
    EXPECT_TRUE(is_signature_invalid(verify_report_signature(edited, std::nullopt)));
  }
  // Hex of either case is read: the upper-case form of a valid signature verifies.
  TraceReport upper = report.clone();
  for (char& ch : *upper.manifest->signature) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(verify_report_signature(upper, std::nullopt), SignatureStatus::Valid);
}

TEST(ReportSignature, CanonicalBytes) {
  TraceReport report = fixture_report();
  const std::string bytes = canonical_report_bytes(report);
  EXPECT_NE(bytes.find("\"analysis_duration_ms\":0,"), std::string::npos);
  // The closing braces show that the signature fields end the manifest and that the manifest ends
  // the report.
  EXPECT_NE(bytes.find("\"signature\":null,\"signing_key_pub\":null}}"), std::string::npos);
  // Only one signature field present: both still written as null.
  report.manifest->signature.reset();
  report.analysis_duration_ms = 4242;
  EXPECT_EQ(canonical_report_bytes(report), bytes);
  // Without a manifest the report is written as it is, duration zeroed.
  report.manifest.reset();
  EXPECT_TRUE(canonical_report_bytes(report).ends_with(",\"manifest\":null}"));

  // Reading back the written signed report gives the bytes that were signed.
  const TraceReport signed_once = signed_report();
  auto reread = TraceReport::from_json_text(signature_pretty(signed_once));
  ASSERT_TRUE(reread.has_value());
  // The report travels through pretty text here, so a float that changed when read back would show
  // up as different bytes.
  EXPECT_EQ(canonical_report_bytes(*reread), canonical_report_bytes(signed_once));
}

TEST(ReportSignature, SigningIsDeterministicAndIgnoresEarlierSignatures) {
  TraceReport report = signed_report();
  // A copy of the manifest taken before the second signing. Equality afterwards shows that the
  // earlier signature did not feed into the new one.
  const auto first = report.manifest;
  ASSERT_TRUE(sign_report(report, seed()).has_value());
  EXPECT_EQ(report.manifest, first);
  TraceReport slower = fixture_report();
  slower.analysis_duration_ms = 999;
  ASSERT_TRUE(sign_report(slower, seed()).has_value());
  EXPECT_EQ(slower.manifest->signature, first->signature);

  TraceReport no_manifest = fixture_report();
  no_manifest.manifest.reset();
  const TraceReport before = no_manifest.clone();
  // Without a manifest there is nowhere to put a signature: signing succeeds and changes nothing,
  // so success does not prove that the report is signed.
  ASSERT_TRUE(sign_report(no_manifest, seed()).has_value());
  EXPECT_EQ(no_manifest, before);
}

TEST(ReportSignature, ReportThatDoesNotReadBackIsLeftUnchanged) {
  TraceReport report = fixture_report();
  report.mvtg = std::nan("");  // written as null, which mvtg cannot read
  TraceReport before = report.clone();
  auto st = sign_report(report, seed());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to deserialise report for float normalisation");
  // The chain holds the outer message and the read error that caused it.
  EXPECT_EQ(st.error().chain().size(), 2u);
  EXPECT_TRUE(std::isnan(report.mvtg));
  // NaN is not equal to itself, so both copies get the same ordinary value before the whole
  // reports are compared.
  report.mvtg = before.mvtg = 0.0;
  EXPECT_EQ(report, before);
}

TEST(ReportSignature, HexSeed) {
  TraceReport lower = fixture_report();
  ASSERT_TRUE(sign_report_with_hex_seed(lower, kSeedHex).has_value());
  std::string upper_hex(kSeedHex);
  for (char& ch : upper_hex) ch = static_cast<char>(std::toupper(ch));
  TraceReport upper = fixture_report();
  ASSERT_TRUE(sign_report_with_hex_seed(upper, upper_hex).has_value());
  EXPECT_EQ(upper.manifest, lower.manifest);

  // One digit short of a seed. Adding "g" puts the bad character at index 63, while the expected
  // message names 62, where its two-digit pair starts. A full seed plus "00" has 66 digits, or 33
  // bytes.
  const std::string almost(kSeedHex.substr(0, 63));
  struct Case {
    std::string seed, cause;
  } cases[] = {
      {"", "expected 32 bytes (64 hex chars), got 0 bytes"},
      {almost, "odd-length hex string"},
      {almost + "g", "invalid hex character at position 62"},
      {std::string(kSeedHex) + "00", "expected 32 bytes (64 hex chars), got 33 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    TraceReport report = fixture_report();
    auto st = sign_report_with_hex_seed(report, c.seed);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().chain(),
              (std::vector<std::string>{std::string(kBadSigningKeyMessage), c.cause}));
    EXPECT_EQ(report, fixture_report());
    // An empty search text is found at position 0 of any string, so the empty seed has to skip the
    // check that the error does not quote the seed.
    if (!c.seed.empty()) {
      EXPECT_EQ(st.error().chained().find(c.seed.substr(0, 16)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kf
