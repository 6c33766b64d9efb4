// Token-usage normalisation: the six counts under each key family, the
// derived total, the issue codes in their order, the token_usage object, and
// its shorter form in a span part's text.
#include "ingest/otlp_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "ingest/otlp_records.h"
#include "ingest/otlp_span_part.h"
#include "support/token_usages.h"

namespace kf {
namespace {

// The attributes of a span written as the members of a JSON array.
std::vector<Attribute> attributes(const std::string& list) {
  // The wrapper holds exactly one resource, scope and span, with `list` spliced unescaped into the
  // attribute array. Separate several members with commas. An empty `list` still gives valid JSON,
  // with no attributes.
  auto doc = parse_otel_export_json(
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"t","spanId":"s","name":"n","attributes":[)" +
      list + "]}]}]}]}");
  // A fatal ASSERT cannot be used in a function that returns a value, so a parse failure is
  // recorded here and the next line returns early. The error is streamed only when the check
  // fails, so it is not read from a good result.
  EXPECT_TRUE(doc) << list << ": " << doc.error().chained();
  if (!doc) return {};
  return std::move(doc->resource_spans[0].scope_spans[0].spans[0].attributes);
}

// `value` goes in as JSON text, not as a string to quote, so callers choose the OTLP value type
// themselves. For example, `{"intValue":100}` and `{"stringValue":"+12"}` exercise different
// conversions of a count.
std::string usage_attr(const char* key, const char* value) {
  return std::string(R"({"key":")") + key + R"(","value":)" + value + "}";
}

// Joins the codes with commas and no spaces, keeping their order, so one string comparison checks
// content, order and duplicates together. An empty list gives "", which is how a case says that it
// expects no issues.
std::string issues_text(const IssueList& issues) {
  std::string out;
  for (const auto& i : issues) out += (out.empty() ? "" : ",") + i;
  return out;
}

TEST(OtlpUsage, TotalsAndIssues) {
  struct Case {
    const char* name;
    std::string attrs;
    // The step count is 32 bits wide while the reported total may be wider. A total of 5000000000
    // is therefore expected here as 4294967295, the largest value that fits, together with an
    // issue code.
    std::uint32_t step_tokens;
    const char* total_source;
    bool provider_reported;
    const char* issues;
  };
  // A reported total wins over the sum: 100 + 50 reported as 200 stays 200 and only adds a
  // mismatch code. Without a usable total the sum is taken, so prompt 1 and completion 2 give 3
  // even beside an invalid total. Adding 1 to 9223372036854775807 overflows; a reported 7 survives
  // that, but with no total the result is 0 and a second code follows. Invalid counts are listed
  // in field order, not attribute order: reasoning comes first in its input and last among the
  // invalid codes.
  const Case cases[] = {
      {"derived",
       usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":100}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"intValue\":\"50\"}"),
       150, "derived_from_reported_input_output", true, ""},
      {"mismatch",
       usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":100}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"intValue\":50}") + "," +
           usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":200}"),
       200, "reported_total", true, "reported_total_does_not_match_input_plus_output"},
      {"llm total only", usage_attr("llm.usage.total_tokens", "{\"intValue\":300}"), 300,
       "reported_total", true, ""},
      {"none", usage_attr("gen_ai.system", "{\"stringValue\":\"x\"}"), 0, "missing", false,
       "missing_total_token_usage"},
      {"beyond 32 bits", usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":\"5000000000\"}"),
       4294967295u, "reported_total", true, "total_tokens_exceed_v1_u32_range"},
      {"overflow with total",
       usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":9223372036854775807}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"intValue\":1}") + "," +
           usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":7}"),
       7, "reported_total", true, "token_total_overflow"},
      {"overflow without total",
       usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":9223372036854775807}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"intValue\":1}"),
       0, "missing", false, "token_total_overflow,missing_total_token_usage"},
      {"text counts",
       usage_attr("gen_ai.usage.input_tokens", "{\"stringValue\":\"+12\"}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"stringValue\":\"-0\"}"),
       12, "derived_from_reported_input_output", true, ""},
      {"invalid first key wins",
       usage_attr("gen_ai.usage.input_tokens", "{\"stringValue\":\"1.5\"}") + "," +
           usage_attr("gen_ai.usage.prompt_tokens", "{\"intValue\":3}") + "," +
           usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":9}"),
       9, "reported_total", true, "invalid_input_tokens:gen_ai.usage.input_tokens"},
      {"invalid values in field order",
       usage_attr("gen_ai.usage.reasoning_tokens", "{\"boolValue\":true}") + "," +
           usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":-3}") + "," +
           usage_attr("gen_ai.usage.output_tokens", "{\"doubleValue\":2}") + "," +
           usage_attr("gen_ai.usage.cached_input_tokens", "{\"stringValue\":\" 1\"}"),
       0, "missing", false,
       "invalid_input_tokens:gen_ai.usage.input_tokens,invalid_output_tokens:gen_ai.usage.output_"
       "tokens,invalid_cache_read_tokens:gen_ai.usage.cached_input_tokens,invalid_reasoning_"
       "tokens:gen_ai.usage.reasoning_tokens,missing_total_token_usage"},
      {"invalid total next to a sum",
       usage_attr("gen_ai.usage.prompt_tokens", "{\"intValue\":1}") + "," +
           usage_attr("llm.usage.completion_tokens", "{\"intValue\":2}") + "," +
           usage_attr("gen_ai.usage.total_tokens", "{\"stringValue\":\"x\"}"),
       3, "derived_from_reported_input_output", true,
       "invalid_total_tokens:gen_ai.usage.total_tokens"},
  };
  for (const auto& c : cases) {
    const auto attrs = attributes(c.attrs);
    const AttributeMap map(attrs);
    const SpanTokenUsage u = normalize_span_usage(map);
    EXPECT_EQ(u.step_tokens, c.step_tokens) << c.name;
    // Going through the JSON value compares the written name of the source, so a renamed
    // enumerator text fails here even if the C++ enum is unchanged.
    EXPECT_EQ(json::record_to_value(u.token_usage)["total_source"], c.total_source) << c.name;
    EXPECT_EQ(u.provider_reported, c.provider_reported) << c.name;
    // The clean flag needs both a provider-reported count and no issue at all. The mismatch case
    // is reported yet not clean, and the case without usage is not clean either.
    EXPECT_EQ(u.clean, c.provider_reported && std::string(c.issues).empty()) << c.name;
    EXPECT_EQ(issues_text(u.issues), c.issues) << c.name;
    // A part's text leaves out what the counts give, and reads back whole.
    SpanPart part;
    part.span_id = "s";
    part.token_usage = u.token_usage;
    std::string text;
    part.write_json(text);
    // The per-count statuses follow from which counts are present, so the short text must not
    // carry them. The read back below shows that they are restored.
    EXPECT_EQ(text.find("provenance"), std::string::npos) << c.name << ": " << text;
    auto back = SpanPart::from_json_text(text);
    // This check is fatal because the next line dereferences the result. A failure ends the whole
    // test, so later cases in the table do not run.
    ASSERT_TRUE(back) << c.name << ": " << back.error().chained();
    EXPECT_EQ(back->token_usage, u.token_usage) << c.name << ": " << text;
  }
}

