// POST /v1/traces through the router, in process: content negotiation,
// gzip, the payload checks, the receipt and the store rows, and every
// refusal in the collector's form.
#include "server/otlp_receiver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "otlp_test_util.h"
#include "platform/files.h"
#include "server/otlp_reply.h"
#include "server_test_util.h"
#include "support/file_sync_recorder.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

using test::OtlpTraceSpec;

// Drives the trace export endpoint in process and checks four results of a request: the reply, the
// receipt files in the spool directory, the rows in the store and the logged lines. The fixture
// builds a Router over a store and a spool path, post() sends a request through it, and small
// readers fetch the side effects afterwards. Expected replies come from json_status and pb_status,
// compared as whole bodies. A test that changes the spool path, the store or the token must build
// the router again with make(). The plain tests call the header, empty-batch and degraded-ingest
// functions directly, without a router.
const std::string kJson = "application/json";
const std::string kProtobuf = "application/x-protobuf";

// The message is pasted in without JSON escaping, so it must hold no double quote, backslash or
// control character. Key order and the lack of spaces matter too, because the tests compare the
// result with the whole reply body.
std::string json_status(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

// Uses the server's own encoder, so a comparison proves the choice of format, the code and the
// message, but is no independent check of the bytes. The 400 is a filler: only the body is taken,
// and it is compared with 401, 403, 413, 415 and 503 replies as well, which works as long as the
// body does not depend on the HTTP status.
std::string pb_status(int code, const std::string& message) {
  return otlp_error_response(400, code, message, true).body;
}

// GoogleTest builds a new fixture object for each test, so the spool path, store, log and router
// start fresh and counts of receipts or lines begin at zero.
class OtlpReceiverTest : public ::testing::Test {
 protected:
  // Without a token the router runs its Host check for tokenless servers; with one it demands a
  // bearer token. GuardAndTokenRefuseInTheCollectorForm covers both.
  Router make(std::optional<std::string> token = std::nullopt) {
    AppState state = test::app_state(store_);
    // The path is copied into a string of its own, so assigning spool_ later does not reach a
    // router that already exists.
    state.spool_dir = std::make_shared<const std::string>(spool_);
    // Captures the shared log, not the fixture, so the callback stays valid however long the
    // router keeps it. The lock covers lines logged from another thread, and emplace_back copies
    // the text because a string_view does not own it.
    state.log_line = [lines = lines_](std::string_view line) {
      const std::lock_guard<std::mutex> hold(lines->mutex);
      lines->text.emplace_back(line);
    };
    return Router(std::move(state), Router::Options{std::move(token), {}});
  }

  // A failure other than none stands for a body that the HTTP layer could not deliver. The
  // receiver then has to answer from the headers and the failure alone.
  Response post(const std::string& body, HeaderList headers,
                BodyFailure failure = BodyFailure::none) {
    Request r = test::request("POST", "/v1/traces", std::move(headers));
    r.body = body;
    r.body_failure = failure;
    return test::handle(router_, std::move(r));
  }
  Response post_json(const std::string& body) { return post(body, {{"Content-Type", kJson}}); }

  // A directory that cannot be listed, such as one not yet created, counts as empty. An empty
  // result therefore does not show whether the directory exists; EmptyBatchesAndRejectedPayloads
  // checks that separately.
  std::vector<std::string> spool_names() const {
    auto names = platform::list_dir(spool_);
    return names ? *names : std::vector<std::string>{};
  }
  // ASSERT macros need a void function, so the count is checked with EXPECT and a wrong count
  // returns "". Callers that search or parse the text then fail as well, instead of reading an
  // arbitrary receipt.
  std::string only_receipt() const {
    const auto names = spool_names();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    return platform::read_file(spool_ + "/" + names[0]).value_or("");
  }
  std::vector<StoredTrace> stored() const { return *store_.all_stored().wait(); }
  // Returns a copy made under the lock, so a test can index and loop over it while the router is
  // free to log more.
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> hold(lines_->mutex);
    return lines_->text;
  }

  // The mutex lives beside the text it guards, so the log callback and the fixture share one lock
  // through the same pointer.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  // Members are initialised in the order written: spool_ needs tmp_, and router_ comes last
  // because make() reads spool_, store_ and lines_. Destruction runs the other way, so the router
  // goes before the store and the directory it uses.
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
  // Letter case, outer spaces and parameters after a semicolon do not matter, but the media type
  // itself must match exactly: the shorter application/protobuf is refused. A trailing control
  // byte is not trimmed like a space and makes the value unsupported.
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
    // The name is lower case here while the fixture's tests send Content-Type, so the lookup has
    // to ignore the case of header names.
    if (c.value) h.emplace_back("content-type", *c.value);
    EXPECT_EQ(classify_otlp_content_type(h), c.type) << c.value.value_or("(none)");
  }
  struct EncodingCase {
    std::optional<std::string> value;
    OtlpContentEncoding encoding;
  };
  // A missing, empty or blank header means the same as identity. A list is refused even where each
  // coding in it would be accepted alone, as in "gzip, identity".
  const EncodingCase encodings[] = {
      {std::nullopt, OtlpContentEncoding::Identity}, {"", OtlpContentEncoding::Identity},
      {"  ", OtlpContentEncoding::Identity},         {"identity", OtlpContentEncoding::Identity},
      {"GZIP", OtlpContentEncoding::Gzip},           {" gzip ", OtlpContentEncoding::Gzip},
      {"gzip, identity", OtlpContentEncoding::Unsupported},
      {"deflate", OtlpContentEncoding::Unsupported}, {"br", OtlpContentEncoding::Unsupported},
      {"gzip\x7f", OtlpContentEncoding::Unsupported},
  };
  for (const auto& c : encodings) {
    HeaderList h;
    if (c.value) h.emplace_back("Content-Encoding", *c.value);
    EXPECT_EQ(classify_otlp_content_encoding(h), c.encoding) << c.value.value_or("(none)");
  }
}

