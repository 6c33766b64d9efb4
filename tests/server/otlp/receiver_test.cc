// POST /v1/traces through the router, in process: content negotiation,
// gzip, the payload checks, the receipt, the store rows (a run's spans
// merged across requests) and the reply, and every refusal in the
// collector's form.
#include "server/otlp/receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "../server_test_util.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "pipeline/redaction.h"
#include "platform/files.h"
#include "server/otlp/reply.h"
#include "server/otlp/trace_merge.h"
#include "support/file_sync_recorder.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace kf::server {
namespace {

using test::OtlpTraceSpec;

const std::string kJson = "application/json";
const std::string kProtobuf = "application/x-protobuf";

std::string json_status(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

std::string pb_status(int code, const std::string& message) {
  return otlp_error_response(400, code, message, true).body;
}

// One span of an agent run as the OpenTelemetry JS SDK exports it: times
// are microseconds after the run's start, `attributes` the elements of its
// attribute list.
struct SdkSpan {
  std::string id;
  std::string parent;  // empty for the root
  std::string name;
  int start_us = 0;
  int end_us = 0;
  std::string attributes;
};

std::string sdk_text(const std::string& key, const std::string& value) {
  std::string out = "{\"key\":\"" + key + "\",\"value\":{\"stringValue\":";
  json::append_escaped(out, value);
  return out + "}}";
}

std::string sdk_count(const std::string& key, int value) {
  return "{\"key\":\"" + key + "\",\"value\":{\"intValue\":" + std::to_string(value) + "}}";
}

std::string sdk_chat(int input, int output, const std::string& prompt) {
  return sdk_text("gen_ai.operation.name", "chat") + "," +
         sdk_text("gen_ai.request.model", "gpt-4o-mini") + "," +
         sdk_count("gen_ai.usage.input_tokens", input) + "," +
         sdk_count("gen_ai.usage.output_tokens", output) + "," +
         sdk_text("gen_ai.prompt.0.content", prompt) + "," +
         sdk_text("gen_ai.completion.0.content", "answer to " + prompt);
}

std::string sdk_tool(const std::string& tool, const std::string& arguments) {
  return sdk_text("gen_ai.operation.name", "execute_tool") + "," +
         sdk_text("gen_ai.tool.name", tool) + "," +
         sdk_text("gen_ai.tool.call.arguments", arguments);
}

// The spans of one trace in a request.
struct SdkTraceSpans {
  std::string trace_hex;
  std::vector<SdkSpan> spans;
};

// One request of the spans of `traces`, in one resource named "planner".
std::string sdk_export_json(const std::vector<SdkTraceSpans>& traces) {
  const auto time = [](int us) {
    return std::to_string(1797410307200000000ull + static_cast<std::uint64_t>(us) * 1000);
  };
  std::string out =
      R"({"resourceSpans":[{"resource":{"attributes":[)" + sdk_text("service.name", "planner") +
      R"(],"droppedAttributesCount":0},"scopeSpans":[{"scope":{"name":"planner"},"spans":[)";
  bool first = true;
  for (const auto& [trace_hex, spans] : traces) {
    for (const SdkSpan& s : spans) {
      if (!first) out += ',';
      first = false;
      out += R"({"traceId":")" + trace_hex + R"(","spanId":")" + s.id + '"';
      if (!s.parent.empty()) out += R"(,"parentSpanId":")" + s.parent + '"';
      out += R"(,"name":")" + s.name + R"(","kind":1,"startTimeUnixNano":")" + time(s.start_us) +
             R"(","endTimeUnixNano":")" + time(s.end_us) + R"(","attributes":[)" + s.attributes +
             R"(],"droppedAttributesCount":0,"events":[],"droppedEventsCount":0,"status":)"
             R"({"code":0},"links":[],"droppedLinksCount":0,"flags":257})";
    }
  }
  return out + "]}]}]}";
}

std::string sdk_export_json(const std::string& trace_hex, const std::vector<SdkSpan>& spans) {
  return sdk_export_json(std::vector<SdkTraceSpans>{{trace_hex, spans}});
}

