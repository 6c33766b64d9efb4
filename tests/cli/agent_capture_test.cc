// A captured run end to end: a host's terminal hook audits its transcript
// into the run directory, `agent verify-receipt` checks what it left, and
// the next coach session start advises from it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/ed25519.h"
#include "core/provenance/run_receipt.h"
#include "platform/hex.h"

namespace kf::cli {
namespace {

using agent_test::AgentProject;
using agent_test::HookRun;

// The private seed the signed runs are captured with. public_key_hex derives the key to pin from
// it, so the two cannot drift apart.
constexpr const char* kCaptureSeed =
    "0101010101010101010101010101010101010101010101010101010101010101";
// Well formed but not the capture key's public half: verification gets past the check of the key's
// form and fails on the signer.
constexpr const char* kOtherKey =
    "0202020202020202020202020202020202020202020202020202020202020202";
// What verify-receipt prints for an unsigned receipt that passes, without the newline that ends
// it.
constexpr const char* kUnsignedText =
    "UNSIGNED: identity and available sibling hashes verified; receipt is not authenticated";
// The same words are an entry of `mismatches` in the JSON form and follow "TAMPERED: " in the text
// form.
constexpr const char* kPinnedUnsigned =
    "receipt is unsigned but an expected Ed25519 public key is pinned";

// The value to pin for a run signed with kCaptureSeed, in the hex form that --verify-key and
// KESTRELFIN_VERIFY_KEY take.
std::string public_key_hex() {
  const auto seed = parse_hex_32(kCaptureSeed).value();
  return platform::hex_encode(ed25519_public_key(seed));
}

// What one verify-receipt call gave. `exit` is empty when the command named no exit code and also
// when it failed outright; verify records a test failure in the second case.
struct CaptureVerdict {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

// Runs hooks and verify-receipt inside the test process, against run directories of the test's own
// project. Since no child process is started, the environment variables a test sets act on the
// next call directly.
class AgentCapture : public AgentProject {
 protected:
  AgentCapture() : keys_({"KESTRELFIN_SIGNING_KEY", "KESTRELFIN_VERIFY_KEY"}) {}

  // Puts the fixture into the test's directory under its own name and returns that path, so a hook
  // never reads the shared test data. Copying the same name again leaves the same path.
  std::string copy_fixture(const std::string& name) {
    const std::string text =
        platform::read_file(std::string(KF_TEST_DATA_DIR) + "/agent/" + name).value();
    write(name, text);
    return dir_.file(name);
  }

  // The Codex stop hook of run `run_id` over the transcript at `path`.
  HookRun codex_stop(const std::string& run_id, const std::string& path) {
    JsonValue input = {
        {"session_id", run_id}, {"transcript_path", path}, {"hook_event_name", "Stop"}};
    // The session id in the hook's input becomes the run id, so the tests can find the run
    // directory by the name they chose.
    return hook("codex", "stop", json::to_compact_text(input));
  }

  // Goes through run_cli with the whole command line, so option parsing is tested too. A failed
  // outcome is recorded but does not end the test: the caller still gets the captured output.
  CaptureVerdict verify(std::vector<std::string> extra) {
    std::vector<std::string> args = {"agent", "verify-receipt"};
    args.insert(args.end(), extra.begin(), extra.end());
    Console console;
    auto outcome = run_cli(args, console);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().chained());
    return {outcome.value_or(std::nullopt), console.captured_out(), console.captured_err()};
  }

  // Takes the arguments by value because it appends the format option to them. The exit code is
  // checked here, so a caller states it once; output that does not parse comes back as null.
  JsonValue verify_json(std::vector<std::string> extra, int expected_exit) {
    extra.push_back("--format");
    extra.push_back("json");
    const CaptureVerdict v = verify(extra);
    EXPECT_EQ(v.exit, expected_exit) << v.out;
    EXPECT_TRUE(v.out.ends_with("}\n"));
    return json::read_json_document(v.out).value_or(nullptr);
  }

  std::string receipt(const std::string& run_id) { return run_dir(run_id) + "/run-receipt.json"; }