// Parts written in full (as stored and spooled before the shorter form), and
// a usage whose status the counts do not give, read back as they were.
TEST(OtlpUsage, PartTextsKeepEveryTokenUsage) {
  const auto attrs =
      attributes(usage_attr("gen_ai.usage.input_tokens", "{\"intValue\":100}") + "," +
                 usage_attr("gen_ai.usage.output_tokens", "{\"intValue\":50}"));
  const TokenUsage derived = normalize_span_usage(AttributeMap(attrs)).token_usage;
  // This usage claims a provider-reported input while holding no input count. Statuses worked out
  // from the counts alone would lose that, so the short writer has to notice the disagreement and
  // keep them.
  TokenUsage odd;
  odd.provenance.input_tokens = UsageStatus::ProviderReported;
  odd.estimate_status = UsageStatus::ProviderReported;
  // Each usage makes two trips: from the full object into a part, then through the shorter text
  // and back. Comparing with the original both times tells a fault in reading the full form from
  // one in writing the short form.
  for (const TokenUsage& usage : {derived, TokenUsage{}, odd}) {
    const std::string full = R"({"span_id":"s","token_usage":)" + json::to_json_text(usage) + "}";
    auto from_full = SpanPart::from_json_text(full);
    ASSERT_TRUE(from_full) << full << ": " << from_full.error().chained();
    EXPECT_EQ(from_full->token_usage, usage) << full;
    std::string text;
    from_full->write_json(text);
    auto back = SpanPart::from_json_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->token_usage, usage) << text;
  }
  // A total derived from input and output is one flag; parts written with
  // the total and its source read the same.
  std::string text;
  SpanPart part;
  part.token_usage = derived;
  part.write_json(text);
  // An exact comparison, because this text is a storage format. The 150 and its source name are
  // both absent: the flag stands for 100 + 50, and the reader has to add them again.
  EXPECT_EQ(text, R"({"span_id":"","token_usage":{"input_tokens":100,"output_tokens":50,)"
                  R"("total_derived":true}})");
  // The longer spelling, with the explicit 150 and its source, must give the same usage as the
  // flag, so that texts already written this way stay readable.
  auto earlier = SpanPart::from_json_text(
      R"({"span_id":"","token_usage":{"input_tokens":100,"output_tokens":50,)"
      R"("total_source":"derived_from_reported_input_output","total_tokens":150}})");
  ASSERT_TRUE(earlier) << earlier.error().chained();
  EXPECT_EQ(earlier->token_usage, derived);
  // A span that reports no usage has none in its text.
  part.token_usage = TokenUsage{};
  // The string still holds the previous part's JSON. It is emptied so that the exact comparison
  // sees only the part written next.
  text.clear();
  part.write_json(text);
  EXPECT_EQ(text, R"({"span_id":""})");
  // The writer omits an empty usage, but the reader must also accept an explicit empty object and
  // treat it as the default usage. The whole part is compared, not only its usage.
  auto empty = SpanPart::from_json_text(R"({"span_id":"","token_usage":{}})");
  ASSERT_TRUE(empty) << empty.error().chained();
  EXPECT_EQ(*empty, part);
}