// A planner run of seven spans in start order: the root invoke_agent, three
// chats with usage, two tools without, and an HTTP client span under the
// first tool. 660 tokens over five steps.
enum PlannerSpan { kRoot, kChat1, kLookup, kHttp, kChat2, kFetch, kChat3, kPlannerSpans };
std::vector<SdkSpan> planner_run() {
  const std::string root = "0a0b3bb8dfb92c41";
  return {
      {root, "", "invoke_agent planner", 0, 10000,
       sdk_text("gen_ai.operation.name", "invoke_agent") + "," +
           sdk_text("gen_ai.agent.name", "planner")},
      {"388154f2aac476a2", root, "chat 1", 100, 200, sdk_chat(100, 10, "question 1")},
      {"fb3dead2b0a431c2", root, "execute_tool lookup", 300, 600,
       sdk_tool("lookup", R"({"q":"x"})")},
      {"5d1e0c9a7b3f2e11", "fb3dead2b0a431c2", "GET", 350, 550,
       sdk_text("http.request.method", "GET") + "," +
           sdk_text("url.full", "https://search.example/?q=x")},
      {"417f8015f6a8080e", root, "chat 2", 700, 800, sdk_chat(200, 20, "question 2")},
      {"c3a9d2e4f5061728", root, "execute_tool fetch", 900, 1000,
       sdk_tool("fetch", R"({"url":"https://a.example"})")},
      {"9c235e573b810aa2", root, "chat 3", 1100, 1200, sdk_chat(300, 30, "question 3")},
  };
}

std::vector<SdkSpan> planner_spans(const std::vector<int>& which) {
  const std::vector<SdkSpan> all = planner_run();
  std::vector<SdkSpan> out;
  for (int i : which) out.push_back(all[static_cast<std::size_t>(i)]);
  return out;
}

// A stored trace without what depends on its trace id and on the request
// that stored it last (the payload digest).
Trace merge_comparable(Trace t) {
  t.trace_id.clear();
  t.metadata.erase("source_payload_sha256");
  return t;
}

// A spool flush that does not reach the disk, for the tests that post many
// requests and test nothing of the flush.
struct UnflushedSpool : platform::FileSyncCalls {
  int fsync(int) override { return 0; }
};

class OtlpReceiverTest : public ::testing::Test {
 protected:
  Router make(std::optional<std::string> token = std::nullopt,
              boost::asio::thread_pool* blocking = nullptr) {
    AppState state = test::app_state(store_);
    state.spool_dir = std::make_shared<const std::string>(spool_);
    state.blocking = blocking;
    state.log_line = [lines = lines_](std::string_view line) {
      const std::lock_guard<std::mutex> hold(lines->mutex);
      lines->text.emplace_back(line);
    };
    return Router(std::move(state), Router::Options{std::move(token), {}});
  }

  Response post(const std::string& body, HeaderList headers,
                BodyFailure failure = BodyFailure::none) {
    Request r = test::request("POST", "/v1/traces", std::move(headers));
    r.body = body;
    r.body_failure = failure;
    return test::handle(router_, std::move(r));
  }
  Response post_json(const std::string& body) { return post(body, {{"Content-Type", kJson}}); }

  std::vector<std::string> spool_names() const {
    auto names = platform::list_dir(spool_);
    return names ? *names : std::vector<std::string>{};
  }
  std::string only_receipt() const {
    const auto names = spool_names();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    return platform::read_file(spool_ + "/" + names[0]).value_or("");
  }
  std::vector<StoredTrace> stored() const { return *store_.all_stored().wait(); }
  // The stored trace of `trace_hex`; a missing row fails the test.
  Trace stored_trace(const std::string& trace_hex) const {
    auto row = store_.get_trace(trace_hex).wait();
    EXPECT_TRUE(row && *row) << trace_hex;
    return row && *row ? (*row)->trace : Trace{};
  }
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> hold(lines_->mutex);
    return lines_->text;
  }

  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  test::TempDir tmp_;
  std::string spool_ = tmp_.file("spool");
  TraceStore store_ = *TraceStore::open_in_memory().wait();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  Router router_ = make();
};

TEST(OtlpClassify, ContentTypeAndEncoding) {
  struct TypeCase {
    std::optional<std::string> value;
    OtlpContentType type;
  };
  const TypeCase types[] = {
      {"Application/JSON; charset=utf-8", OtlpContentType::Json},
      {" application/json ", OtlpContentType::Json},
      {"application/x-protobuf", OtlpContentType::Protobuf},
      {"APPLICATION/X-PROTOBUF;x=1", OtlpContentType::Protobuf},
      {"application/protobuf", OtlpContentType::Unsupported},
      {"text/plain", OtlpContentType::Unsupported},
      {"application/json\x01", OtlpContentType::Unsupported},
      {std::nullopt, OtlpContentType::Unsupported},
  };
  for (const auto& c : types) {
    HeaderList h;
    if (c.value) h.emplace_back("content-type", *c.value);
    EXPECT_EQ(classify_otlp_content_type(h), c.type) << c.value.value_or("(none)");
  }
  struct EncodingCase {
    std::optional<std::string> value;
    OtlpContentEncoding encoding;
  };
  const EncodingCase encodings[] = {
      {std::nullopt, OtlpContentEncoding::Identity},
      {"", OtlpContentEncoding::Identity},
      {"  ", OtlpContentEncoding::Identity},
      {"identity", OtlpContentEncoding::Identity},
      {"GZIP", OtlpContentEncoding::Gzip},
      {" gzip ", OtlpContentEncoding::Gzip},
      {"gzip, identity", OtlpContentEncoding::Unsupported},
      {"deflate", OtlpContentEncoding::Unsupported},
      {"br", OtlpContentEncoding::Unsupported},
      {"gzip\x7f", OtlpContentEncoding::Unsupported},
  };
  for (const auto& c : encodings) {
    HeaderList h;
    if (c.value) h.emplace_back("Content-Encoding", *c.value);
    EXPECT_EQ(classify_otlp_content_encoding(h), c.encoding) << c.value.value_or("(none)");
  }
}

TEST_F(OtlpReceiverTest, RefusedTypesEncodingsAndBodies) {
  const std::string body = test::otlp_chat_export_json({{"a", 1}});
  const std::string type_message =
      "OTLP receiver supports Content-Type: application/json or application/x-protobuf";
  const std::string encoding_message = "OTLP receiver supports Content-Encoding: gzip or identity";
  const std::string too_large = "OTLP payload exceeds the 16777216-byte request limit";
  struct Case {
    const char* name;
    HeaderList headers;
    BodyFailure failure;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"protobuf spelled short",
       {{"Content-Type", "application/protobuf"}},
       BodyFailure::none,
       415,
       json_status(3, type_message)},
      {"text",
       {{"Content-Type", "text/plain"}},
       BodyFailure::none,
       415,
       json_status(3, type_message)},
      {"list of codings",
       {{"Content-Type", kJson}, {"Content-Encoding", "gzip, identity"}},
       BodyFailure::none,
       415,
       json_status(3, encoding_message)},
      {"deflate",
       {{"Content-Type", kJson}, {"Content-Encoding", "deflate"}},
       BodyFailure::none,
       415,
       json_status(3, encoding_message)},
      {"br, protobuf",
       {{"Content-Type", kProtobuf}, {"Content-Encoding", "br"}},
       BodyFailure::none,
       415,
       pb_status(3, encoding_message)},
      {"over the limit, no type", {}, BodyFailure::too_large, 413, json_status(8, too_large)},
      {"over the limit, protobuf",
       {{"Content-Type", kProtobuf}},
       BodyFailure::too_large,
       413,
       pb_status(8, too_large)},
      {"read failed",
       {{"Content-Type", kJson}},
       BodyFailure::read_failed,
       400,
       json_status(3, "unable to read OTLP request body")},
  };
  for (const auto& c : cases) {
    const Response r = post(c.failure == BodyFailure::none ? body : "", c.headers, c.failure);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(OtlpReceiverTest, GzipBodiesUpToTheDecodedLimit) {
  // A valid export padded with white space to exactly the limit.
  std::string exact = test::otlp_chat_export_json({{"g", 2}});
  exact.resize(kMaxOtlpPayloadBytes, ' ');
  const HeaderList gzip_json = {{"Content-Type", kJson}, {"Content-Encoding", "GZIP"}};
  const std::string compressed = test::gzip_compress(exact);
  const Response ok = post(compressed, gzip_json);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, "{}");

  const Response over = post(test::gzip_compress(exact + " "), gzip_json);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body,
            json_status(8, "decompressed OTLP payload exceeds the 16777216-byte request limit"));

  const std::string whole = test::gzip_compress(test::otlp_chat_export_json({{"h", 1}}));
  for (const std::string& bad : {std::string("hello"), whole.substr(0, whole.size() - 6)}) {
    const Response r = post(bad, gzip_json);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, json_status(3, "invalid gzip-compressed OTLP/HTTP payload"));
  }
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged)
    EXPECT_TRUE(line.starts_with("OTLP gzip decode failed: ")) << line;
  // The decoder tells the limit from damage by the error's kind.
  EXPECT_EQ(decode_otlp_gzip(compressed).value_or(""), exact);
  EXPECT_EQ(decode_otlp_gzip(test::gzip_compress(exact + " ")).error().kind(),
            ErrorKind::LimitExceeded);
  for (const std::string& bad : {std::string("hello"), whole.substr(0, whole.size() - 6)}) {
    EXPECT_EQ(decode_otlp_gzip(bad).error().kind(), ErrorKind::Corruption);
  }

  // The receipt of the accepted request names gzip and the compressed body.
  const std::string receipt = only_receipt();
  EXPECT_NE(receipt.find("\"content_encoding\":\"gzip\""), std::string::npos);
  EXPECT_NE(receipt.find("\"source_payload_sha256\":\"" + sha256_hex(compressed) + "\""),
            std::string::npos);
}

