// The transcript audit: the bounded read, the gate, the five artifacts with
// their redaction, digests and receipt, signing, and a failing write.
#include "hosts/capture/transcript_audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/model/trace.h"
#include "core/provenance/digest.h"
#include "core/provenance/run_receipt.h"
#include "hosts/capture/artifact_redaction.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::hosts {
namespace {

// Sixty-four hex digits, the form the signing check asks for, so a receipt made under this key
// verifies as signed.
constexpr const char* kSeed = "0101010101010101010101010101010101010101010101010101010101010101";

// The result is unwrapped without a check, so `name` must exist in the agent folder of the test
// data.
std::string audit_fixture(const std::string& name) {
  return platform::read_file(std::string(KF_TEST_DATA_DIR) + "/agent/" + name).value();
}

// The first `steps` response items of a Codex rollout: one assistant message
// each.
std::string codex_messages(int steps) {
  // The session_meta line is no step: codex_messages(5) writes six lines and the audit counts five
  // steps.
  std::string out = R"({"type":"session_meta","payload":{"id":"host-session"}})"
                    "\n";
  for (int i = 0; i < steps; ++i) {
    out += R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":")" +
           std::string("step number ") + std::to_string(i) + " says something different\"}}\n";
  }
  return out;
}

// Every test gets its own temporary directory, ids and policy. A test changes policy_, ids_ or the
// environment first and then calls audit(), which runs the whole chain from file to artifacts.
class AuditTranscript : public ::testing::Test {
 protected:
  // The signing key variable goes through env_ because its value decides whether a receipt is
  // signed; DefaultPolicyRedactsAndBindsTheArtifacts sets no key and expects an unsigned receipt
  // without a warning.
  AuditTranscript() : env_({"KESTRELFIN_SIGNING_KEY"}) {
    // run_id matches the last part of run_dir(). It also becomes the trace_id inside trace.json
    // and report.json, while ids_.trace_id turns up in the receipt. parent_agent_id stays unset,
    // so a test can check that it is left out.
    ids_.run_id = "run-42";
    ids_.trace_id = "0af7651916cd43dd8448eb211c80319c";
    ids_.session_id = "sess-42";
    ids_.agent_id = "agent-42";
  }

  std::string run_dir() const { return dir_.file(".kestrelfin/runs/run-42"); }
  // A missing file reads as empty text, so a test fails on its comparison and not on the read.
  std::string artifact(const std::string& name) const {
    return platform::read_file(run_dir() + "/" + name).value_or("");
  }
  JsonValue artifact_json(const std::string& name) const {
    return json::read_json_document(artifact(name)).value_or(nullptr);
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(run_dir() + "/" + name);
  }

  std::string put(const std::string& name, const std::string& text) {
    EXPECT_TRUE(platform::write_file_atomic(dir_.file(name), text));
    return dir_.file(name);
  }

  // The transcript at `path` read, normalised and audited, as a terminal
  // hook event does.
  Result<TranscriptAuditOutcome> audit(AgentHost host, const std::string& path) {
    // Each stage stops the chain and hands on its own error unchanged, so the message tells
    // whether reading, normalising or auditing failed.
    auto text = read_host_transcript(path);
    if (!text) return fail(std::move(text.error()));
    auto normalized = normalize_host_transcript(host, *text);
    if (!normalized) return fail(std::move(normalized.error()));
    return audit_host_transcript(std::move(*normalized), run_dir(), ids_, policy_,
                                 ScopeRoot(dir_.path()), warnings_);
  }