// Only a total that is the sum of both counts takes the flag: any other
// derived total keeps its members and reads back as it was.
TEST(OtlpUsage, PartTextsKeepTotalsThatAreNoSum) {
  // The flag makes the reader rebuild the total from input and output. For a total that differs
  // from that sum the rebuilt number would be wrong, so the flag must be absent and the usage must
  // survive the round trip.
  for (const TokenUsage& usage : test::derived_totals_that_are_no_sum()) {
    SpanPart part;
    part.token_usage = usage;
    std::string text;
    part.write_json(text);
    EXPECT_EQ(text.find("total_derived"), std::string::npos) << text;
    auto back = SpanPart::from_json_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->token_usage, usage) << text;
  }
}

TEST(OtlpUsage, TokenUsageObject) {
  const auto attrs =
      attributes(usage_attr("llm.usage.total_tokens", "{\"intValue\":300}") + "," +
                 usage_attr("gen_ai.usage.cache_creation.input_tokens", "{\"intValue\":4}"));
  const SpanTokenUsage u = normalize_span_usage(AttributeMap(attrs));
  // Fixes the complete object: absent counts are written as null rather than left out, their
  // provenance is "missing", and members come in alphabetical order. A reported total alone is
  // enough for the overall provider_reported status.
  EXPECT_EQ(
      json::to_json_text(u.token_usage),
      R"({"cache_read_tokens":null,"cache_write_tokens":4,"estimate_status":"provider_reported",)"
      R"("input_tokens":null,"output_tokens":null,"provenance":{"cache_read_tokens":"missing",)"
      R"("cache_write_tokens":"provider_reported","input_tokens":"missing","output_tokens":)"
      R"("missing","reasoning_tokens":"missing","total_tokens":"provider_reported"},)"
      R"("reasoning_tokens":null,"total_source":"reported_total","total_tokens":300})");
  // Only the step count is limited to 32 bits. The usage object must keep the full 5000000000.
  const auto big = attributes(usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":5000000000}"));
  EXPECT_EQ(normalize_span_usage(AttributeMap(big)).token_usage.total_tokens, 5000000000u);
}

// A repeated code is dropped and does not move the first one: b, a, b, c, a leaves b,a,c.
TEST(OtlpUsage, IssueCodesKeepFirstOccurrence) {
  IssueList issues;
  for (const char* code : {"b", "a", "b", "c", "a"}) add_issue_code(issues, code);
  EXPECT_EQ(issues_text(issues), "b,a,c");
}

// Within one repeated key the last value counts, so 1 then 2 gives 2. This differs from the choice
// between alternative keys, where an invalid value under the preferred key is not replaced by a
// valid one under another.
TEST(OtlpUsage, LaterAttributeWins) {
  const auto attrs = attributes(usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":1}") + "," +
                                usage_attr("gen_ai.usage.total_tokens", "{\"intValue\":2}"));
  EXPECT_EQ(normalize_span_usage(AttributeMap(attrs)).step_tokens, 2u);
}

}  // namespace
}  // namespace kf
