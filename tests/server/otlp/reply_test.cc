// The receiver's replies byte for byte: the hand-written protobuf bodies
// against libprotobuf's encoding of the same messages, and the JSON forms.
#include "server/otlp/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "otlp_trace_service.pb.h"

namespace kf::server {
namespace {

namespace pb = kf::otlp::collector::trace::v1;

// Checks two reply builders by comparing their bodies with expected bytes. The protobuf bodies are
// compared with what the generated classes serialize from the same values, and some also with
// literal hex, so the wire layout is pinned independently of the library. The JSON bodies are
// compared with literal text. The helpers here build the expected side, and each test calls a
// builder directly, with no server running.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xc8 would be negative and the
  // shift would index before the digit table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string libprotobuf_status(int code, const std::string& message) {
  pb::RpcStatus status;
  status.set_code(code);
  status.set_message(message);
  return status.SerializeAsString();
}

// An absent message with no rejected spans serializes to nothing, while an empty message still
// creates the partial_success submessage, because calling its mutable accessor marks it present.
std::string libprotobuf_success(const std::optional<std::string>& message,
                                std::int64_t rejected = 0) {
  pb::ExportTraceServiceResponse response;
  if (message) response.mutable_partial_success()->set_error_message(*message);
  if (rejected != 0) response.mutable_partial_success()->set_rejected_spans(rejected);
  return response.SerializeAsString();
}

TEST(OtlpReply, ErrorBodiesMatchLibprotobufAndTheirJsonForms) {
  const std::string long_message(200, 'x');
  struct Case {
    unsigned status;
    int code;
    std::string message;
    std::string prefix_hex;  // the bytes before the message text
  };
  // In 080d1226, 08 0d is field 1 holding 13, and 12 26 opens field 2 with a length of 38 bytes. A
  // length of 200 needs two varint bytes, c8 01. Code 0 and an empty message are left out
  // entirely.
  const Case cases[] = {
      {500, 13, "failed to prepare durable OTLP receipt", "080d1226"},
      {400, 3, "unable to read OTLP request body", "08031220"},
      {503, 14, "durable OTLP spool is unavailable", "080e1221"},
      {413, 8, long_message, "080812c801"},
      {400, 0, "no code", "1207"},
      {400, 3, "", "0803"},
  };
  for (const auto& c : cases) {
    const Response pbr = otlp_error_response(c.status, c.code, c.message, true);
    EXPECT_EQ(pbr.status, c.status) << c.message;
    EXPECT_EQ(pbr.header("content-type"), "application/x-protobuf") << c.message;
    EXPECT_EQ(hex_of(pbr.body), c.prefix_hex + hex_of(c.message)) << c.message;
    EXPECT_EQ(pbr.body, libprotobuf_status(c.code, c.message)) << c.message;

    const Response js = otlp_error_response(c.status, c.code, c.message, false);
    EXPECT_EQ(js.header("content-type"), "application/json") << c.message;
    EXPECT_EQ(js.body,
              "{\"code\":" + std::to_string(c.code) + ",\"message\":\"" + c.message + "\"}");
    EXPECT_FALSE(js.header("www-authenticate").has_value()) << c.message;
  }
  // The loop's expected JSON is plain concatenation, so it only suits messages that need no
  // escaping; quotes are covered here.
  EXPECT_EQ(otlp_error_response(400, 3, "say \"hi\"", false).body,
            "{\"code\":3,\"message\":\"say \\\"hi\\\"\"}");
  // Protobuf sign-extends a negative int32 to 64 bits, so -2 takes ten varint bytes.
  EXPECT_EQ(otlp_error_response(400, -2, "m", true).body, libprotobuf_status(-2, "m"));
}

TEST(OtlpReply, UnauthorizedCarriesTheBearerChallengeInBothEncodings) {
  const std::string message = "unauthorized: this server requires `Authorization: Bearer <token>`";
  for (bool protobuf : {false, true}) {
    const Response r = otlp_error_response(401, 16, message, protobuf);
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    EXPECT_EQ(r.body, protobuf ? libprotobuf_status(16, message)
                               : "{\"code\":16,\"message\":\"" + message + "\"}");
  }
}

TEST(OtlpReply, SuccessWithAndWithoutPartialSuccess) {
  const Response empty_pb = otlp_success_response(true, std::nullopt);
  EXPECT_EQ(empty_pb.status, 200u);
  EXPECT_EQ(empty_pb.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(empty_pb.body, "");
  const Response empty_js = otlp_success_response(false, std::nullopt);
  EXPECT_EQ(empty_js.header("content-type"), "application/json");
  EXPECT_EQ(empty_js.body, "{}");

  const std::string degraded =
      "KestrelFin accepted the batch with degraded ingest; hard enforcement is disabled: a, b";
  // The texts cover a length above 127 and a message that is present but empty.
  for (const std::string& message : {degraded, std::string(300, 'm'), std::string()}) {
    const Response pbr = otlp_success_response(true, message);
    EXPECT_EQ(pbr.body, libprotobuf_success(message)) << message.size();
    pb::ExportTraceServiceResponse back;
    ASSERT_TRUE(back.ParseFromString(pbr.body));
    EXPECT_EQ(back.partial_success().error_message(), message);
    EXPECT_EQ(back.partial_success().rejected_spans(), 0);
  }
  // A message over 127 bytes takes two length bytes, and so does its wrapper.
  EXPECT_EQ(hex_of(otlp_success_response(true, std::string(200, 'm')).body.substr(0, 6)),
            "0acb0112c801");
  EXPECT_EQ(hex_of(otlp_success_response(true, std::string()).body), "0a00");
  // Protobuf's JSON mapping writes 64-bit integers as strings, hence the quoted count. Zero is
  // written out here, though the binary form omits it.
  EXPECT_EQ(otlp_success_response(false, degraded).body,
            "{\"partialSuccess\":{\"errorMessage\":\"" + degraded + "\",\"rejectedSpans\":\"0\"}}");

  // Rejected spans are counted, in both encodings, with or without a text.
  for (const std::uint64_t rejected : {1ull, 300ull, 1ull << 40}) {
    for (const std::string& message : {degraded, std::string()}) {
      const Response pbr = otlp_success_response(true, message, rejected);
      EXPECT_EQ(pbr.body, libprotobuf_success(message, static_cast<std::int64_t>(rejected)))
          << rejected;
      pb::ExportTraceServiceResponse back;
      ASSERT_TRUE(back.ParseFromString(pbr.body));
      EXPECT_EQ(back.partial_success().rejected_spans(), static_cast<std::int64_t>(rejected));
    }
  }
  EXPECT_EQ(otlp_success_response(false, std::string("m"), 7).body,
            "{\"partialSuccess\":{\"errorMessage\":\"m\",\"rejectedSpans\":\"7\"}}");
}

}  // namespace
}  // namespace kf::server