  // For outcomes that must be a full audit. An error fails the test with its message;
  // BelowMinSteps is no error, so it comes back as a default TranscriptAudit and shows up in the
  // caller's field checks.
  TranscriptAudit audited(AgentHost host, const std::string& path) {
    auto out = audit(host, path);
    EXPECT_TRUE(out) << (out ? "" : out.error().chained());
    if (!out || !std::holds_alternative<hosts::TranscriptAudit>(*out)) return {};
    return std::get<hosts::TranscriptAudit>(*out);
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  HookIdentifiers ids_;
  AgentPolicy policy_;
  // The warning lines the audit returns for standard error.
  std::vector<std::string> warnings_;
};

TEST_F(AuditTranscript, TheReadRefusesWhatIsNoPlainUtf8FileAtAnAbsolutePath) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("folder")));
  // The byte 0xff occurs in no valid UTF-8 sequence.
  const std::string bad_utf8 = put("bad.jsonl", "{\"a\":\"\xff\"}\n");
  const std::string target = put("real.jsonl", codex_messages(5));
  // The link points to a transcript long enough to audit, so only the link itself can be the
  // reason for the refusal.
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("link.jsonl").c_str()), 0);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"relative.jsonl", "transcript path must be absolute"},
      {dir_.file("missing.jsonl"),
       "cannot inspect transcript " + dir_.file("missing.jsonl") + ": No such file or directory"},
      {dir_.file("folder"), "transcript is not a regular file: " + dir_.file("folder")},
      {bad_utf8,
       "transcript is not valid UTF-8: " + bad_utf8 + ": stream did not contain valid UTF-8"},
      {dir_.file("link.jsonl"),
       "refusing to read symlinked host transcript at " + dir_.file("link.jsonl")},
  };
  for (const auto& c : cases) {
    auto out = read_host_transcript(c.path);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().chained(), c.expected);
  }
}

// 64 * 1024 * 1024 = 67108864 bytes are still read; one more byte is refused.
TEST_F(AuditTranscript, TheByteLimitIsInclusive) {
  // Sparse files of NUL bytes, which are valid UTF-8.
  const std::string at_limit = put("limit.jsonl", "");
  std::filesystem::resize_file(at_limit, kTranscriptByteLimit);
  auto text = read_host_transcript(at_limit);
  ASSERT_TRUE(text) << text.error().chained();
  EXPECT_EQ(text->size(), kTranscriptByteLimit);
  std::filesystem::resize_file(at_limit, kTranscriptByteLimit + 1);
  auto over = read_host_transcript(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chained(), "transcript exceeds 67108864 byte limit");
}

// The gate lets five steps through and holds back four, and it is reached only after the text has
// been normalised.
TEST_F(AuditTranscript, FormatFailuresAndTheStepGate) {
  const std::string path = put("four.jsonl", codex_messages(4));
  // The four-step file is a good Codex transcript, so this failure comes from the host alone.
  auto generic = audit(AgentHost::Generic, path);
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().chained(), "host does not define a transcript format");
  auto empty = audit(AgentHost::Codex, put("empty.jsonl", " \n"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chained(), "transcript is empty");

  // Too few steps is a successful outcome of another type, not an error, and leaves no run
  // directory behind.
  auto below = audit(AgentHost::Codex, path);
  ASSERT_TRUE(below);
  EXPECT_TRUE(std::holds_alternative<BelowMinSteps>(*below));
  EXPECT_FALSE(std::filesystem::exists(run_dir()));

  const TranscriptAudit five = audited(AgentHost::Codex, put("five.jsonl", codex_messages(5)));
  EXPECT_EQ(five.step_count, 5u);
  for (const char* name :
       {"trace.json", "report.json", "findings.json", "validation.json", "run-receipt.json"}) {
    EXPECT_TRUE(exists(name)) << name;
  }
}