  // The signing key counts while a hook runs, the verify key while verify-receipt runs. Tests set
  // and unset them between calls to choose which step sees a key.
  test::ScopedEnv keys_;
};

TEST_F(AgentCapture, CodexStopLeavesTheArtifactsAndACompletedManifest) {
  const auto r = codex_stop("run-a", copy_fixture("codex_rollout.jsonl"));
  EXPECT_EQ(r.exit, std::nullopt);
  // Standard output is the hook's reply to the host, so it is compared whole: an empty object and
  // a newline, nothing else.
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  const JsonValue m = manifest("run-a");
  EXPECT_EQ(m["status"], "completed");
  EXPECT_EQ(m["step_count"], 7u);
  EXPECT_EQ(m["total_tokens"], 5960u);
  EXPECT_EQ(m["capture_quality"], "degraded");
  // Compared as an array, so the order of the names counts as well as the set.
  EXPECT_EQ(m["files"], JsonValue({"manifest.json", "events.jsonl", "trace.json", "report.json",
                                   "findings.json", "validation.json", "run-receipt.json"}));
  const JsonValue report =
      json::read_json_document(*platform::read_file(run_dir("run-a") + "/report.json")).value();
  EXPECT_EQ(report["trace_id"], "run-a");
  // An empty list would let the loop below pass without checking a single literal.
  ASSERT_FALSE(report["agf"]["ungrounded"].empty());
  for (const JsonValue& u : report["agf"]["ungrounded"]) {
    EXPECT_TRUE(u["literal"].get<std::string>().starts_with("[redacted sha256=")) << u;
    EXPECT_EQ(u["kind"], "action_param");
  }
  // The digest is over the bytes of trace.json as they lie on disk, not over the parsed trace:
  // even a change of white space breaks it.
  EXPECT_EQ(m["persisted_trace_sha256"],
            sha256_hex(*platform::read_file(run_dir("run-a") + "/trace.json")));

  // Fewer steps than the policy's five.
  std::string four;
  // Message events m0 to m3, one step each: 4 is one below the minimum, the nearest count that
  // must be refused.
  for (int i = 0; i < 4; ++i) {
    four += R"({"type":"event_msg","payload":{"type":"agent_message","message":"m)" +
            std::to_string(i) + "\"}}\n";
  }
  write("four.jsonl", four);
  codex_stop("run-b", dir_.file("four.jsonl"));
  const JsonValue b = manifest("run-b");
  EXPECT_EQ(b["status"], "partial");
  EXPECT_EQ(b["ingest_quality"]["issues"], JsonValue({"below_min_steps"}));
  // A partial run keeps its manifest, which says why, but leaves no trace behind.
  EXPECT_FALSE(std::filesystem::exists(run_dir("run-b") + "/trace.json"));

