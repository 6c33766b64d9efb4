// The trace report and the stored trace row: required keys and defaults, the
// 21-key writers against golden text, the value tree's key order, the array
// form's length rules, deep copies and the bytes a signature covers.
#include "core/model/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/tas.h"
#include "core/json/json_writer.h"
#include "core/model/stored_trace.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "support/golden.h"
#include "support/record_text.h"
#include "support/token_usages.h"

namespace kf {
namespace {

// Checks that trace reports and stored trace rows keep their content when written and read back,
// and that malformed text is refused with a known message. One fully filled report is compared
// with golden files, edited through its value tree for null and missing keys, and cut into
// positional arrays in the order of kFieldOrder, which must therefore match the declaration order.
// The row tests wrap a small trace, first with that report and then with an OTLP normalisation
// record, which the row writer moves out of the metadata in a shortened form and the reader puts
// back.
constexpr const char* kFieldOrder[] = {"schema_version",
                                       "trace_id",
                                       "agent_name",
                                       "framework",
                                       "total_steps",
                                       "total_tokens",
                                       "analysis_duration_ms",
                                       "score",
                                       "diff",
                                       "savings",
                                       "mvtg",
                                       "fixes",
                                       "summary",
                                       "summary_oneliner",
                                       "anomalies",
                                       "per_agent",
                                       "path_entropy",
                                       "iar",
                                       "features",
                                       "agf",
                                       "manifest"};

using test::compact;
using test::expect_golden;
using test::pretty;

// A report whose fields all differ from their defaults.
TraceReport complete_report() {
  // The metric results are literals, but their numbers agree with one another, which helps when
  // reading the golden text: tur is 310 / 500 = 0.62 with 190 wasted, cce is 1 - 50 / 400 = 0.875,
  // and obs is 140 / 500 = 0.28.
  SrrResult srr;
  srr.score = 25.0;
  srr.redundant_steps = {{1, 3, 0.91, Confidence::High}};
  srr.redundant_count = 1;
  srr.total_steps = 4;
  srr.target = 10.0;
  LdiResult ldi;
  ldi.score = 0.5;
  ldi.loops = {{{2, 3}, 2, LoopType::ToolRepeat}};
  ldi.max_cycle_length = 2;
  ldi.total_steps = 4;
  ldi.warning_threshold = 0.2;
  TcaResult tca;
  tca.score = 50.0;
  // One misfire has its optional members set and the other leaves them out, so the golden text
  // shows both forms.
  tca.misfires = {{2, 3u, "search", "timeout", 140}, {4, std::nullopt, "", std::nullopt, 9}};
  tca.successful_first_attempts = 1;
  tca.total_tool_calls = 2;
  tca.target = 90.0;
  TurResult tur;
  tur.score = 0.62;
  tur.useful_tokens = 310;
  tur.total_tokens = 500;
  tur.wasted_tokens = 190;
  tur.target = 0.7;
  CceResult cce;
  cce.score = 0.875;
  cce.total_input_tokens = 400;
  cce.duplicate_tokens = 50;
  cce.bloated_steps = {{3, 57.0, 50}};
  cce.pass = true;
  cce.target = 0.8;
  RdaResult rda;
  rda.score = 0.667;
  rda.classified_complexity = Complexity::Moderate;
  rda.expected_steps = 6.0;
  rda.actual_steps = 4;
  rda.target = 0.7;
  IsrResult isr;
  isr.score = 75.0;
  isr.steps_with_novel_info = 3;
  isr.total_steps = 4;
  isr.low_novelty_steps = {{3, 0.09}};
  isr.target = 80.0;
  DboResult dbo;
  dbo.score = 1.0;
  dbo.optimal_selections = 1;
  dbo.total_branch_points = 1;
  dbo.decisions = {{2, true, "search is on the lowest-token earlier path"}};
  dbo.pass = true;
  dbo.target = 0.8;
  VdiResult vdi;
  vdi.score = 0.8125;
  vdi.step_results = {{1, 0.8125, 3, 16, false, false}};
  vdi.top_offenders = {{"basically", 2}};
  vdi.pass = true;
  vdi.target = 0.6;
  ShlResult shl;
  shl.score = 0.25;
  shl.flagged_sentences = 1;
  shl.total_sentences = 4;
  shl.target = 0.2;
  CcrResult ccr;
  ccr.score = 0.1;
  ccr.step_results = {{1, 16, 14, 0.125, 0.125, 0.0, 0.0625}};
  ccr.total_cuttable_tokens = 2;
  ccr.pass = true;
  ccr.target = 0.3;
  GarResult gar;
  gar.score = 0.412;
  gar.step_results = {{1, 0.412, false}, {3, 0.15, true}};
  gar.low_advancement_steps = {3};
  gar.target = 0.5;
  CsdResult csd;
  csd.score = 0.35;
  csd.step_results = {{1, 3, 0.35, false}};
  csd.target = 0.5;
  ObsResult obs;
  obs.score = 0.28;
  obs.observation_tokens = 140;
  obs.total_tokens = 500;
  obs.target = 0.3;

  TraceReport r;
  r.schema_version = "kestrelfin-report/v1";
  r.trace_id = "trace-7f3a";
  r.agent_name = "research-agent";
  r.framework = "langsmith";
  r.total_steps = 4;
  r.total_tokens = 500;
  r.analysis_duration_ms = 12;
  // The score section is computed, not typed in, so a change to compute_tas or to the built-in
  // weights changes the golden text as well.
  r.score = compute_tas({srr, ldi, tca, tur, cce, rda, isr, dbo, vdi, shl, ccr, gar, csd, obs}, 0.9,
                        500, builtin_weights(), 70.0, std::nullopt);
  // The three rows cover an absent new token count, a reduced one and a zero. Trimming 200 to 80
  // saves 120 and deleting 180 saves 180, which makes the 300 tokens entered under savings, or 60%
  // of 500.
  r.diff = {
      {DiffAction::Keep, 1, "reasoning", "Plan the search", std::nullopt, 120, std::nullopt},
      {DiffAction::Trim, 2, "tool_call", "search(\"q\")", "verbose result", 200, 80u},
      {DiffAction::Delete, 3, "reasoning", "Repeat of step 1", "redundant with step 1", 180, 0u}};
  r.savings.tokens_saved = 300;
  r.savings.reduction_pct = 60.0;
  // Follows from the manifest's price further down: 300 tokens at 3.0 per million cost 0.0009, and
  // 30000 monthly runs of that make 27.0.
  r.savings.cost_saved_per_run_usd = 0.0009;
  r.savings.monthly_savings_usd = 27.0;
  r.savings.latency_saved_seconds = 1.5;
  r.savings.monthly_runs = 30000;
  r.savings.monthly_runs_assumed = true;
  r.mvtg = 0.6;
  r.fixes = {{FixType::TerminationGuard,
              "system_prompt",
              "Stop after the answer is found.",
              180,
              FixRisk::Safe,
              {}},
             {FixType::ToolSchema,
              "search",
              "Document the timeout parameter.",
              140,
              FixRisk::NeedsReview,
              {}}};
  // The tab, the quotes and the accented letter bring the writer's string escaping into the golden
  // text.
  r.summary = "research-agent scored 51.2/100 (Fair).\tBiggest gap: \"loops\" \u00e9tape 2.";
  r.summary_oneliner = "51.2/100 Fair - loop detected";
  r.anomalies = {{"srr", 25.0, 3.2, 5.0, 6.25}};
  // Shares of the 500 total tokens: 300 is 60% and 200 is 40%. The second agent leaves its last
  // two members absent.
  r.per_agent = {{"planner", 2, 300, 60.0, 61.5, "FAIR"},
                 {"searcher", 2, 200, 40.0, std::nullopt, std::nullopt}};
  r.path_entropy.path_entropy = 0.918;
  r.path_entropy.directedness = 0.333;
  r.path_entropy.focus_score = 0.437;
  // This value and the 1e-7 among the features pin how very small floats are written.
  r.path_entropy.action_entropy = 0.00001;
  r.path_entropy.advances = 2;
  r.path_entropy.stalls = 0;
  r.path_entropy.regresses = 1;
  r.path_entropy.distinct_actions = 3;
  r.path_entropy.goal_origin = GoalOrigin::TaskGoal;
  r.path_entropy.high_drift = true;
  r.path_entropy.pass = false;
  IarResult iar;
  iar.score = 0.5;
  iar.addressed_count = 2;
  iar.improved_count = 1;
  iar.fix_adherence = {{FixType::TerminationGuard, true, 0.5, 0.75, 0.25}};
  iar.target = 0.7;
  r.iar = iar;
  r.features = {{"step_count_norm", 0.04}, {"context_growth", 1e-7}, {"tool_diversity", 1.0}};
  AgfResult agf;
  agf.score = 0.667;
  agf.action_grounding = 1.0;
  agf.checked_literals = 3;
  agf.ungrounded = {{4, "https://example.invalid/x", "claim"}};
  agf.target = 0.8;
  r.agf = agf;
  RunManifest m;
  m.trace_sha256 = sha256_hex("trace bytes");
  m.tool_version = "1.1.0";
  m.created_at = "2024-05-01T12:00:00.250+00:00";
  m.similarity_backend = "bow";
  m.weights = builtin_weights();
  std::string weights_text;
  m.weights.write_json(weights_text);
  // Hashes the compact text of the same weights that the manifest carries, so the digest follows
  // when the weights change.
  m.weights_sha256 = sha256_hex(weights_text);
  m.threshold = 70.0;
  m.cost_per_million_tokens = 3.0;
  m.min_steps = 2;
  m.hermetic = false;
  m.baseline_tokens = 450u;
  m.historical_median_steps = 5.0;
  m.n_historical_sequences = 3;
  // One step in four lacks a token count, so token coverage is 0.75 and the zero-token share 0.25,
  // in line with the warning text.
  IngestQuality q;
  q.format = "langsmith";
  q.token_coverage = 0.75;
  q.content_coverage = 1.0;
  q.step_count = 4;
  q.zero_token_pct = 0.25;
  q.warnings = {"1 of 4 steps had no token count"};
  m.ingest_quality = q;
  m.signature = std::string(128, 'a');
  m.signing_key_pub = std::string(64, 'b');
  r.manifest = m;
  return r;
}

// The text of a report holding only its eleven required keys.
std::string required_only_text() {
  // The nested score and savings come from default-built values and their own writers, so this
  // text stays readable when those types gain or lose fields.
  std::string score, savings;
  TasScore{}.write_json(score);
  SavingsEstimate{}.write_json(savings);
  return R"({"trace_id":"t1","agent_name":"a","framework":"raw","total_steps":2,)"
         R"("total_tokens":30,"analysis_duration_ms":5,"score":)" +
         score + R"(,"diff":[],"savings":)" + savings + R"(,"summary":"s","summary_oneliner":"o"})";
}

// The compact text of a report's value tree with `edit` applied to it.
template <class Fn>
std::string edited_text(const TraceReport& r, Fn&& edit) {
  // Works on a tree built from the report, so the caller's report stays as it was. The printed
  // text has its keys in byte order, not declaration order, which the reader must accept too.
  JsonValue v = r.to_json_value();
  edit(v);
  return json::to_compact_text(v);
}

TEST(TraceReport, RequiredKeysOnlyReadWithDefaultsAndWriteAll21Keys) {
  auto r = TraceReport::from_json_text(required_only_text());
  ASSERT_TRUE(r) << r.error().chained();
  EXPECT_EQ(r->schema_version, "kestrelfin-report/v1");
  EXPECT_EQ(r->mvtg, 0.0);
  EXPECT_TRUE(r->fixes.empty() && r->anomalies.empty() && r->per_agent.empty());
  EXPECT_TRUE(r->features.empty());
  EXPECT_FALSE(r->iar || r->agf || r->manifest);
  // The default is not an all-zero record: as the expected text below spells out, focus_score is
  // 1.0, pass is true and target is 0.5.
  EXPECT_EQ(r->path_entropy, default_report_path_entropy());

  std::string score, savings;
  TasScore{}.write_json(score);
  SavingsEstimate{}.write_json(savings);
  // Written out by hand so that it pins the key order and the form of an absent value: null for an
  // optional record, [] for a list and {} for the features.
  const std::string expected =
      R"({"schema_version":"kestrelfin-report/v1","trace_id":"t1","agent_name":"a",)"
      R"("framework":"raw","total_steps":2,"total_tokens":30,"analysis_duration_ms":5,"score":)" +
      score + R"(,"diff":[],"savings":)" + savings +
      R"(,"mvtg":0.0,"fixes":[],"summary":"s","summary_oneliner":"o","anomalies":[],)"
      R"("per_agent":[],"path_entropy":{"path_entropy":0.0,"directedness":0.0,)"
      R"("focus_score":1.0,"action_entropy":0.0,"advances":0,"stalls":0,"regresses":0,)"
      R"("distinct_actions":0,"goal_origin":"not_applicable","high_drift":false,"pass":true,)"
      R"("target":0.5},"iar":null,"features":{},"agf":null,"manifest":null})";
  const std::string written = compact(*r);
  EXPECT_EQ(written, expected);

  // Reading the written text back and writing again gives the same bytes.
  auto again = TraceReport::from_json_text(written);
  ASSERT_TRUE(again) << again.error().chained();
  EXPECT_EQ(compact(*again), written);

  // The value tree lists the 21 keys in byte order.
  const JsonValue v = r->to_json_value();
  std::string keys;
  // A space follows each key, which is why the expected list ends with one.
  for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "agent_name agf analysis_duration_ms anomalies diff features fixes framework iar "
            "manifest mvtg path_entropy per_agent savings schema_version score summary "
            "summary_oneliner total_steps total_tokens trace_id ");
  EXPECT_TRUE(v["iar"].is_null() && v["agf"].is_null() && v["manifest"].is_null());
  EXPECT_TRUE(v["anomalies"].is_array() && v["anomalies"].empty());
  EXPECT_TRUE(v["features"].is_object() && v["features"].empty());
  // The number kind matters for printing: a float zero has to come out as 0.0, while a count has
  // no fraction.
  EXPECT_TRUE(v["total_steps"].is_number_unsigned() && v["mvtg"].is_number_float());
}

TEST(TraceReport, CompleteReportMatchesGoldenTextAndReadsBack) {
  const TraceReport report = complete_report();
  const std::string c = compact(report);
  const std::string p = pretty(report);
  // The signature tests load this compact text as their fixture.
  expect_golden("report/complete_report.compact.json", c);
  expect_golden("report/complete_report.pretty.json", p);

  for (const std::string* text : {&c, &p}) {
    auto back = TraceReport::from_json_text(*text);
    ASSERT_TRUE(back) << back.error().chained();
    EXPECT_EQ(*back, report);
    // Comparing compact bytes for both inputs shows that the pretty text loses nothing that the
    // compact text holds.
    EXPECT_EQ(compact(*back), c);
  }
  // The value tree carries the same content: printed and read back it
  // gives the same report.
  auto from_tree = TraceReport::from_json_text(json::to_pretty_text(report.to_json_value()));
  ASSERT_TRUE(from_tree) << from_tree.error().chained();
  EXPECT_EQ(*from_tree, report);

  // Key order of both writers is the declaration order.
  std::size_t at = 0;
  for (const char* key : kFieldOrder) {
    // Each search starts at the previous match, so a key out of order is not found. The line break
    // and exact two-space indent keep the match to top-level keys, since nested ones such as score
    // are indented further.
    const std::size_t found = p.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(TraceReport, NullAndDefaultRules) {
  const TraceReport base = complete_report();
  // Null under an optional record reads as absent and writes back as null.
  for (const char* key : {"iar", "agf", "manifest"}) {
    auto r =
        TraceReport::from_json_text(edited_text(base, [&](JsonValue& v) { v[key] = nullptr; }));
    ASSERT_TRUE(r) << key << ": " << r.error().chained();
    EXPECT_TRUE(r->to_json_value()[key].is_null()) << key;
    // One comparison covers both outcomes: the record set to null must be absent, and the other
    // two must still be present.
    EXPECT_EQ(r->iar.has_value(), std::string_view(key) != "iar") << key;
    EXPECT_EQ(r->agf.has_value(), std::string_view(key) != "agf") << key;
    EXPECT_EQ(r->manifest.has_value(), std::string_view(key) != "manifest") << key;
  }
  // Every other key refuses null, defaulted ones included.
  struct Case {
    // A key of the report and the type name that the reader's message gives for it.
    const char* key;
    const char* expected;
  };
  // These keys may be left out and then take a default, but an explicit null is a type error. A
  // default stands in for a missing key, not for a null one.
  const Case nulls[] = {
      {"path_entropy", "struct TpeResult"}, {"fixes", "a sequence"}, {"anomalies", "a sequence"},
      {"per_agent", "a sequence"},          {"features", "a map"},   {"mvtg", "f64"},
      {"schema_version", "a string"}};
  for (const auto& c : nulls) {
    auto r =
        TraceReport::from_json_text(edited_text(base, [&](JsonValue& v) { v[c.key] = nullptr; }));
    ASSERT_FALSE(r) << c.key;
    // Compares the start of the message because the column that follows depends on the length of
    // the text. The line is 1 because the edited text is compact.
    EXPECT_TRUE(r.error().message().starts_with("invalid type: null, expected " +
                                                std::string(c.expected) + " at line 1 column "))
        << c.key << ": " << r.error().message();
  }
}

TEST(TraceReport, KeepsWhatTheTextSays) {
  const TraceReport base = complete_report();
  auto r = TraceReport::from_json_text(edited_text(base, [](JsonValue& v) {
    // The reader keeps a schema version it does not know, neither refusing it nor replacing it
    // with the default.
    v["schema_version"] = "kestrelfin-report/v0-draft";
    // An unknown key is skipped together with its nested content, so it is missing when the report
    // is written again.
    v["comment"] = JsonValue::array({1, JsonValue::object({{"deep", nullptr}})});
  }));
  ASSERT_TRUE(r) << r.error().chained();
  EXPECT_EQ(r->schema_version, "kestrelfin-report/v0-draft");
  EXPECT_EQ(compact(*r).find("comment"), std::string::npos);

  // Feature keys come back in byte order whatever order the text used.
  std::string text = required_only_text();
  // Position 1 is just after the opening brace, which makes features the first key of the text.
  text.insert(1, R"("features":{"b":0.5,"a":0.25},)");
  auto f = TraceReport::from_json_text(text);
  ASSERT_TRUE(f) << f.error().chained();
  EXPECT_NE(compact(*f).find(R"("features":{"a":0.25,"b":0.5})"), std::string::npos);
}

TEST(TraceReport, ReadErrors) {
  // Values of the complete report in field order, for the array forms.
  const JsonValue tree = complete_report().to_json_value();
  // Takes values by kFieldOrder because the array form is read by position, whereas the tree lists
  // its keys in byte order. Past the 21 fields it adds a plain 1, so 22 values mean one too many.
  auto array_of = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += i < 21 ? json::to_compact_text(tree[kFieldOrder[i]]) : "1";
    }
    return s + "]";
  };
  const std::string len = "expected struct TraceReport with 21 elements";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // For arrays, the reported length is the index of the first required value that is missing, not
  // the number of values given. An empty array gives 1 because schema_version at index 0 has a
  // default and trace_id at 1 has none. With 10 values, mvtg and fixes at 10 and 11 take defaults,
  // so the error names summary at 12. With 13 values it names summary_oneliner at 13.
  const Case cases[] = {
      {"empty object", "{}", "missing field `trace_id`"},
      {"no diff and no summary",
       edited_text(complete_report(),
                   [](JsonValue& v) {
                     // With two required keys gone, the message names the one that comes first in
                     // field order.
                     v.erase("diff");
                     v.erase("summary");
                   }),
       "missing field `diff`"},
      {"empty array", "[]", "invalid length 1, " + len},
      {"10 values", array_of(10), "invalid length 12, " + len},
      {"11 values", array_of(11), "invalid length 12, " + len},
      {"12 values", array_of(12), "invalid length 12, " + len},
      {"13 values", array_of(13), "invalid length 13, " + len},
      {"22 values", array_of(22), "trailing characters"},
      {"number", "7", "invalid type: integer `7`, expected struct TraceReport"},
      {"trailing value", required_only_text() + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = TraceReport::from_json_text(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.name << ": " << r.error().message();
  }
  // The first 14 values suffice; everything after takes its default.
  auto short_form = TraceReport::from_json_text(array_of(14));
  ASSERT_TRUE(short_form) << short_form.error().chained();
  EXPECT_EQ(short_form->summary_oneliner, complete_report().summary_oneliner);
  EXPECT_TRUE(short_form->anomalies.empty());
  EXPECT_FALSE(short_form->manifest);
  EXPECT_EQ(short_form->path_entropy, default_report_path_entropy());
  auto full_form = TraceReport::from_json_text(array_of(21));
  ASSERT_TRUE(full_form) << full_form.error().chained();
  EXPECT_EQ(*full_form, complete_report());
}

TEST(TraceReport, CloneOfAnOptionalReport) {
  // An absent report clones to an absent one, not to a default report.
  EXPECT_FALSE(clone_trace_report(std::nullopt));
  const std::optional<TraceReport> present = complete_report();
  EXPECT_EQ(clone_trace_report(present), present);
}

TEST(TraceReport, SignatureBytesWriteBothSignatureFieldsAsNull) {
  const TraceReport signed_report = complete_report();
  const std::string bytes = canonical_report_bytes(signed_report);
  EXPECT_TRUE(bytes.ends_with(R"("signature":null,"signing_key_pub":null}})")) << bytes;

  // Builds by hand what the canonical form should be: both signature fields cleared, the duration
  // zeroed, then the ordinary compact writer.
  TraceReport cleared = signed_report.clone();
  cleared.manifest->signature.reset();
  cleared.manifest->signing_key_pub.reset();
  cleared.analysis_duration_ms = 0;
  EXPECT_EQ(bytes, compact(cleared));
  // Taking the canonical form of an already cleared report changes nothing further.
  EXPECT_EQ(canonical_report_bytes(cleared), bytes);
  // The source keeps its signature.
  EXPECT_EQ(signed_report.manifest->signature, std::string(128, 'a'));

  // A single signature field is cleared too.
  TraceReport half = signed_report.clone();
  half.manifest->signature.reset();
  EXPECT_EQ(canonical_report_bytes(half), bytes);

  // Starts from the cleared clone, whose duration is already zero. With any other duration the
  // plain compact text would differ from the canonical bytes.
  TraceReport no_manifest = cleared.clone();
  no_manifest.manifest.reset();
  EXPECT_EQ(canonical_report_bytes(no_manifest), compact(no_manifest));
}

// ---------------------------------------------------------------------------
// Stored trace row

Trace small_trace() {
  // Sets no metadata, so the tests below can add their own and compare rows that differ in nothing
  // else.
  Trace t;
  t.trace_id = "trace-7f3a";
  t.agent_name = "research-agent";
  t.framework = "langsmith";
  TraceStep s;
  s.id = 1;
  s.step_type = StepType::Reasoning;
  s.content = "Plan the search";
  s.tokens = 120;
  s.flags = {StepFlag::Redundant};
  t.steps = {s};
  return t;
}

// Writes the whole form, in which a normalisation record stays inside the trace metadata. The
// storage form comes from store_row_text.
std::string row_text(const StoredTrace& row) {
  std::string out;
  row.write_json(out);
  return out;
}

TEST(StoredTrace, WritesTraceAndReportByTheirOwnCompactWriters) {
  StoredTrace row{"2024-05-01T12:00:00.250+00:00", small_trace(), complete_report()};
  std::string trace_text;
  row.trace.write_json(trace_text);
  const std::string text = row_text(row);
  // Joining the separately written texts shows that the row embeds the trace and the report byte
  // for byte, without formatting them again.
  EXPECT_EQ(text, R"({"stored_at":"2024-05-01T12:00:00.250+00:00","trace":)" + trace_text +
                      R"(,"report":)" + compact(*row.report) + "}");
  // White space after the row is accepted, while a second value is refused, as the error cases
  // show.
  auto back = StoredTrace::from_json_text(text + " \n");
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, row);
}

TEST(StoredTrace, ReadForms) {
  std::string trace_text;
  small_trace().write_json(trace_text);
  struct Case {
    const char* name;
    std::string text;
    std::string stored_at;
  };
  // Four ways to say that a row has no report: the key left out, null, the key left out beside an
  // unknown one, and null as the last of three positional values. Key order does not matter in the
  // object form.
  const Case cases[] = {
      {"no report key", R"({"stored_at":"x","trace":)" + trace_text + "}", "x"},
      {"null report", R"({"report":null,"trace":)" + trace_text + R"(,"stored_at":""})", ""},
      {"extra key", R"({"id":42,"stored_at":"s","trace":)" + trace_text + "}", "s"},
      {"array of three", R"([ "a", )" + trace_text + ", null]", "a"},
  };
  for (const auto& c : cases) {
    auto row = StoredTrace::from_json_text(c.text);
    ASSERT_TRUE(row) << c.name << ": " << row.error().chained();
    EXPECT_EQ(row->stored_at, c.stored_at) << c.name;
    EXPECT_FALSE(row->report) << c.name;
    EXPECT_EQ(row->trace, small_trace()) << c.name;
    // Whatever form was read, the row is written in a single shape: three keys in fixed order with
    // an explicit null report.
    EXPECT_EQ(row_text(*row), R"({"stored_at":")" + c.stored_at + R"(","trace":)" + trace_text +
                                  R"(,"report":null})")
        << c.name;
  }
}

TEST(StoredTrace, ReadErrors) {
  std::string trace_text;
  small_trace().write_json(trace_text);
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The array form needs its third value even though the object form may leave report out, so two
  // values are refused. An empty report array gives the report's own length error. The otlp_record
  // cases show that this key is parsed strictly and not skipped as unknown, down to a span that
  // lacks its span_id.
  const Case cases[] = {
      {"null trace", R"({"stored_at":"x","trace":null})",
       "invalid type: null, expected struct Trace"},
      {"neither key", R"({"report":null})", "missing field `stored_at`"},
      {"array of two", R"(["a",)" + trace_text + "]",
       "invalid length 2, expected struct StoredTrace with 3 elements"},
      {"second value", R"({"stored_at":"x","trace":)" + trace_text + "} {}", "trailing characters"},
      {"report of wrong kind", R"({"stored_at":"x","trace":)" + trace_text + R"(,"report":[]})",
       "invalid length 1, expected struct TraceReport with 21 elements"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct StoredTrace"},
      {"record beside the trace without a span id",
       R"({"stored_at":"x","trace":)" + trace_text +
           R"(,"otlp_record":{"content_coverage":1.0,"degraded":false,"degraded_ingest":false,)"
           R"("enforcement_eligible":true,"estimate_status":"missing","issues":[],)"
           R"("normalized_step_count":0,"provider_token_coverage":0.0,"schema_version":"v",)"
           R"("source_span_count":1,"spans":[{"step_id":1}]}})",
       "missing field `span_id`"},
      {"record beside the trace of the wrong kind",
       R"({"stored_at":"x","trace":)" + trace_text + R"(,"otlp_record":7})",
       "invalid type: integer `7`, expected struct RowNormalizationRecord"},
  };
  for (const auto& c : cases) {
    auto row = StoredTrace::from_json_text(c.text);
    ASSERT_FALSE(row) << c.name;
    EXPECT_TRUE(row.error().message().starts_with(c.message))
        << c.name << ": " << row.error().message();
  }
}


// An OTLP trace's normalisation record as the readers build it: a span that
// gave a step with derived usage, a wrapper span that gave none, and a step
// whose content fell back to the span name with a reported total.
NormalizationRecord otlp_record() {
  std::vector<SpanEntry> spans(3);
  // The wrapper span has neither a step nor token counts, so most of its entry follows from what
  // is absent and can be left out of the row form.
  spans[0].content_status = ContentStatus::NotApplicable;
  spans[0].issues = {"missing_total_token_usage"};
  spans[0].span_id = "0000000000000001";
  spans[1].content_status = ContentStatus::Normalized;
  spans[1].normalization_status = NormalizationStatus::Normalized;
  spans[1].parent_span_id = "0000000000000001";
  spans[1].span_id = "0000000000000002";
  spans[1].step_id = 1;
  spans[1].token_usage.input_tokens = 870;
  spans[1].token_usage.output_tokens = 99;
  // The sum of the two counts, 870 + 99 = 969, which is what allows the row form to replace the
  // total with a flag.
  spans[1].token_usage.total_tokens = 969;
  spans[1].token_usage.total_source = TotalSource::DerivedFromReportedInputOutput;
  // Copies the counts but changes the source of the total below. The same 969 is then derived in
  // one span and reported in the other, so the writer has to go by the source and not by the sum
  // alone.
  spans[2] = spans[1];
  spans[2].content_status = ContentStatus::SpanNameFallback;
  spans[2].issues = {"content_missing_used_span_name"};
  spans[2].span_id = "0000000000000003";
  spans[2].step_id = 2;
  // A count of zero that was reported differs from an absent count and has to survive the row
  // form.
  spans[2].token_usage.cache_read_tokens = 0;
  spans[2].token_usage.total_source = TotalSource::ReportedTotal;
  // Runs after the counts are final, because status and provenance are derived from them. A span
  // whose provenance did not match its counts could not be restored from the cut form, and the
  // record would then stay in the metadata.
  for (SpanEntry& e : spans) {
    e.token_usage.estimate_status =
        e.token_usage.total_tokens ? UsageStatus::ProviderReported : UsageStatus::Missing;
    e.token_usage.provenance = counted_provenance(e.token_usage);
  }
  NormalizationRecord record;
  record.content_coverage = 0.5;
  record.estimate_status = UsageStatus::ProviderReported;
  record.issues = {"content_missing_used_span_name"};
  record.normalized_step_count = 2;
  record.provider_token_coverage = 1.0;
  record.schema_version = "kestrelfin-otlp-normalization/v1";
  record.source_span_count = 3;
  record.spans = std::move(spans);
  return record;
}

Trace otlp_trace(NormalizationRecord record) {
  Trace t = small_trace();
  // Two ordinary members surround the record's case, so the row text can show that moving the
  // record out leaves the rest of the metadata in place.
  t.metadata["privacy"] = "local-redacted";
  t.metadata["zz_last"] = 1;
  // Stores the record as a typed object and not as a JSON value. That is what the row writer moves
  // out of the metadata; a plain member under the same name stays where it is.
  t.metadata.put_packed("otlp",
                        std::make_shared<const PackedRecord<NormalizationRecord>>(std::move(record)));
  return t;
}

// Writes the storage form, in which a packed record that can be restored goes under a separate
// otlp_record key after the report.
std::string store_row_text(const StoredTrace& row) {
  std::string out;
  row.write_row_json(out);
  return out;
}

// A row keeps a packed normalisation record beside the trace, its span
// entries cut to what their counts and steps do not say, and reads back to
// the same trace, written exactly as before.
TEST(StoredTrace, KeepsANormalisationRecordBesideTheTrace) {
  const StoredTrace row{"2024-05-01T12:00:00+00:00", otlp_trace(otlp_record()), std::nullopt};
  const std::string text = store_row_text(row);
  EXPECT_NE(text.find(R"("metadata":{"privacy":"local-redacted","zz_last":1})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"report":null,"otlp_record":{)"), std::string::npos) << text;
  // The whole entry of the wrapper span: its missing step, parent and counts already imply the
  // remaining members.
  EXPECT_NE(text.find(R"({"issues":["missing_total_token_usage"],"span_id":"0000000000000001"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("content_status":"span_name_fallback")"), std::string::npos) << text;
  // A total derived from input and output is a flag; a reported one is kept.
  EXPECT_NE(text.find(R"("token_usage":{"input_tokens":870,"output_tokens":99,"total_derived":true})"),
            std::string::npos)
      << text;
  // A reported total is written with its number although it equals 870 + 99, because the counts
  // cannot tell where the total came from.
  EXPECT_NE(text.find(R"("total_source":"reported_total","total_tokens":969})"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("derived_from_reported_input_output"), std::string::npos) << text;
  // Fragments of members that the reader rebuilds from counts and steps. Finding one would mean
  // that the row repeats something it can derive.
  for (const char* said_by_counts : {"provenance", "estimate_status\":\"missing",
                                     "\"parent_span_id\":null",
                                     "normalization_status", "\"normalized\""}) {
    EXPECT_EQ(text.find(said_by_counts), std::string::npos) << said_by_counts << " in " << text;
  }
  // Guards the purpose of the cut form: the row may take at most half the bytes of the whole form.
  EXPECT_LE(text.size() * 2, row_text(row).size());

  auto back = StoredTrace::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, row);
  // The reader has to restore the record as a packed one. Returned as plain JSON, it would not be
  // cut again at the next write.
  ASSERT_NE(back->trace.metadata.packed_record<NormalizationRecord>("otlp"), nullptr);
  EXPECT_EQ(*back->trace.metadata.packed_record<NormalizationRecord>("otlp"), otlp_record());
  std::string written, expected;
  back->trace.write_json(written);
  row.trace.write_json(expected);
  EXPECT_EQ(written, expected);
  // Both writers must repeat their earlier output after a round trip, so reading and storing a row
  // again does not change it.
  EXPECT_EQ(row_text(*back), row_text(row));
  EXPECT_EQ(store_row_text(*back), text);
}

// A row written with a derived total and its source spelt out (as rows were
// before the flag) reads back to the same trace, and is written the short way.
TEST(StoredTrace, ReadsRowsWithTheDerivedTotalSpeltOut) {
  const StoredTrace row{"2024-05-01T12:00:00+00:00", otlp_trace(otlp_record()), std::nullopt};
  const std::string text = store_row_text(row);
  const std::string flag = R"("total_derived":true)";
  std::string earlier = text;
  // Just one span in the record has a derived total, so replacing the first flag covers the whole
  // row.
  const std::size_t at = earlier.find(flag);
  ASSERT_NE(at, std::string::npos) << text;
  earlier.replace(at, flag.size(),
                  R"("total_source":"derived_from_reported_input_output","total_tokens":969)");
  auto back = StoredTrace::from_json_text(earlier);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, row);
  EXPECT_EQ(store_row_text(*back), text);
}

// Only a derived total that is the sum of both counts becomes the flag; any
// other keeps its members and comes back as it was. A flag without both
// counts (no row of ours) restores no total.
TEST(StoredTrace, RowFormKeepsDerivedTotalsThatAreNoSum) {
  for (const TokenUsage& usage : test::derived_totals_that_are_no_sum()) {
    // Starts from a fresh record for each usage, so that no earlier edit carries over.
    NormalizationRecord record = otlp_record();
    record.spans[1].token_usage = usage;
    const std::optional<RowNormalizationRecord> row = row_form(record);
    // row_form gives an empty result when the cut form could not restore the record, so the value
    // must be checked before use.
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->spans[1].token_usage.total_derived) << json::to_json_text(*row);
    // The rule that the row form rests on: expanding a cut record gives back exactly the record it
    // was made from.
    EXPECT_EQ(whole_record(*row), record) << json::to_json_text(*row);
  }

  RowNormalizationRecord odd = *row_form(otlp_record());
  // The flag stays set but one of its two counts is gone, so there is no sum to rebuild.
  odd.spans[1].token_usage.output_tokens.reset();
  const TokenUsage restored = whole_record(odd).spans[1].token_usage;
  EXPECT_EQ(restored.total_source, TotalSource::Missing);
  EXPECT_EQ(restored.total_tokens, std::nullopt);
  // The status follows the total: it reads Missing although the input count of 870 is still there.
  EXPECT_EQ(restored.estimate_status, UsageStatus::Missing);
}

// What the cut form cannot restore stays whole in the metadata, and a plain
// "otlp" member (a native trace's own metadata) is written and read as it
// is, whatever it holds.
TEST(StoredTrace, KeepsOtherRecordsInTheMetadata) {
  NormalizationRecord odd = otlp_record();
  // Claims a reported cache-write count that the span does not have. Provenance rebuilt from the
  // counts would lose this, so the record must not be cut.
  odd.spans[1].token_usage.provenance.cache_write_tokens = UsageStatus::ProviderReported;
  Trace plain = small_trace();
  // A plain JSON member that merely shares the name. Its one span would be incomplete as a
  // normalisation record, which shows that the content is not interpreted.
  plain.metadata["otlp"] = json::from_json_text<JsonValue>(R"({"spans":[{"span_id":"a"}]})").value();
  const StoredTrace rows[] = {
      {"2024-05-01T12:00:00+00:00", otlp_trace(std::move(odd)), std::nullopt},
      {"2024-05-01T12:00:00+00:00", std::move(plain), std::nullopt},
  };
  for (const StoredTrace& row : rows) {
    const std::string text = store_row_text(row);
    // With nothing moved out of the metadata, the storage writer and the whole writer give
    // identical text.
    EXPECT_EQ(text, row_text(row));
    EXPECT_EQ(text.find("otlp_record"), std::string::npos) << text;
    auto back = StoredTrace::from_json_text(text);
    ASSERT_TRUE(back) << back.error().chained();
    EXPECT_EQ(*back, row);
    EXPECT_EQ(store_row_text(*back), text);
  }
}

}  // namespace
}  // namespace kf