// Two traces are in play, the audited one and the redacted one on disk. The test follows the
// digests that tie the files together: the receipt holds those of both traces and of report.json,
// and the manifest holds that of the audited trace.
TEST_F(AuditTranscript, DefaultPolicyRedactsAndBindsTheArtifacts) {
  const TranscriptAudit out =
      audited(AgentHost::Codex, put("rollout.jsonl", audit_fixture("codex_rollout.jsonl")));
  EXPECT_EQ(out.step_count, 7u);
  EXPECT_EQ(out.total_tokens, 5960u);
  EXPECT_FALSE(out.replayable);
  EXPECT_EQ(out.capture_quality, "degraded");
  EXPECT_NE(out.audit_trace_sha256, out.persisted_trace_sha256);
  EXPECT_TRUE(std::is_sorted(out.warnings.begin(), out.warnings.end()));
  EXPECT_NE(std::find(out.warnings.begin(), out.warnings.end(), "token_distribution_estimated"),
            out.warnings.end());

  const std::string trace_text = artifact("trace.json");
  // The digest covers the exact bytes of the file, indentation included, so reformatting
  // trace.json would break the match.
  EXPECT_EQ(sha256_hex(trace_text), out.persisted_trace_sha256);
  const JsonValue trace = artifact_json("trace.json");
  EXPECT_EQ(trace["trace_id"], "run-42");
  EXPECT_EQ(trace["agent_name"], "codex");
  for (const JsonValue& step : trace["steps"]) {
    EXPECT_TRUE(step["content"].get<std::string>().starts_with("[redacted sha256=")) << step;
    EXPECT_TRUE(step["flags"].is_array()) << "flags stay readable";
    EXPECT_TRUE(step["flags"].empty()) << "taken before the analysis";
  }
  // Metadata is redacted down to its key names, with a different prefix from that of values.
  for (const auto& [key, value] : trace["metadata"].items()) {
    EXPECT_TRUE(key.starts_with("[redacted-key sha256=")) << key;
  }

  const std::string report_text = artifact("report.json");
  const JsonValue report = artifact_json("report.json");
  EXPECT_EQ(report["trace_id"], "run-42");
  // Positions in the raw text show the key order, here alphabetical: agent_name before
  // analysis_duration_ms, total_tokens before trace_id. rfind takes the last trace_id, so an
  // earlier nested one cannot upset the check.
  EXPECT_LT(report_text.find("\"agent_name\""), report_text.find("\"analysis_duration_ms\""));
  EXPECT_LT(report_text.find("\"total_tokens\""), report_text.rfind("\"trace_id\""));
  EXPECT_FALSE(report["summary"].get<std::string>().starts_with("[redacted"));
  const JsonValue& manifest = report["manifest"];
  EXPECT_EQ(manifest["similarity_backend"], "bow");
  EXPECT_EQ(manifest["tool_version"], "1.1.0");
  EXPECT_EQ(manifest["threshold"], 70.0);
  EXPECT_EQ(manifest["cost_per_million_tokens"], 3.0);
  EXPECT_EQ(manifest["min_steps"], 5u);
  EXPECT_EQ(manifest["hermetic"], true);
  EXPECT_EQ(manifest["trace_sha256"], out.audit_trace_sha256);
  EXPECT_EQ(manifest["ingest_quality"]["format"], "codex-rollout");
  EXPECT_EQ(manifest["ingest_quality"]["degraded_ingest"], true);
  EXPECT_EQ(manifest["ingest_quality"]["warnings"], JsonValue(out.warnings));
  EXPECT_TRUE(manifest["signature"].is_null());
  // Redaction goes by member: a fix loses its patch text but keeps its type, so a reader still
  // sees what kind of fix was proposed.
  for (const JsonValue& fix : report["fixes"]) {
    EXPECT_TRUE(fix["patch"].get<std::string>().starts_with("[redacted")) << fix;
    EXPECT_FALSE(fix["fix_type"].get<std::string>().starts_with("[redacted")) << fix;
  }

  const JsonValue findings = artifact_json("findings.json");
  EXPECT_EQ(findings["schema_version"], "kestrelfin-findings/v1");
  EXPECT_EQ(findings["run_id"], "run-42");
  EXPECT_EQ(findings["findings"], report["fixes"]);

  // Comparing the whole text pins the indentation, the key order and the lack of a final newline.
  // Without a verifier in the policy the field is null, not absent.
  EXPECT_EQ(artifact("validation.json"),
            "{\n  \"enforcement\": {\n    \"enabled\": false,\n    \"executed\": false\n  },\n"
            "  \"run_id\": \"run-42\",\n  \"schema_version\": \"kestrelfin-validation/v1\",\n"
            "  \"status\": \"not_run\",\n  \"task_quality_verified\": false,\n"
            "  \"verifier\": null\n}");

  auto receipt = parse_run_receipt(artifact("run-receipt.json"));
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->run_id, "run-42");
  EXPECT_EQ(receipt->trace_id, ids_.trace_id);
  EXPECT_EQ(receipt->session_id, "sess-42");
  EXPECT_EQ(receipt->parent_agent_id, std::nullopt);
  EXPECT_EQ(receipt->privacy, "local-redacted");
  // Redacted content cannot be replayed, and the mode says so.
  EXPECT_EQ(receipt->verification_mode, "non_replayable_receipt");
  EXPECT_EQ(receipt->audit_trace_sha256, out.audit_trace_sha256);
  EXPECT_EQ(receipt->persisted_trace_sha256, out.persisted_trace_sha256);
  EXPECT_EQ(receipt->report_sha256, sha256_hex(report_text));
  EXPECT_TRUE(receipt->created_at.ends_with("+00:00"));
  EXPECT_FALSE(receipt->is_signed);
  // An unset parent id and a missing signature are left out of the receipt altogether, unlike the
  // manifest's signature, which is written as null.
  EXPECT_EQ(artifact("run-receipt.json").find("parent_agent_id"), std::string::npos);
  EXPECT_EQ(artifact("run-receipt.json").find("signature"), std::string::npos);
  EXPECT_TRUE(warnings_.empty());
}