TEST_F(OtlpReceiverTest, EmptyBatchesAndRejectedPayloads) {
  for (const char* empty :
       {"{\"resourceSpans\":[]}", "{\"resource_spans\":[{\"scope_spans\":[{\"spans\":[]}]}]}",
        "{\"resourceSpans\":[{\"resource\":{}}]}"}) {
    const Response r = post_json(empty);
    EXPECT_EQ(r.status, 200u) << empty;
    EXPECT_EQ(r.body, "{}") << empty;
  }
  const Response pb_empty = post("", {{"Content-Type", kProtobuf}});
  EXPECT_EQ(pb_empty.status, 200u);
  EXPECT_EQ(pb_empty.body, "");
  EXPECT_EQ(pb_empty.header("content-type"), kProtobuf);
  EXPECT_FALSE(platform::lstat_kind(spool_).value() != platform::FileKind::missing);

  struct Case {
    std::string body;
    std::string type;
    std::string reply;
  };
  const Case rejected[] = {
      {"{\"resourceSpans\":[]}\xff", kJson, json_status(3, "invalid OTLP/HTTP JSON trace payload")},
      {"{\"resourceSpans\":", kJson, json_status(3, "invalid OTLP/HTTP JSON trace payload")},
      {"\x0a\x05\x01", kProtobuf, pb_status(3, "invalid OTLP/HTTP protobuf trace payload")},
  };
  for (const auto& c : rejected) {
    const Response r = post(c.body, {{"Content-Type", c.type}});
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with(
      "OTLP ingest rejected malformed payload: OTLP/HTTP JSON payload must be valid UTF-8: "))
      << logged[0];
  for (const auto& line : logged) {
    EXPECT_TRUE(line.starts_with("OTLP ingest rejected malformed payload: ")) << line;
  }
}

// The empty-batch scan answers true only for resource lists whose scopes
// all hold an empty "spans" array; anything else goes to the reader.
TEST(OtlpEmptyBatch, OnlyResourceListsWithoutSpans) {
  struct Case {
    const char* text;
    bool empty;
  };
  const Case cases[] = {
      {R"({"resourceSpans":[]})", true},
      {R"( {"resource_spans":[]} )", true},
      {R"({"resourceSpans":[{}, {"resource":{"attributes":[]}}]})", true},
      {R"({"resourceSpans":[{"scopeSpans":[]}]})", true},
      {R"({"resourceSpans":[{"scopeSpans":[{"scope":{},"spans":[]}],"scope_spans":[{"spans":[]}]}]})",
       true},
      {R"({"x":1,"resourceSpans":[{"scopeSpans":[{"spans":[ ]}]}]})", true},
      {R"({"resourceSpans":[{"scopeSpans":[{"scope":{}}]}]})", false},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{}]}]}]})", false},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":{}}]}]})", false},
      {R"({"resourceSpans":[{"scopeSpans":[[]]}]})", false},
      {R"({"resourceSpans":[{"scopeSpans":{}}]})", false},
      {R"({"resourceSpans":[{"scope_spans":[{"spans":[]},{"spans":[1]}]}]})", false},
      {R"({"resourceSpans":[[]]})", false},
      {R"({"resourceSpans":{}})", false},
      {R"({"resourceSpans":[],"resource_spans":[{"scopeSpans":[{"spans":[1]}]}]})", false},
      {R"({"other":[]})", false},
      {R"([])", false},
      {R"({"resourceSpans":[]} x)", false},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(otlp_json_batch_is_empty(c.text), c.empty) << c.text;
}