// The type and encoding cases carry a valid export, so the headers alone cause the refusal. None
// of the cases may leave a receipt, a row or a log line, which the checks after the loop confirm.
TEST_F(OtlpReceiverTest, RefusedTypesEncodingsAndBodies) {
  const std::string body = test::otlp_chat_export_json({{"a", 1}});
  const std::string type_message =
      "OTLP receiver supports Content-Type: application/json or application/x-protobuf";
  const std::string encoding_message = "OTLP receiver supports Content-Encoding: gzip or identity";
  // The number is 16 * 1024 * 1024, written out so that a change to kMaxOtlpPayloadBytes or to the
  // wording shows up here.
  const std::string too_large = "OTLP payload exceeds the 16777216-byte request limit";
  struct Case {
    const char* name;
    HeaderList headers;
    BodyFailure failure;
    unsigned status;
    std::string body;
  };
  // The request's Content-Type picks the form of the refusal: protobuf for the supported protobuf
  // type, JSON for anything else, including no type at all. The case over the limit without a type
  // expects 413, not 415, so an undeliverable body is answered before the type is judged.
  const Case cases[] = {
      {"protobuf spelled short", {{"Content-Type", "application/protobuf"}}, BodyFailure::none,
       415, json_status(3, type_message)},
      {"text", {{"Content-Type", "text/plain"}}, BodyFailure::none, 415,
       json_status(3, type_message)},
      {"list of codings", {{"Content-Type", kJson}, {"Content-Encoding", "gzip, identity"}},
       BodyFailure::none, 415, json_status(3, encoding_message)},
      {"deflate", {{"Content-Type", kJson}, {"Content-Encoding", "deflate"}}, BodyFailure::none,
       415, json_status(3, encoding_message)},
      {"br, protobuf", {{"Content-Type", kProtobuf}, {"Content-Encoding", "br"}},
       BodyFailure::none, 415, pb_status(3, encoding_message)},
      {"over the limit, no type", {}, BodyFailure::too_large, 413, json_status(8, too_large)},
      {"over the limit, protobuf", {{"Content-Type", kProtobuf}}, BodyFailure::too_large, 413,
       pb_status(8, too_large)},
      {"read failed", {{"Content-Type", kJson}}, BodyFailure::read_failed, 400,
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
  // JSON allows white space after the value, so the padding brings the decoded size to exactly the
  // limit while the export stays valid. This pins the limit as inclusive.
  exact.resize(kMaxOtlpPayloadBytes, ' ');
  const HeaderList gzip_json = {{"Content-Type", kJson}, {"Content-Encoding", "GZIP"}};
  const std::string compressed = test::gzip_compress(exact);
  const Response ok = post(compressed, gzip_json);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, "{}");

  // One more space makes 16777217 decoded bytes. The long run of spaces compresses to a small
  // fraction of that, so it is the decoded size that must be counted.
  const Response over = post(test::gzip_compress(exact + " "), gzip_json);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body,
            json_status(8, "decompressed OTLP payload exceeds the 16777216-byte request limit"));

  const std::string whole = test::gzip_compress(test::otlp_chat_export_json({{"h", 1}}));
  // The first body has no gzip header. The second loses 6 bytes of the 8-byte gzip trailer, so its
  // compressed data is complete but the checksum and length cannot be verified; it must still be
  // refused.
  for (const std::string& bad : {std::string("hello"), whole.substr(0, whole.size() - 6)}) {
    const Response r = post(bad, gzip_json);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, json_status(3, "invalid gzip-compressed OTLP/HTTP payload"));
  }
  const auto logged = lines();
  // Two lines for the two damaged bodies: the request over the decoded limit was refused without a
  // log line.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) EXPECT_TRUE(line.starts_with("OTLP gzip decode failed: ")) << line;

  // The receipt of the accepted request names gzip and the compressed body.
  const std::string receipt = only_receipt();
  EXPECT_NE(receipt.find("\"content_encoding\":\"gzip\""), std::string::npos);
  // The digest covers the bytes as they were sent, before decompression, so a sender can match it
  // against its own request body.
  EXPECT_NE(receipt.find("\"source_payload_sha256\":\"" + sha256_hex(compressed) + "\""),
            std::string::npos);
}