  // A missing transcript: the warning, a partial run, still exit 0.
  const auto missing = codex_stop("run-c", dir_.file("nowhere.jsonl"));
  EXPECT_EQ(missing.exit, std::nullopt);
  EXPECT_TRUE(missing.err.starts_with(
      "KestrelFin transcript audit warning: transcript_read_error: cannot inspect transcript "))
      << missing.err;
  EXPECT_EQ(manifest("run-c")["ingest_quality"]["issues"], JsonValue({"transcript_read_error"}));
}

TEST_F(AgentCapture, GeminiAndClaudeTerminalHooksCapture) {
  JsonValue gemini = {{"session_id", "run-g"},
                      {"transcript_path", copy_fixture("gemini_session.jsonl")},
                      {"hook_event_name", "AfterAgent"}};
  const auto g = hook("gemini", "after-agent", json::to_compact_text(gemini));
  // Each host gets a reply of its own form: Gemini this object, Codex an empty one.
  EXPECT_EQ(g.out, "{\"suppressOutput\":true}\n");
  EXPECT_EQ(manifest("run-g")["status"], "completed");
  EXPECT_EQ(manifest("run-g")["step_count"], 8u);

  JsonValue claude = {{"session_id", "run-cc"},
                      {"transcript_path", copy_fixture("claude_transcript.jsonl")},
                      {"hook_event_name", "SessionEnd"}};
  const auto c = hook("claude", "session-end", json::to_compact_text(claude));
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(manifest("run-cc")["status"], "completed");
  // The Codex fixture's capture is "degraded" in the test above; this transcript shows the other
  // value.
  EXPECT_EQ(manifest("run-cc")["capture_quality"], "complete");
}

// One unsigned receipt taken through its verdicts: accepted without a key, refused once a key is
// pinned by option or by variable, then refused for a changed artifact. The trace is damaged last,
// as it is not put back.
TEST_F(AgentCapture, VerifyReceiptOfAnUnsignedRun) {
  codex_stop("run-u", copy_fixture("codex_rollout.jsonl"));
  CaptureVerdict v = verify({receipt("run-u")});
  EXPECT_EQ(v.exit, 0);
  EXPECT_EQ(v.out, std::string(kUnsignedText) + "\n");
  EXPECT_EQ(v.err, "");

  const JsonValue ok = verify_json({receipt("run-u")}, 0);
  EXPECT_EQ(ok["status"], "unsigned");
  // Each artifact has its own entry, so a later refusal can be told from a digest that failed.
  EXPECT_EQ(ok["hash_checks"], (JsonValue{{"manifest_identity", "verified"},
                                          {"persisted_trace", "verified"},
                                          {"report", "verified"}}));
  EXPECT_EQ(
      ok["warnings"],
      JsonValue({"receipt hashes are internally valid but not cryptographically authenticated"}));
  EXPECT_EQ(ok["run_id"], "run-u");
  EXPECT_EQ(ok["session_id"], "run-u");
  EXPECT_TRUE(ok["parent_agent_id"].is_null());
  EXPECT_EQ(ok["authenticated"], false);
  EXPECT_EQ(ok["trusted_offline_receipt"], false);
  EXPECT_EQ(ok["schema_version"], "kestrelfin-receipt-verification/v1");

  // A pinned key refuses an unsigned receipt, the hashes still checked.
  const JsonValue pinned = verify_json({receipt("run-u"), "--verify-key", public_key_hex()}, 1);
  EXPECT_EQ(pinned["status"], "tampered");
  EXPECT_EQ(pinned["mismatches"], JsonValue({kPinnedUnsigned}));
  EXPECT_EQ(pinned["authenticated"], false);
  EXPECT_EQ(pinned["signer_pinned"], false);
  EXPECT_EQ(pinned["signature_status"], "unsigned");
  // The refusal comes from the missing signature alone; the report's digest still matches.
  EXPECT_EQ(pinned["hash_checks"]["report"], "verified");
  // The variable pins a key just as the option does, with the same refusal.
  keys_.set("KESTRELFIN_VERIFY_KEY", public_key_hex());
  v = verify({receipt("run-u")});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.out, std::string("TAMPERED: ") + kPinnedUnsigned + "\n");
  // A malformed key is reported first.
  v = verify({receipt("run-u"), "--verify-key", ""});
  // Exit 2 means the input could not be judged, exit 1 that a receipt was read and refused.
  EXPECT_EQ(v.exit, 2);
  EXPECT_EQ(v.out, "MALFORMED: expected verify key must be 64 lowercase hex characters\n");
  // With a key still pinned, the missing signature would be a mismatch too, and the line expected
  // below names only the digest.
  keys_.unset("KESTRELFIN_VERIFY_KEY");

  // One changed byte of the trace artifact.
  const std::string trace_path = run_dir("run-u") + "/trace.json";
  std::string trace = *platform::read_file(trace_path);
  // Taken before the change, this is the digest the receipt recorded, and the message must show it
  // beside the new one.
  const std::string recorded = sha256_hex(trace);
  // The length stays the same, so only the digest can give the change away.
  trace[trace.size() - 1] = ' ';
  write(".kestrelfin/runs/run-u/trace.json", trace);
  v = verify({receipt("run-u")});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.out, "TAMPERED: persisted_trace SHA-256 mismatch: receipt " + recorded + ", actual " +
                       sha256_hex(trace) + "\n");
}