TEST_F(OtlpReceiverTest, BatchesAreBoundedByTheirTotalSteps) {
  const HeaderList pb = {{"Content-Type", kProtobuf}};
  const Response ok = post(test::otlp_chat_export_protobuf({{"x", 25000}, {"y", 25000}}), pb);
  EXPECT_EQ(ok.status, 200u);
  const Response over = post(test::otlp_chat_export_protobuf({{"x", 25000}, {"y", 25001}}), pb);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, pb_status(8, "normalized batch has 50001 steps; maximum is 50000"));
  EXPECT_EQ(spool_names().size(), 1u);
}

// Spans of a trace id no route could address are rejected and counted in
// the partial success; the rest of the batch is spooled and stored.
TEST_F(OtlpReceiverTest, TraceIdsLongerThanRoutesCarryAreRejected) {
  const std::string rejected = "spans whose trace id is longer than 1024 bytes were rejected";
  const std::string long_id(kMaxTraceIdBytes + 2, 'a');
  auto with_long_id = [&](std::string body) {
    const std::string placeholder = test::otlp_trace_hex("long");
    for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder)) {
      body.replace(at, placeholder.size(), long_id);
    }
    return body;
  };
  const Response all = post_json(with_long_id(test::otlp_chat_export_json({{"long", 3}})));
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.body,
            "{\"partialSuccess\":{\"errorMessage\":\"" + rejected + "\",\"rejectedSpans\":\"3\"}}");
  EXPECT_TRUE(spool_names().empty());

  const Response mixed =
      post_json(with_long_id(test::otlp_chat_export_json({{"ok", 2}, {"long", 3}})));
  ASSERT_EQ(mixed.status, 200u);
  EXPECT_EQ(mixed.body,
            "{\"partialSuccess\":{\"errorMessage\":\"" + rejected + "\",\"rejectedSpans\":\"3\"}}");
  EXPECT_EQ(stored_trace(test::otlp_trace_hex("ok")).steps.size(), 2u);
  EXPECT_FALSE(*store_.get_trace(long_id).wait());
}

TEST_F(OtlpReceiverTest, AcceptedBatchIsSpooledThenStoredRedacted) {
  const std::string body = test::otlp_chat_export_json({{"first", 2}, {"second", 1}});
  const Response r = post_json(body);
  ASSERT_EQ(r.status, 200u) << r.body;

  const auto names = spool_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("otlp-[0-9a-f-]{36}\\.json"))) << names[0];
  const std::string receipt = only_receipt();
  const std::regex head(
      "\\{\"schema_version\":\"kestrelfin-otlp-spool/v2\",\"received_at\":\"[0-9T:.-]+\\+00:00\","
      "\"transport\":\"otlp_http_json\",\"content_encoding\":\"identity\",\"privacy\":\"local-"
      "redacted\",\"source_payload_sha256\":\"" +
      sha256_hex(body) + "\",\"span_parts\":\\[.*");
  EXPECT_TRUE(std::regex_match(receipt, head)) << receipt.substr(0, 400);
  EXPECT_EQ(receipt.find("plan step"), std::string::npos);
  EXPECT_EQ(receipt.find("planner"), std::string::npos);

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row.report.has_value());
    EXPECT_EQ(row.trace.agent_name, "[redacted-id sha256=" + sha256_hex("planner") + "]");
    EXPECT_EQ(row.trace.metadata.at("privacy"), "local-redacted");
    EXPECT_EQ(row.trace.metadata.at("source_payload_sha256"), sha256_hex(body));
    EXPECT_TRUE(row.trace.metadata.member_value("otlp").has_value());
    for (const auto& step : row.trace.steps) {
      EXPECT_TRUE(step.content.starts_with("[redacted sha256=")) << step.content;
      EXPECT_EQ(step.tokens, 120u);
    }
  }
  // The receipt holds the parts of the stored traces, which give them
  // exactly, and not the traces a second time.
  EXPECT_EQ(receipt.find("\"traces\""), std::string::npos);
  auto read = read_otlp_spool_receipt_json(receipt);
  ASSERT_TRUE(read) << read.error().chained();
  ASSERT_EQ(read->traces.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(read->traces[i], rows[i].trace) << i;

  // A later batch of the same trace id replaces the row; its receipt is new.
  ASSERT_EQ(post_json(test::otlp_chat_export_json({{"first", 3}})).status, 200u);
  EXPECT_EQ(spool_names().size(), 2u);
  const auto again = stored();
  ASSERT_EQ(again.size(), 2u);
  for (const auto& row : again) {
    if (row.trace.trace_id == test::otlp_trace_hex("first")) {
      EXPECT_EQ(row.trace.steps.size(), 3u);
    }
  }

  // Protobuf names its transport.
  ASSERT_EQ(
      post(test::otlp_chat_export_protobuf({{"third", 1}}), {{"Content-Type", kProtobuf}}).status,
      200u);
  int protobuf_receipts = 0;
  for (const auto& name : spool_names()) {
    const auto text = platform::read_file(spool_ + "/" + name).value_or("");
    if (text.find("\"transport\":\"otlp_http_protobuf\"") != std::string::npos) ++protobuf_receipts;
  }
  EXPECT_EQ(protobuf_receipts, 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(OtlpReceiverTest, UnusableSpoolStoresNothing) {
  spool_ = tmp_.file("a/../spool");
  router_ = make();
  const Response r = post_json(test::otlp_chat_export_json({{"a", 1}}));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, json_status(14, "durable OTLP spool is unavailable"));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "OTLP spool write failed: OTLP spool directory must not contain '..'"});
  EXPECT_EQ(post_json("{\"resourceSpans\":[]}").status, 200u);
}