TEST_F(OtlpReceiverTest, EmptyBatchesAndRejectedPayloads) {
  // Both key spellings and a resource without scopes count as empty. Such a batch gets the normal
  // success reply although nothing is kept.
  for (const char* empty : {"{\"resourceSpans\":[]}",
                            "{\"resource_spans\":[{\"scope_spans\":[{\"spans\":[]}]}]}",
                            "{\"resourceSpans\":[{\"resource\":{}}]}"}) {
    const Response r = post_json(empty);
    EXPECT_EQ(r.status, 200u) << empty;
    EXPECT_EQ(r.body, "{}") << empty;
  }
  // A protobuf message without fields encodes to zero bytes, so an empty body is a valid empty
  // export. The success reply is empty for the same reason, yet still has to name the protobuf
  // type.
  const Response pb_empty = post("", {{"Content-Type", kProtobuf}});
  EXPECT_EQ(pb_empty.status, 200u);
  EXPECT_EQ(pb_empty.body, "");
  EXPECT_EQ(pb_empty.header("content-type"), kProtobuf);
  // The directory itself must still be missing: an empty batch is answered before the spool is
  // touched.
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
  // The client gets one fixed text for each format, while the particular reason goes to the log.
  // Lines come in the order of the requests, so the first belongs to the body with the stray 0xff
  // byte.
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
  // A resource without scopes is empty, but a scope without a "spans" key is not. An empty
  // "resourceSpans" does not settle the answer if "resource_spans" follows with a span, so the
  // scan must go on through the whole object. Cut-off text and text after the object give false,
  // so broken input is not acknowledged as an empty batch.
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

// The limit applies to the sum over the traces of a request: 25000 + 25000 = 50000 passes, 25000 +
// 25001 = 50001 is refused, though neither trace is near the limit alone. The single receipt at
// the end belongs to the accepted batch, so the check runs before spooling.
TEST_F(OtlpReceiverTest, BatchesAreBoundedByTheirTotalSteps) {
  const HeaderList pb = {{"Content-Type", kProtobuf}};
  const Response ok = post(test::otlp_chat_export_protobuf({{"x", 25000}, {"y", 25000}}), pb);
  EXPECT_EQ(ok.status, 200u);
  const Response over = post(test::otlp_chat_export_protobuf({{"x", 25000}, {"y", 25001}}), pb);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, pb_status(8, "normalized batch has 50001 steps; maximum is 50000"));
  EXPECT_EQ(spool_names().size(), 1u);
}