// The counterpart of the redacted run: with raw content kept there is one trace digest and a
// replayable receipt. The changed policy fields and the parent id are followed to the artifacts
// that record them.
TEST_F(AuditTranscript, RawContentIsReplayable) {
  policy_.privacy = PrivacyMode::Raw;
  policy_.persist_raw_content = true;
  policy_.hermetic = false;
  policy_.quality.verifier = "pytest -q";
  policy_.enforcement.enabled = true;
  ids_.parent_agent_id = "parent-1";
  const TranscriptAudit out =
      audited(AgentHost::Gemini, put("session.jsonl", audit_fixture("gemini_session.jsonl")));
  EXPECT_TRUE(out.replayable);
  EXPECT_EQ(out.audit_trace_sha256, out.persisted_trace_sha256);
  const std::string trace_text = artifact("trace.json");
  EXPECT_TRUE(
      trace_text.starts_with("{\n  \"trace_id\": \"run-42\",\n  \"agent_name\": "
                             "\"gemini-cli\",\n  \"framework\""))
      << "the trace writer's key order";
  auto trace = kf::Trace::from_json_text(trace_text);
  ASSERT_TRUE(trace);
  // Reading the file back through Trace shows that the stored content is the full text.
  EXPECT_EQ(trace->steps[0].content,
            "Plan\nFind where report options are declared.\n"
            "I will look at the command definition first.");
  const JsonValue report = artifact_json("report.json");
  EXPECT_EQ(report["manifest"]["hermetic"], false);
  for (const JsonValue& fix : report["fixes"]) {
    EXPECT_FALSE(fix["patch"].get<std::string>().starts_with("[redacted")) << fix;
  }
  const JsonValue validation = artifact_json("validation.json");
  EXPECT_EQ(validation["verifier"], "pytest -q");
  EXPECT_EQ(validation["enforcement"]["enabled"], true);
  auto receipt = parse_run_receipt(artifact("run-receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->privacy, "raw");
  // The mode reads hermetic_replay even though policy_.hermetic is false: it goes with replayable,
  // while hermetic is recorded on its own.
  EXPECT_EQ(receipt->verification_mode, "hermetic_replay");
  EXPECT_TRUE(receipt->replayable);
  EXPECT_FALSE(receipt->hermetic);
  EXPECT_EQ(receipt->parent_agent_id, "parent-1");
}

// Both audits write to the same run directory, so the second receipt replaces the signed one. A
// malformed key costs the signature and adds a warning, but the audit still completes.
TEST_F(AuditTranscript, SigningKeyGoodAndMalformed) {
  const std::string path = put("rollout.jsonl", audit_fixture("codex_rollout.jsonl"));
  env_.set("KESTRELFIN_SIGNING_KEY", kSeed);
  audited(AgentHost::Codex, path);
  auto signed_receipt = parse_and_verify_run_receipt(artifact("run-receipt.json"));
  ASSERT_TRUE(signed_receipt) << signed_receipt.error().display();
  EXPECT_EQ(signed_receipt->status, SignatureStatus::Valid);
  EXPECT_TRUE(warnings_.empty());

  // Seven characters, so the odd length is what gets reported, although the text holds non-hex
  // characters as well.
  env_.set("KESTRELFIN_SIGNING_KEY", "not-hex");
  audited(AgentHost::Codex, path);
  EXPECT_EQ(warnings_,
            std::vector<std::string>{
                "KestrelFin run receipt signing warning: KESTRELFIN_SIGNING_KEY must be 64 hex "
                "chars (32-byte Ed25519 seed): odd-length hex string; receipt is explicitly "
                "unsigned"});
  auto unsigned_receipt = parse_and_verify_run_receipt(artifact("run-receipt.json"));
  ASSERT_TRUE(unsigned_receipt);
  EXPECT_EQ(unsigned_receipt->status, SignatureStatus::Unsigned);
  EXPECT_FALSE(unsigned_receipt->receipt.is_signed);
}

TEST_F(AuditTranscript, AFailedWriteKeepsTheEarlierArtifacts) {
  // A directory at the path of findings.json makes that write fail.
  ASSERT_TRUE(platform::create_dirs(run_dir() + "/findings.json/inner"));
  auto out =
      audit(AgentHost::Claude, put("claude.jsonl", audit_fixture("claude_transcript.jsonl")));
  ASSERT_FALSE(out);
  // Files written before the failure stay, and the later ones are missing. The receipt is among
  // the latter, so a run that fails here leaves no receipt for its partial set.
  EXPECT_TRUE(exists("trace.json"));
  EXPECT_TRUE(exists("report.json"));
  EXPECT_FALSE(exists("validation.json"));
  EXPECT_FALSE(exists("run-receipt.json"));
}

// The three redactors change the JSON in place and differ in reach: redact_json_strings() replaces
// strings and keys wherever they stand, while the other two leave structural members such as
// fix_type and type readable.
TEST(ArtifactRedaction, StringsKeysAndSensitiveMembers) {
  // Three bytes but two characters: the digest is over the bytes, and chars counts characters. The
  // literal is split because a directly following letter a would be read as part of the hex
  // escape.
  JsonValue text =
      "\xc3\xa9"
      "a";
  redact_json_strings(text);
  EXPECT_EQ(text, "[redacted sha256=" +
                      sha256_hex("\xc3\xa9"
                                 "a") +
                      " chars=2]");

  // Numbers, null and booleans pass through unchanged, nested ones too, and the array keeps its
  // order.
  JsonValue nested = json::read_json_document(R"({"k":[1,"v",null,{"z":true}]})").value();
  redact_json_strings(nested);
  const std::string k = "[redacted-key sha256=" + sha256_hex("k") + " chars=1]";
  const std::string z = "[redacted-key sha256=" + sha256_hex("z") + " chars=1]";
  EXPECT_EQ(
      nested,
      (JsonValue{
          {k, {1, "[redacted sha256=" + sha256_hex("v") + " chars=1]", nullptr, {{z, true}}}}}));

  JsonValue report =
      json::read_json_document(
          R"({"summary":"kept","trace_id":"t","agf":{"ungrounded":[{"kind":"path","literal":"/etc/secret","step_id":3}]},
                            "per_agent":[{"agent_id":"a1","tokens":4}],"fixes":[{"patch":"p","target":"t","fix_type":"tool_schema"}]})")
          .value();
  // Here literal, agent_id and target are redacted, while kind, summary and the numbers remain.
  // The path has 11 characters, which the marker still states.
  redact_sensitive_fields(report);
  EXPECT_EQ(report["summary"], "kept");
  EXPECT_EQ(report["trace_id"], "t");
  const JsonValue& ungrounded = report["agf"]["ungrounded"][0];
  EXPECT_EQ(ungrounded["kind"], "path");
  EXPECT_EQ(ungrounded["literal"], "[redacted sha256=" + sha256_hex("/etc/secret") + " chars=11]");
  EXPECT_EQ(ungrounded["step_id"], 3);
  EXPECT_TRUE(report["per_agent"][0]["agent_id"].get<std::string>().starts_with("[redacted"));
  EXPECT_TRUE(report["fixes"][0]["target"].get<std::string>().starts_with("[redacted"));
  EXPECT_EQ(report["fixes"][0]["fix_type"], "tool_schema");

  JsonValue trace =
      json::read_json_document(
          R"({"trace_id":"t","metadata":{"task":"x"},"steps":[{},{"id":1,"type":"tool_call","content":"c","tool_params":{"a":"b"},"tool_success":true,"flags":["LOOP"]}]})")
          .value();
  // The first step is an empty object, so missing members must be accepted. In the second, type,
  // flags and tool_success stay readable, but the keys inside tool_params are replaced like those
  // of metadata.
  redact_trace_json(trace);
  EXPECT_EQ(trace["trace_id"], "t");
  const JsonValue& step = trace["steps"][1];
  EXPECT_EQ(step["type"], "tool_call");
  EXPECT_EQ(step["flags"], JsonValue({"LOOP"}));
  EXPECT_EQ(step["tool_success"], true);
  EXPECT_TRUE(step["content"].get<std::string>().starts_with("[redacted sha256="));
  EXPECT_TRUE(step["tool_params"].begin().key().starts_with("[redacted-key"));
  EXPECT_TRUE(trace["metadata"].begin().key().starts_with("[redacted-key"));
}

}  // namespace
}  // namespace kf::hosts