// A receipt whose directory flush fails is removed and the request answered
// 503, though its spans may be stored by then (the store commits while the
// directory is flushed, and a retry stores them once); a job that fails
// before its receipt is named stores nothing.
TEST_F(OtlpReceiverTest, FailedDirectoryFlushAnswers503AndFailedJobStoresNothing) {
  test::FileSyncRecorder recorder;
  const platform::ScopedFileSyncCalls scope(recorder);
  recorder.fail_sync_of(spool_);
  const Response r =
      post(test::otlp_chat_export_protobuf({{"a", 1}}), {{"Content-Type", kProtobuf}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, pb_status(14, "durable OTLP spool is unavailable"));
  EXPECT_TRUE(spool_names().empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            "OTLP spool write failed: cannot fsync OTLP spool directory: "
            "Input/output error");

  // A job that throws is a failed worker.
  store_ = *TraceStore::open_in_memory().wait();
  router_ = make();
  struct ThrowingOpen : platform::FileSyncCalls {
    int open(const std::string&, int, unsigned) override { throw std::bad_alloc(); }
    int open_unnamed(const std::string&, unsigned) override { throw std::bad_alloc(); }
  } throwing;
  const platform::ScopedFileSyncCalls scope2(throwing);
  const Response j = post_json(test::otlp_chat_export_json({{"a", 1}}));
  EXPECT_EQ(j.status, 503u);
  EXPECT_EQ(j.body, json_status(14, "durable OTLP spool is unavailable"));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "OTLP spool worker failed: std::bad_alloc");
  EXPECT_TRUE(stored().empty());
}

// A request's store writes go to the store only once its receipt is on disk
// under its name, and the request is answered only once the directory that
// names it is flushed too. Without a blocking pool the job runs first, on
// the request's thread, and the writes are made after it: no flush sees the
// store hold anything. On a pool the writes are sent as soon as the receipt
// is named, and the store commits them while the directory is flushed.
TEST_F(OtlpReceiverTest, TheStoreWritesWaitForTheReceiptAndTheReplyForItsFlushes) {
  struct Watching : platform::FileSyncCalls {
    const TraceStore* store = nullptr;
    bool wait_at_directory = false;
    std::mutex mutex;
    // At each flush, whether of a directory, and the receipts and rows
    // stored.
    std::vector<std::pair<bool, std::size_t>> held;
    std::size_t stored() const {
      return store->stored_receipts().wait()->size() + store->all_stored().wait()->size();
    }
    int fsync(int fd) override {
      struct stat st {};
      const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      std::size_t n = stored();
      // The request's store writes commit while its directory is flushed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (directory && wait_at_directory && n < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = stored();
      }
      {
        const std::lock_guard hold(mutex);
        held.emplace_back(directory, n);
      }
      return platform::FileSyncCalls::fsync(fd);
    }
  };
  // Outlives the router that points to it.
  boost::asio::thread_pool pool(1);
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "on a blocking pool" : "on the request's thread");
    store_ = *TraceStore::open_in_memory().wait();
    router_ = make(std::nullopt, pooled ? &pool : nullptr);
    Watching watching;
    watching.store = &store_;
    watching.wait_at_directory = pooled;
    {
      const platform::ScopedFileSyncCalls scope(watching);
      const Response r = post_json(test::otlp_chat_export_json({{pooled ? "b" : "a", 2}}));
      ASSERT_EQ(r.status, 200u) << r.body;
    }
    // The receipt's file, the spool directory and the one it was made in.
    const std::size_t named = pooled ? 2 : 0;
    EXPECT_EQ(watching.held, (std::vector<std::pair<bool, std::size_t>>{
                                 {false, 0}, {true, named}, {true, named}}));
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(store_.stored_receipts().wait()->size(), 1u);
    std::filesystem::remove_all(spool_);
  }
}

// A request is stored as one unit: a failing trace fails the whole request,
// whose receipt stays for the next start-up to store.
TEST_F(OtlpReceiverTest, StoreFailureAfterSpoolingStoresNothingOfTheRequest) {
  const std::string db = tmp_.file("store.db");
  store_ = *TraceStore::open(db).wait();
  test::raw_sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = '" +
                        test::otlp_trace_hex("two") +
                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  router_ = make();
  const Response r = post_json(test::otlp_chat_export_json({{"one", 1}, {"two", 1}, {"three", 1}}));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, json_status(14, "OTLP batch was durably spooled but local ingestion failed"));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(store_.stored_receipts().wait()->empty());
  const std::string receipt = only_receipt();
  json::Reader reader(receipt);
  auto value = reader.read_any();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["span_parts"].size(), 3u);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(
      lines()[0].starts_with("OTLP trace store commit failed after spooling: save_span_traces"))
      << lines()[0];

  // Once the store takes it, start-up recovery stores the receipt, span
  // parts included: a later span of "two" joins the recovered one.
  test::raw_sql(db, "DROP TRIGGER refuse;");
  auto recovery = recover_otlp_spool(store_, spool_);
  ASSERT_TRUE(recovery) << recovery.error().chained();
  EXPECT_EQ(recovery->recovered, 1u);
  EXPECT_TRUE(recovery->warnings.empty());
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(*store_.stored_receipts().wait(), spool_names());
  ASSERT_EQ(post_json(test::otlp_chat_export_json({{"two", 1}}, 10)).status, 200u);
  EXPECT_EQ(stored_trace(test::otlp_trace_hex("two")).steps.size(), 2u);
}

TEST_F(OtlpReceiverTest, GuardAndTokenRefuseInTheCollectorForm) {
  const std::string unauthorized =
      "unauthorized: this server requires `Authorization: Bearer <token>`";
  const std::string forbidden =
      "forbidden: Host is not a loopback name; set KESTRELFIN_API_TOKEN to serve other hosts";
  router_ = make("tok");
  for (const std::string& type : {kJson, kProtobuf}) {
    const Response r = post("", {{"Content-Type", type}});
    EXPECT_EQ(r.status, 401u) << type;
    EXPECT_EQ(r.header("www-authenticate"), "Bearer") << type;
    EXPECT_EQ(r.body, type == kJson ? json_status(16, unauthorized) : pb_status(16, unauthorized));
  }
  EXPECT_EQ(
      post("{\"resourceSpans\":[]}", {{"Content-Type", kJson}, {"Authorization", "Bearer tok"}})
          .status,
      200u);

  router_ = make();
  for (const std::string& type : {kJson, kProtobuf}) {
    Request req;
    req.method = "POST";
    req.target = "/v1/traces";
    req.headers = {{"Host", "evil.example"}, {"Content-Type", type}};
    const Response r = test::handle(router_, std::move(req));
    EXPECT_EQ(r.status, 403u) << type;
    EXPECT_EQ(r.body, type == kJson ? json_status(7, forbidden) : pb_status(7, forbidden));
  }
  // Another method on the path is the router's.
  EXPECT_EQ(test::handle(router_, test::request("GET", "/v1/traces")).status, 405u);
}