TEST_F(OtlpReceiverTest, AcceptedBatchIsSpooledThenStoredRedacted) {
  const std::string body = test::otlp_chat_export_json({{"first", 2}, {"second", 1}});
  const Response r = post_json(body);
  ASSERT_EQ(r.status, 200u) << r.body;

  const auto names = spool_names();
  ASSERT_EQ(names.size(), 1u);
  // The name is "otlp-" and 36 characters of hex digits and hyphens. The pattern must match the
  // whole name, so a leftover temporary file would fail here.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("otlp-[0-9a-f-]{36}\\.json"))) << names[0];
  const std::string receipt = only_receipt();
  // regex_match covers the whole receipt, so this fixes the order of the leading keys and requires
  // a UTC offset in received_at. The hex digest can be inserted unescaped because it holds no
  // regex characters.
  const std::regex head(
      "\\{\"schema_version\":\"kestrelfin-otlp-spool/v1\",\"received_at\":\"[0-9T:.-]+\\+00:00\","
      "\"transport\":\"otlp_http_json\",\"content_encoding\":\"identity\",\"privacy\":\"local-"
      "redacted\",\"source_payload_sha256\":\"" +
      sha256_hex(body) + "\",\"traces\":\\[.*");
  EXPECT_TRUE(std::regex_match(receipt, head)) << receipt.substr(0, 400);
  // The raw texts must be absent from the file too, so redaction has to happen before the spool is
  // written and not just before the rows are stored.
  EXPECT_EQ(receipt.find("plan step"), std::string::npos);
  EXPECT_EQ(receipt.find("planner"), std::string::npos);

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // Ingest stores the trace alone; no report is attached at this point.
    EXPECT_FALSE(row.report.has_value());
    // The redacted name carries the SHA-256 of the original, so equal names still give equal
    // values after redaction.
    EXPECT_EQ(row.trace.agent_name, "[redacted-id sha256=" + sha256_hex("planner") + "]");
    EXPECT_EQ(row.trace.metadata.at("privacy"), "local-redacted");
    EXPECT_EQ(row.trace.metadata.at("source_payload_sha256"), sha256_hex(body));
    EXPECT_TRUE(row.trace.metadata.member_value("otlp").has_value());
    for (const auto& step : row.trace.steps) {
      EXPECT_TRUE(step.content.starts_with("[redacted sha256=")) << step.content;
      // Redaction replaces the text of a step but leaves its token count alone.
      EXPECT_EQ(step.tokens, 120u);
    }
  }
  // The receipt holds the stored traces exactly.
  json::Reader reader(receipt);
  auto value = reader.read_any();
  ASSERT_TRUE(value);
  const auto& traces = (*value)["traces"];
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["trace_id"], test::otlp_trace_hex("first"));
  EXPECT_EQ(traces[0]["steps"].size(), 2u);

  // A later batch of the same trace id replaces the row; its receipt is new.
  ASSERT_EQ(post_json(test::otlp_chat_export_json({{"first", 3}})).status, 200u);
  EXPECT_EQ(spool_names().size(), 2u);
  const auto again = stored();
  // The row count stays at 2 while the spool grows to 2 files. The replaced trace has 3 steps, not
  // 2 + 3 = 5, so a later batch overwrites the earlier steps instead of adding to them.
  ASSERT_EQ(again.size(), 2u);
  for (const auto& row : again) {
    if (row.trace.trace_id == test::otlp_trace_hex("first")) {
      EXPECT_EQ(row.trace.steps.size(), 3u);
    }
  }

  // Protobuf names its transport.
  ASSERT_EQ(post(test::otlp_chat_export_protobuf({{"third", 1}}), {{"Content-Type", kProtobuf}})
                .status,
            200u);
  int protobuf_receipts = 0;
  for (const auto& name : spool_names()) {
    const auto text = platform::read_file(spool_ + "/" + name).value_or("");
    if (text.find("\"transport\":\"otlp_http_protobuf\"") != std::string::npos) ++protobuf_receipts;
  }
  // Three receipts exist by now, two from JSON posts and one from protobuf.
  EXPECT_EQ(protobuf_receipts, 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(OtlpReceiverTest, UnusableSpoolStoresNothing) {
  // The path is refused for its ".." component alone. The router is built again because the first
  // one holds its own copy of the old path.
  spool_ = tmp_.file("a/../spool");
  router_ = make();
  const Response r = post_json(test::otlp_chat_export_json({{"a", 1}}));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, json_status(14, "durable OTLP spool is unavailable"));
  // The receipt is written before the store is touched, so a spool failure must leave no rows.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "OTLP spool write failed: OTLP spool directory must not contain '..'"});
  // An empty batch needs no receipt, so it succeeds even while the spool is unusable.
  EXPECT_EQ(post_json("{\"resourceSpans\":[]}").status, 200u);
}