TEST_F(AgentCapture, VerifyReceiptOfASignedRun) {
  // Set only while the hook runs: the receipt is signed at capture, and verification needs no
  // private key.
  keys_.set("KESTRELFIN_SIGNING_KEY", kCaptureSeed);
  const std::string path = copy_fixture("codex_rollout.jsonl");
  codex_stop("run-s", path);
  keys_.unset("KESTRELFIN_SIGNING_KEY");

  CaptureVerdict v = verify({receipt("run-s")});
  EXPECT_EQ(v.exit, 0);
  // The receipt carries its signer's public key, so without a pinned key a match shows only that
  // the receipt agrees with itself. That still exits 0, with the caution in the text.
  EXPECT_EQ(v.out,
            "VALID BUT UNPINNED: signature matches its embedded key; do not trust remotely "
            "without --verify-key\n");
  v = verify({receipt("run-s"), "--verify-key", public_key_hex()});
  EXPECT_EQ(v.exit, 0);
  EXPECT_EQ(v.out, "VALID: Ed25519 signer and available sibling artifacts verified\n");
  const JsonValue valid = verify_json({receipt("run-s"), "--verify-key", public_key_hex()}, 0);
  EXPECT_EQ(valid["authenticated"], true);
  EXPECT_EQ(valid["signer_pinned"], true);
  EXPECT_EQ(valid["trusted_offline_receipt"], true);
  // With the signer pinned nothing is left to warn of, and the key is still there as an empty
  // array.
  EXPECT_EQ(valid["warnings"], JsonValue::array());
  const JsonValue unpinned = verify_json({receipt("run-s")}, 0);
  EXPECT_EQ(unpinned["authenticated"], true);
  // The signature alone makes a receipt "authenticated"; "signer_pinned" also needs the expected
  // key.
  EXPECT_EQ(unpinned["signer_pinned"], false);
  EXPECT_EQ(unpinned["warnings"].size(), 1u);

  // The signature itself still holds here. What fails is the comparison of the embedded key with
  // the expected one.
  v = verify({receipt("run-s"), "--verify-key", kOtherKey});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.out, "TAMPERED: receipt signer does not match the expected Ed25519 public key\n");
  // The right length in upper case, then lower case one digit short (63 of 64): both are malformed
  // keys, exit 2, not signers that differ, exit 1.
  for (const std::string& key : {std::string(64, 'A'), std::string(63, 'a')}) {
    v = verify({receipt("run-s"), "--verify-key", key});
    EXPECT_EQ(v.exit, 2) << key;
  }
  // The option wins over the variable.
  keys_.set("KESTRELFIN_VERIFY_KEY", kOtherKey);
  // The variable holds a key that would refuse this receipt, so exit 0 can only come from the
  // option.
  EXPECT_EQ(verify({receipt("run-s"), "--verify-key", public_key_hex()}).exit, 0);
  // Several mismatches in one line: signer first, then the digests.
  const std::string trace_path = run_dir("run-s") + "/trace.json";
  const std::string trace = *platform::read_file(trace_path);
  // A trailing space leaves the JSON's meaning alone but changes the file's digest.
  write(".kestrelfin/runs/run-s/trace.json", trace + " ");
  // No option this time, so the other key in the variable applies and the signer mismatch joins
  // the digest's.
  v = verify({receipt("run-s")});
  EXPECT_EQ(v.exit, 1);
  EXPECT_TRUE(
      v.out.starts_with("TAMPERED: receipt signer does not match the expected Ed25519 "
                        "public key; persisted_trace SHA-256 mismatch: receipt "))
      << v.out;
  keys_.unset("KESTRELFIN_VERIFY_KEY");
  // The artifact is put back byte for byte, so that the signature is the only thing wrong in the
  // next case.
  write(".kestrelfin/runs/run-s/trace.json", trace);

  // A recorded field changed after signing.
  std::string text = *platform::read_file(receipt("run-s"));
  // Seven characters for seven, quotes included: the receipt stays well-formed JSON, and only its
  // signed content differs.
  text.replace(text.find("\"run-s\""), 7, "\"run-x\"");
  write(".kestrelfin/runs/run-s/run-receipt.json", text);
  v = verify({receipt("run-s")});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.out, "TAMPERED: run receipt signature is invalid\n");
}