// An SDK that exports on a delay cuts a run into requests, the root (which
// ends last) in the last one. The stored trace is that of the run in one
// request: the same steps, tokens and normalisation record; only the
// payload digest is the last request's.
TEST_F(OtlpReceiverTest, RunsCutIntoRequestsAreStoredWhole) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> requests;
    std::size_t steps;
    std::uint32_t tokens;
  };
  const Case cases[] = {
      {"split run", {{kChat1}, {kLookup, kChat2}, {kChat3, kRoot}}, 4, 660},
      {"root last", {{kChat1, kChat2}, {kRoot}}, 2, 330},
  };
  for (const auto& c : cases) {
    std::vector<int> all;
    for (const auto& r : c.requests) all.insert(all.end(), r.begin(), r.end());
    const std::string whole_id = test::otlp_trace_hex(std::string("w ") + c.name);
    const std::string cut_id = test::otlp_trace_hex(std::string("c ") + c.name);
    ASSERT_EQ(post_json(sdk_export_json(whole_id, planner_spans(all))).status, 200u);
    std::string last;
    for (const auto& r : c.requests) {
      last = sdk_export_json(cut_id, planner_spans(r));
      const Response reply = post_json(last);
      ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
    }
    const Trace whole = stored_trace(whole_id);
    const Trace cut = stored_trace(cut_id);
    EXPECT_EQ(cut.steps.size(), c.steps) << c.name;
    EXPECT_EQ(cut.total_tokens, c.tokens) << c.name;
    for (const auto& step : cut.steps) {
      EXPECT_EQ(step.agent_id, redact_otlp_id("planner")) << c.name;
    }
    EXPECT_EQ(cut.metadata.at("source_payload_sha256"), sha256_hex(last)) << c.name;
    const auto otlp = cut.metadata.member_value("otlp");
    ASSERT_TRUE(otlp) << c.name;
    EXPECT_EQ((*otlp)["source_span_count"], all.size()) << c.name;
    EXPECT_EQ(otlp, whole.metadata.member_value("otlp")) << c.name;
    EXPECT_EQ(merge_comparable(cut), merge_comparable(whole)) << c.name << "\n"
                                                              << json::to_json_text(cut) << "\n"
                                                              << json::to_json_text(whole);
  }
}

// Whichever way a trace is stored (a first request's row, a merge over
// stored spans), its summary and history rows are written with it: a read
// or the next start-up has none to give.
TEST_F(OtlpReceiverTest, EveryStoredRowKeepsItsSummaryAndHistory) {
  const std::string db = tmp_.file("kept.db");
  store_ = *TraceStore::open(db).wait();
  router_ = make();
  const std::string whole = test::otlp_trace_hex("kept whole");
  const std::string cut = test::otlp_trace_hex("kept cut");
  ASSERT_EQ(post_json(sdk_export_json(whole, planner_run())).status, 200u);
  for (const auto& r :
       std::vector<std::vector<int>>{{kChat1}, {kLookup, kChat2}, {kChat3, kRoot}}) {
    ASSERT_EQ(post_json(sdk_export_json(cut, planner_spans(r))).status, 200u);
  }
  // The cut run's row waits for its root, which came last: the read (or the
  // idle writer, before it) writes it with the rest.
  const std::string before_read = test::side_row_counts(db);
  EXPECT_TRUE(before_read == "traces 1, trace_summaries 1, trace_figures 1, trace_history 1" ||
              before_read == "traces 2, trace_summaries 2, trace_figures 2, trace_history 2")
      << before_read;
  // And they are the merged trace's: the listing tells of its four steps.
  const auto listed = store_.list_traces().wait();
  ASSERT_TRUE(listed);
  EXPECT_EQ(test::side_row_counts(db),
            "traces 2, trace_summaries 2, trace_figures 2, trace_history 2");
  bool seen = false;
  for (const auto& row : *listed) {
    if (row.trace_id != cut) continue;
    seen = true;
    EXPECT_EQ(row.total_steps, 4u);
    EXPECT_EQ(row.total_tokens, 660u);
  }
  EXPECT_TRUE(seen);
}

// The read of a trace whose row lags its parts (a reader hands the row's
// writing to the writer) answers the row it wrote, byte for byte as the row
// decodes and is written again on a later read.
TEST_F(OtlpReceiverTest, TheReadThatWritesALaggingRowAnswersItAsItDecodes) {
  store_ = *TraceStore::open(tmp_.file("read.db"), StoreOptions{.readers = 2}).wait();
  router_ = make();
  const std::string id = test::otlp_trace_hex("read cut");
  for (const auto& r :
       std::vector<std::vector<int>>{{kChat1}, {kLookup, kChat2}, {kChat3, kRoot}}) {
    ASSERT_EQ(post_json(sdk_export_json(id, planner_spans(r))).status, 200u);
  }
  const auto read = [&] {
    return test::handle(router_, test::request("GET", "/api/traces/" + id, {}));
  };
  const Response first = read();
  ASSERT_EQ(first.status, 200u) << first.body;
  const Response again = read();
  EXPECT_EQ(first.body, again.body);
  std::string decoded;
  (*store_.get_trace(id).wait())->write_json(decoded);
  EXPECT_EQ(first.body, decoded);
  EXPECT_EQ(json::from_json_text<StoredTrace>(first.body)->trace.steps.size(), 4u);
}