TEST_F(OtlpReceiverTest, FailedDirectoryFlushAndFailedJobStoreNothing) {
  test::FileSyncRecorder recorder;
  // The scope object is declared after the recorder and so is destroyed first. The second pair
  // below keeps the same order, and its scope ends before this one.
  const platform::ScopedFileSyncCalls scope(recorder);
  recorder.fail_sync_of(spool_);
  const Response r = post(test::otlp_chat_export_protobuf({{"a", 1}}), {{"Content-Type", kProtobuf}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, pb_status(14, "durable OTLP spool is unavailable"));
  // With this message nothing of the batch may remain in the spool. That differs from the 503
  // after a store failure, where the receipt is kept on purpose.
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(stored().empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "OTLP spool write failed: cannot fsync OTLP spool directory: "
                        "Input/output error");

  // A job that throws is a failed worker.
  struct ThrowingOpen : platform::FileSyncCalls {
    // Throws instead of returning an error, so the exception leaves the write job itself. The
    // client sees the same reply as for a failed write, but the log line has a different prefix.
    int open(const std::string&, int, unsigned) override { throw std::bad_alloc(); }
  } throwing;
  const platform::ScopedFileSyncCalls scope2(throwing);
  const Response j = post_json(test::otlp_chat_export_json({{"a", 1}}));
  EXPECT_EQ(j.status, 503u);
  EXPECT_EQ(j.body, json_status(14, "durable OTLP spool is unavailable"));
  // The log still holds the line from the first half of the test, so the new one is at index 1.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "OTLP spool worker failed: std::bad_alloc");
  EXPECT_TRUE(stored().empty());
}

// A request is stored as one unit: a failing trace fails the whole request,
// whose receipt stays for the next start-up to store.
TEST_F(OtlpReceiverTest, StoreFailureAfterSpoolingStoresNothingOfTheRequest) {
  const std::string db = tmp_.file("store.db");
  // A database file replaces the in-memory store because raw_sql opens the same database by its
  // path to add the trigger.
  store_ = *TraceStore::open(db).wait();
  // The trigger aborts the insert of "two" alone. The batch also has a trace before it and one
  // after it, so an empty store afterwards shows that rows are not committed one by one.
  test::raw_sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = '" +
                        test::otlp_trace_hex("two") +
                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  router_ = make();
  const Response r = post_json(test::otlp_chat_export_json({{"one", 1}, {"two", 1}, {"three", 1}}));
  EXPECT_EQ(r.status, 503u);
  // Unlike the spool failures, this text tells the sender that the batch is already durable
  // although the request failed.
  EXPECT_EQ(r.body, json_status(14, "OTLP batch was durably spooled but local ingestion failed"));
  EXPECT_TRUE(stored().empty());
  // The receipt must not be recorded as stored either, in step with its file staying in the spool.
  EXPECT_TRUE(store_.stored_receipts().wait()->empty());
  const std::string receipt = only_receipt();
  json::Reader reader(receipt);
  auto value = reader.read_any();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["traces"].size(), 3u);
  EXPECT_EQ((*value)["span_parts"].size(), 3u);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(
      lines()[0].starts_with("OTLP trace store commit failed after spooling: save_span_traces"))
      << lines()[0];
}

TEST_F(OtlpReceiverTest, GuardAndTokenRefuseInTheCollectorForm) {
  const std::string unauthorized =
      "unauthorized: this server requires `Authorization: Bearer <token>`";
  const std::string forbidden =
      "forbidden: Host is not a loopback name; set KESTRELFIN_API_TOKEN to serve other hosts";
  // The body is empty, which with the protobuf type would otherwise succeed with 200, so the 401
  // comes from the token check. Code and text are the same for both types; only the encoding
  // follows the Content-Type.
  router_ = make("tok");
  for (const std::string& type : {kJson, kProtobuf}) {
    const Response r = post("", {{"Content-Type", type}});
    EXPECT_EQ(r.status, 401u) << type;
    EXPECT_EQ(r.header("www-authenticate"), "Bearer") << type;
    EXPECT_EQ(r.body, type == kJson ? json_status(16, unauthorized) : pb_status(16, unauthorized));
  }
  EXPECT_EQ(post("{\"resourceSpans\":[]}", {{"Content-Type", kJson}, {"Authorization", "Bearer tok"}})
                .status,
            200u);

  // Without a token the Host header decides. The request is assembled by hand so that its Host is
  // exactly this non-loopback name.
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

// One degraded trace is enough to produce a message, but the issues are then collected from every
// trace in the batch, including those that are not degraded.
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
  // The lists b, a and a merge into "a, b": sorted, with the duplicate dropped and the number 7
  // left out.
  EXPECT_EQ(degraded_ingest_message({trace_with(true, {"b", "a"}), trace_with(false, {"a"})}),
            prefix + ": a, b");
  // The degraded trace has no text issues here; "c" comes from the other one.
  EXPECT_EQ(degraded_ingest_message({trace_with(false, {"c"}), trace_with(true, {})}),
            prefix + ": c");
  // Without any text issue the message ends at the prefix, with no colon.
  EXPECT_EQ(degraded_ingest_message({trace_with(true, {})}), prefix);
  // Issues alone give no message as long as no trace is marked degraded.
  EXPECT_EQ(degraded_ingest_message({trace_with(false, {"b", "a"}), trace_with(false, {"a"})}),
            std::nullopt);
  // A trace without "otlp" metadata counts as not degraded and must not cause an error.
  EXPECT_EQ(degraded_ingest_message({Trace{}}), std::nullopt);
}

}  // namespace
}  // namespace kf::server