// Hooks go on writing to a run after its receipt is made. What the receipt covers must not change
// with them, or a good receipt would read as tampered.
TEST_F(AgentCapture, AReceiptStaysValidAfterLaterEventsOfItsRun) {
  // Gemini: a pre-compress after the run's after-agent.
  JsonValue gemini = {{"session_id", "run-g"},
                      {"transcript_path", copy_fixture("gemini_session.jsonl")},
                      {"hook_event_name", "AfterAgent"}};
  hook("gemini", "after-agent", json::to_compact_text(gemini));
  // The receipt must be good before the later event, or the checks after it would show nothing.
  ASSERT_EQ(verify({receipt("run-g")}).exit, 0);
  // This event names no transcript, so there is nothing to audit anew: the receipt checked next is
  // still the one after-agent made.
  hook("gemini", "pre-compress", R"({"session_id":"run-g","hook_event_name":"PreCompress"})");
  CaptureVerdict v = verify({receipt("run-g")});
  EXPECT_EQ(v.exit, 0);
  EXPECT_EQ(v.out, std::string(kUnsignedText) + "\n");
  EXPECT_EQ(manifest("run-g")["status"], "completed");

  // Codex, signed: the session resumed under the same id, then stopped
  // again, which audits and signs anew.
  keys_.set("KESTRELFIN_SIGNING_KEY", kCaptureSeed);
  const std::string path = copy_fixture("codex_rollout.jsonl");
  codex_stop("run-s", path);
  // Kept to compare with the second audit: the same transcript under the same session must give
  // the same trace id.
  const std::string trace_id = manifest("run-s")["trace_id"];
  // The signing key stays set from here to the second stop, which needs it to sign again.
  hook("codex", "session-start", R"({"session_id":"run-s"})");
  v = verify({receipt("run-s"), "--verify-key", public_key_hex()});
  EXPECT_EQ(v.exit, 0);
  EXPECT_EQ(v.out, "VALID: Ed25519 signer and available sibling artifacts verified\n");
  codex_stop("run-s", path);
  // The second stop wrote the artifacts again, so this checks that receipt, manifest and trace
  // were renewed together.
  const JsonValue again = verify_json({receipt("run-s"), "--verify-key", public_key_hex()}, 0);
  EXPECT_EQ(again["status"], "valid");
  EXPECT_EQ(again["trace_id"], trace_id);
  EXPECT_EQ(again["hash_checks"]["manifest_identity"], "verified");
}

// Rebuilds the older single-document form from the line-by-line fixture, so both forms hold the
// same session and must give the same step count.
TEST_F(AgentCapture, APrettyPrintedGeminiSessionIsAudited) {
  // The session file of Gemini CLI before 0.39: one document over many lines.
  const std::string jsonl = *platform::read_file(copy_fixture("gemini_session.jsonl"));
  JsonValue document = nullptr;
  JsonValue messages = JsonValue::array();
  for (std::size_t start = 0, end = 0; start < jsonl.size(); start = end + 1) {
    // Without a final newline, find gives npos and min makes it the text's size. For "a\nb" the
    // ends are 1 and 3; the next start, 4, is past the size and ends the loop.
    end = std::min(jsonl.find('\n', start), jsonl.size());
    if (end == start) continue;
    JsonValue record = json::read_json_document(jsonl.substr(start, end - start)).value();
    // The first record holds the session's own fields and becomes the document; the records after
    // it become its messages.
    if (document.is_null()) {
      document = std::move(record);
    } else {
      messages.push_back(std::move(record));
    }
  }
  document["messages"] = std::move(messages);
  const std::string pretty = json::to_pretty_text(document);
  // Makes sure the document really spans many lines, so that no reader taking one line as one
  // record could pass.
  ASSERT_GT(std::count(pretty.begin(), pretty.end(), '\n'), 20);
  write("session-legacy.json", pretty);

  JsonValue input = {{"session_id", "run-l"},
                     {"transcript_path", dir_.file("session-legacy.json")},
                     {"hook_event_name", "SessionEnd"}};
  const auto r = hook("gemini", "session-end", json::to_compact_text(input));
  EXPECT_EQ(r.err, "");
  const JsonValue m = manifest("run-l");
  EXPECT_EQ(m["status"], "completed");
  // The same 8 steps as the line-by-line session gives in the Gemini test above.
  EXPECT_EQ(m["step_count"], 8u);
  // Four counts, 10130 in all.
  EXPECT_EQ(m["total_tokens"], 2100u + 2390u + 2900u + 2740u);
  EXPECT_EQ(verify({receipt("run-l")}).exit, 0);
}

// A receipt of the run's own shape with the siblings the case wants.
class ReceiptCases : public AgentCapture {
 protected:
  // Every case starts from a fresh captured run and may damage its files without affecting another
  // case.
  void SetUp() override {
    codex_stop("run-r", copy_fixture("codex_rollout.jsonl"));
    dir = run_dir("run-r");
  }
  // Writes straight into the run's directory. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(dir + "/" + name, text));
  }
  // Reads the file as it is now, so call it before put replaces the manifest with something that
  // does not parse.
  JsonValue manifest_value() {
    return json::read_json_document(*platform::read_file(dir + "/manifest.json")).value();
  }
  std::string dir;
};