// Every cut of the planner run into one to four requests, in every arrival
// order of its requests, stores the run's trace, listed where its first
// request came: before a run stored whole after that request. All cuts into
// one or two requests; of the 651 into three or four, every seventh (each in
// all its orders), which keeps the test to a few thousand requests.
TEST_F(OtlpReceiverTest, EveryCutInEveryArrivalOrderStoresTheWholeRun) {
  UnflushedSpool unflushed;
  const platform::ScopedFileSyncCalls scope(unflushed);
  const std::vector<SdkSpan> run = planner_run();
  const std::string whole_id = test::otlp_trace_hex("whole run");
  ASSERT_EQ(post_json(sdk_export_json(whole_id, run)).status, 200u);
  const Trace whole = merge_comparable(stored_trace(whole_id));
  ASSERT_EQ(whole.steps.size(), 5u);
  ASSERT_EQ(whole.total_tokens, 660u);

  // The cuts as restricted growth strings: span i goes to request
  // a[i] <= max(a[0..i)) + 1, at most four requests.
  std::vector<std::vector<int>> cuts;
  std::vector<int> a(kPlannerSpans, 0);
  const auto grow = [&](auto&& self, int i, int requests) -> void {
    if (i == kPlannerSpans) {
      cuts.push_back(a);
      return;
    }
    for (int r = 0; r <= std::min(requests, 3); ++r) {
      a[static_cast<std::size_t>(i)] = r;
      self(self, i + 1, std::max(requests, r + 1));
    }
  };
  grow(grow, 1, 1);
  ASSERT_EQ(cuts.size(), 715u);

  int round = 0;
  int large_cuts = 0;
  std::set<int> request_counts;
  for (const auto& cut : cuts) {
    const int k = *std::max_element(cut.begin(), cut.end()) + 1;
    if (k >= 3 && large_cuts++ % 7 != 0) continue;
    request_counts.insert(k);
    std::vector<int> order(static_cast<std::size_t>(k));
    std::iota(order.begin(), order.end(), 0);
    do {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", ++round);
      char after[33];
      std::snprintf(after, sizeof after, "f%031x", round);
      std::string shown = "cut";
      for (int r : cut) shown += ' ' + std::to_string(r);
      shown += ", order";
      for (int r : order) {
        shown += ' ' + std::to_string(r);
        std::vector<SdkSpan> spans;
        for (std::size_t i = 0; i < run.size(); ++i) {
          if (cut[i] == r) spans.push_back(run[i]);
        }
        const Response reply = post_json(sdk_export_json(id, spans));
        ASSERT_EQ(reply.status, 200u) << shown << ": " << reply.body;
        if (r == order.front()) {
          ASSERT_EQ(post_json(sdk_export_json(after, run)).status, 200u);
        }
      }
      const Trace merged = stored_trace(id);
      ASSERT_EQ(merge_comparable(merged), whole) << shown << "\n" << json::to_json_text(merged);
      const auto listed = store_.list_traces().wait();
      ASSERT_TRUE(listed);
      std::vector<std::string> listed_ids;
      for (const auto& row : *listed) listed_ids.push_back(row.trace_id);
      ASSERT_EQ(listed_ids, (std::vector<std::string>{whole_id, id, after})) << shown;
      ASSERT_TRUE(store_.delete_trace(id).wait());
      ASSERT_TRUE(store_.delete_trace(after).wait());
    } while (std::next_permutation(order.begin(), order.end()));
  }
  EXPECT_EQ(request_counts, (std::set<int>{1, 2, 3, 4}));
}

// A span sent again with other attributes counts once, in its latest
// version, across requests and within one.
TEST_F(OtlpReceiverTest, ARepeatedSpanCountsInItsLatestVersion) {
  const std::vector<SdkSpan> run = planner_run();
  SdkSpan draft = run[kChat2];
  draft.attributes = sdk_chat(50, 5, "draft question");
  SdkSpan early_root = run[kRoot];
  early_root.end_us = 5000;
  early_root.attributes = sdk_text("gen_ai.operation.name", "invoke_agent");
  std::vector<SdkSpan> run_with_draft = run;
  run_with_draft[kChat2] = draft;
  struct Case {
    const char* name;
    std::vector<std::vector<SdkSpan>> requests;
    std::vector<SdkSpan> as_one;
    std::uint32_t tokens;
  };
  const Case cases[] = {
      {"draft, then final",
       {{run[kChat1], draft},
        {run[kLookup], run[kHttp], run[kChat2], run[kFetch]},
        {run[kChat3], run[kRoot]}},
       run,
       660},
      {"final, then draft",
       {{run[kChat1], run[kChat2]},
        {run[kLookup], run[kHttp], run[kFetch], run[kChat3], run[kRoot]},
        {draft}},
       run_with_draft,
       495},
      {"both in one request",
       {{run[kRoot], run[kChat1], draft, run[kLookup], run[kHttp], run[kChat2], run[kFetch],
         run[kChat3]}},
       run,
       660},
      {"root sent again",
       {{early_root, run[kChat1], run[kLookup], run[kHttp]},
        {run[kChat2], run[kFetch], run[kChat3], run[kRoot]}},
       run,
       660},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = test::otlp_trace_hex("again " + std::to_string(n));
    const std::string one_id = test::otlp_trace_hex("one " + std::to_string(n++));
    for (const auto& r : c.requests) ASSERT_EQ(post_json(sdk_export_json(id, r)).status, 200u);
    ASSERT_EQ(post_json(sdk_export_json(one_id, c.as_one)).status, 200u);
    const Trace merged = stored_trace(id);
    EXPECT_EQ(merged.total_tokens, c.tokens) << c.name;
    EXPECT_EQ(merge_comparable(merged), merge_comparable(stored_trace(one_id)))
        << c.name << "\n"
        << json::to_json_text(merged);
  }
}