// The cases build on one another: a file that one of them changes stays changed until it is
// written again, so their order matters.
TEST_F(ReceiptCases, TheVerdictTable) {
  // A missing receipt is named, with the usual reason it is missing.
  const std::string missing = "cannot read receipt " + dir_.file("absent.json") +
                              ": No such file or directory (a run gets its receipt when its "
                              "end-of-run hook audits the host's transcript; a run without a "
                              "transcript has none)";
  CaptureVerdict v = verify({dir_.file("absent.json")});
  EXPECT_EQ(v.exit, 2);
  EXPECT_EQ(v.out, "MALFORMED: " + missing + "\n");
  const JsonValue absent = verify_json({dir_.file("absent.json")}, 2);
  // The whole object is compared: a receipt that cannot be read gives these five keys and no hash
  // checks.
  EXPECT_EQ(absent, (JsonValue{{"authenticated", false},
                               {"error", missing},
                               {"receipt", dir_.file("absent.json")},
                               {"schema_version", "kestrelfin-receipt-verification/v1"},
                               {"status", "malformed"}}));

  // Valid JSON with the right schema version but no other field: it fails as a receipt, not as a
  // document.
  write("partial.json", R"({"schema_version":"kestrelfin-run-receipt/v1"})");
  v = verify({dir_.file("partial.json")});
  EXPECT_EQ(v.exit, 2);
  EXPECT_TRUE(v.out.starts_with("MALFORMED: malformed run receipt: ")) << v.out;

  // A manifest of another run, then one without a digest, then not JSON,
  // then an array.
  const std::string original_manifest = *platform::read_file(dir + "/manifest.json");
  JsonValue m = manifest_value();
  // Everything else in the manifest still matches, so the message names this field alone.
  m["run_id"] = "someone-else";
  put("manifest.json", json::to_pretty_text(m));
  v = verify({dir + "/run-receipt.json"});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.out, "TAMPERED: manifest run_id mismatch: receipt run-r, manifest someone-else\n");

  // `m` still carries the other run's id, so this manifest both disagrees with the receipt and
  // lacks a field.
  m.erase("audit_trace_sha256");
  put("manifest.json", json::to_pretty_text(m));
  put("report.json", "changed");
  v = verify({dir + "/run-receipt.json"});
  // Malformed wins over tampered: the report and the manifest's identity both mismatch, as the
  // JSON below shows, yet the exit is 2 and only the missing field is named.
  EXPECT_EQ(v.exit, 2);
  EXPECT_EQ(v.out, "MALFORMED: sibling manifest is missing string field audit_trace_sha256\n");
  const JsonValue sibling = verify_json({dir + "/run-receipt.json"}, 2);
  EXPECT_EQ(sibling["hash_checks"]["report"], "mismatch");
  EXPECT_EQ(sibling["hash_checks"]["manifest_identity"], "mismatch");
  // The manifest names another run and this is still true, so it does not speak for the manifest.
  EXPECT_EQ(sibling["identity_valid"], true);
  EXPECT_EQ(sibling["error"], "sibling manifest is missing string field audit_trace_sha256");

  put("manifest.json", "{not json");
  v = verify({dir + "/run-receipt.json"});
  EXPECT_EQ(v.exit, 2);
  EXPECT_TRUE(v.out.starts_with("MALFORMED: cannot parse sibling manifest: ")) << v.out;

  put("manifest.json", "[]");
  const JsonValue array = verify_json({dir + "/run-receipt.json"}, 2);
  EXPECT_EQ(array["hash_checks"]["manifest_identity"], "verified");
  // An array has no fields at all; agent_id is the one named, though audit_trace_sha256 is missing
  // as well.
  EXPECT_EQ(array["error"], "sibling manifest is missing string field agent_id");

  // No siblings at all, looked up beside a bare file name.
  std::filesystem::create_directory(dir_.file("alone"));
  std::filesystem::copy_file(dir + "/run-receipt.json", dir_.file("alone/run-receipt.json"));
  std::filesystem::current_path(dir_.file("alone"));
  // Missing siblings are reported but are no failure: a receipt can be checked on its own, with
  // exit 0.
  const JsonValue alone = verify_json({"run-receipt.json"}, 0);
  EXPECT_EQ(alone["hash_checks"], (JsonValue{{"manifest_identity", "not_present"},
                                             {"persisted_trace", "not_present"},
                                             {"report", "not_present"}}));
  EXPECT_EQ(alone["receipt"], "run-receipt.json");
  // The working directory belongs to the whole process, so it is set back before the next case.
  std::filesystem::current_path(dir_.path());

  // A sibling that exists but cannot be read; the manifest's problem,
  // found later, would win over it.
  put("manifest.json", original_manifest);
  std::filesystem::remove(dir + "/trace.json");
  // A directory under the file's name exists but cannot be read as a file, even by root, whom
  // removed permissions would not stop.
  std::filesystem::create_directory(dir + "/trace.json");
  v = verify({dir + "/run-receipt.json"});
  // report.json still holds "changed" from above, so an unreadable sibling also wins over a digest
  // mismatch.
  EXPECT_EQ(v.exit, 2);
  EXPECT_TRUE(v.out.starts_with("MALFORMED: cannot read sibling artifact " + dir + "/trace.json: "))
      << v.out;
}