// Two requests of one trace stored at the same time both count.
TEST_F(OtlpReceiverTest, ConcurrentRequestsOfOneTraceBothCount) {
  UnflushedSpool unflushed;
  const platform::ScopedFileSyncCalls scope(unflushed);
  const std::string whole_id = test::otlp_trace_hex("whole run");
  ASSERT_EQ(post_json(sdk_export_json(whole_id, planner_run())).status, 200u);
  const Trace whole = merge_comparable(stored_trace(whole_id));
  for (int round = 0; round < 20; ++round) {
    const std::string id = test::otlp_trace_hex("both " + std::to_string(round));
    const std::string first = sdk_export_json(id, planner_spans({kRoot, kChat1, kLookup}));
    const std::string second = sdk_export_json(id, planner_spans({kHttp, kChat2, kFetch, kChat3}));
    std::latch start(2);
    Response other_reply;
    std::thread other([&] {
      start.arrive_and_wait();
      other_reply = post_json(second);
    });
    start.arrive_and_wait();
    const Response reply = post_json(first);
    other.join();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(other_reply.status, 200u) << other_reply.body;
    EXPECT_EQ(merge_comparable(stored_trace(id)), whole) << "round " << round;
  }
}

// The reply tells of the trace as stored: a run's tools report no usage and
// lack none, and a root alone completes the run stored before it (while a
// root that comes first is, for now, a run without model calls). A model
// call without usage degrades the trace for every later request, whichever
// parts they bring; the trace is told of without its assembly only while
// no part can degrade it.
TEST_F(OtlpReceiverTest, TheReplyTellsOfTheMergedTrace) {
  const std::string degraded =
      "{\"partialSuccess\":{\"errorMessage\":\"KestrelFin accepted the batch with degraded ingest";
  const std::vector<SdkSpan> run = planner_run();
  const std::vector<SdkSpan> children(run.begin() + 1, run.end());
  const SdkSpan root = run[kRoot];
  SdkSpan unmetered{"77aa00bb11cc22dd",
                    root.id,
                    "chat 4",
                    1300,
                    1400,
                    sdk_text("gen_ai.operation.name", "chat") + "," +
                        sdk_text("gen_ai.prompt.0.content", "question 4")};
  struct Case {
    const char* name;
    std::vector<std::vector<SdkSpan>> requests;
    std::vector<bool> degraded;
  };
  const Case cases[] = {
      {"whole run", {run}, {false}},
      {"root after its children", {children, {root}}, {false, false}},
      {"root before its children", {{root}, children}, {true, false}},
      {"a call without usage after the run", {children, {root}, {unmetered}}, {false, false, true}},
      {"the root after a call without usage", {children, {unmetered}, {root}}, {false, true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = test::otlp_trace_hex("reply " + std::to_string(n++));
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const Response r = post_json(sdk_export_json(id, c.requests[i]));
      EXPECT_EQ(r.status, 200u) << c.name;
      if (c.degraded[i]) {
        EXPECT_TRUE(r.body.starts_with(degraded)) << c.name << " " << i << ": " << r.body;
      } else {
        EXPECT_EQ(r.body, "{}") << c.name << " " << i;
      }
    }
    // The stored trace says the same as the last reply.
    EXPECT_EQ(degraded_ingest_message({stored_trace(id)}).has_value(), c.degraded.back()) << c.name;
  }
}

// A batch processor exports the spans of concurrent runs together: each
// trace of a request merges with its own stored spans, and the reply tells
// of each merged trace.
TEST_F(OtlpReceiverTest, RequestsCarryingSpansOfTwoRuns) {
  const std::vector<int> children = {kChat1, kLookup, kHttp, kChat2, kFetch, kChat3};
  const std::string p = test::otlp_trace_hex("run p");
  const std::string q = test::otlp_trace_hex("run q");
  const Response first =
      post_json(sdk_export_json({{p, planner_spans(children)}, {q, planner_spans({kRoot})}}));
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(first.body.starts_with("{\"partialSuccess\"")) << first.body;
  const Response second =
      post_json(sdk_export_json({{q, planner_spans(children)}, {p, planner_spans({kRoot})}}));
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, "{}");

  const std::string whole_id = test::otlp_trace_hex("whole run");
  ASSERT_EQ(post_json(sdk_export_json(whole_id, planner_run())).status, 200u);
  const Trace whole = merge_comparable(stored_trace(whole_id));
  EXPECT_EQ(merge_comparable(stored_trace(p)), whole);
  EXPECT_EQ(merge_comparable(stored_trace(q)), whole);
}

TEST(OtlpDegraded, IssuesOfEveryTraceSortedAndUnique) {
  auto trace_with = [](bool degraded, std::vector<std::string> issues) {
    Trace t;
    JsonValue list = JsonValue::array();
    for (auto& i : issues) list.push_back(i);
    list.push_back(7);  // not a text: skipped
    t.metadata["otlp"] = JsonValue::object({{"degraded_ingest", degraded}, {"issues", list}});
    return t;
  };
  const std::string prefix =
      "KestrelFin accepted the batch with degraded ingest; hard enforcement is disabled";
  EXPECT_EQ(degraded_ingest_message({trace_with(true, {"b", "a"}), trace_with(false, {"a"})}),
            prefix + ": a, b");
  EXPECT_EQ(degraded_ingest_message({trace_with(false, {"c"}), trace_with(true, {})}),
            prefix + ": c");
  EXPECT_EQ(degraded_ingest_message({trace_with(true, {})}), prefix);
  EXPECT_EQ(degraded_ingest_message({trace_with(false, {"b", "a"}), trace_with(false, {"a"})}),
            std::nullopt);
  EXPECT_EQ(degraded_ingest_message({Trace{}}), std::nullopt);
}

}  // namespace
}  // namespace kf::server