// An agent run's report covers the trace before redaction, which is not
// kept: verify against the transcript or the redacted trace says to check
// the run's receipt instead.
TEST_F(ReceiptCases, VerifyOfARunReportPointsToTheReceipt) {
  const std::string hint =
      "This report was made by an agent run from the converted trace "
      "written beside it (" +
      dir +
      "/trace.json), which is kept in redacted "
      "form: check the run with kestrelfin agent verify-receipt " +
      dir + "/run-receipt.json\n";
  // The two files a user would naturally try: the raw transcript and the redacted trace beside the
  // report. Both give the same hint.
  for (const std::string& trace : {copy_fixture("codex_rollout.jsonl"), dir + "/trace.json"}) {
    Console console;
    const std::vector<std::string> args = {"verify", dir + "/report.json", trace};
    auto outcome = run_cli(args, console);
    ASSERT_TRUE(outcome) << outcome.error().chained();
    EXPECT_EQ(*outcome, 1) << trace;
    // Only the end is compared, as the hint comes after whatever verify says of the mismatch
    // itself.
    EXPECT_TRUE(console.captured_err().ends_with(hint)) << console.captured_err();
  }
}

// Checks the text itself, since parsing would lose the order of the keys. "agent_id" must come
// first and "warnings" last; the unsigned run has a warning, so that array is not empty and its
// bracket closes just before the object.
TEST_F(ReceiptCases, PassingJsonKeysAreSorted) {
  const CaptureVerdict v = verify({dir + "/run-receipt.json", "--format", "json"});
  EXPECT_TRUE(v.out.starts_with("{\n  \"agent_id\": ")) << v.out;
  EXPECT_NE(v.out.find("  \"warnings\": [\n"), std::string::npos);
  EXPECT_TRUE(v.out.ends_with("]\n}\n")) << v.out;
}

// The session that starts has no history of its own, so the advice must come from the earlier
// run-a.
TEST_F(AgentCapture, CoachAdvisesFromTheNewestRun) {
  codex_stop("run-a", copy_fixture("codex_rollout.jsonl"));
  const auto r = hook("codex", "session-start", R"({"session_id":"next"})");
  EXPECT_EQ(r.err, "");
  const JsonValue report =
      json::read_json_document(*platform::read_file(run_dir("run-a") + "/report.json")).value();
  // Built from the report on disk rather than fixed numbers. In the default rounding mode
  // nearbyint takes ties to even, so 72.5 gives 72 and 73.5 gives 74.
  const std::string expected_head =
      "KestrelFin coach: previous run run-a scored TAS " +
      fmt::format("{:.0f}", std::nearbyint(report["score"]["score"].get<double>())) + "/100 (" +
      report["score"]["grade"].get<std::string>() + ") across 5960 tokens.";
  EXPECT_TRUE(r.out.starts_with(expected_head)) << r.out;
  EXPECT_TRUE(r.out.ends_with(" Advice is local, advisory, and must be validated by rerun.\n"))
      << r.out;
  // One newline, and the text ends with it: the advice is a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // Gemini's session start carries the same line in its object.
  const auto g = hook("gemini", "session-start", R"({"session_id":"next-g"})");
  // The session "next" has started since, but run-a is still the only run here with an audited
  // transcript, so it is named again.
  const JsonValue reply = json::read_json_document(g.out).value();
  EXPECT_TRUE(reply["hookSpecificOutput"]["additionalContext"].get<std::string>().starts_with(
      "KestrelFin coach: previous run run-a"));
}

}  // namespace
}  // namespace kf::cli
