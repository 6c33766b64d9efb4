/*
 * Builds complete reply bodies in memory and hands them to make_response with the content type
 * that matches the caller's `protobuf` flag. The protobuf branches share the small varint and
 * field encoders, which only append to the caller's string; the JSON branches escape message text
 * through the json helpers.
 */
#include "server/otlp/reply.h"

#include "core/json/json_writer.h"

namespace kf::server {
namespace {

// Seven bits go out per byte, lowest first, with the high bit set on each byte but the last: 300
// becomes 0xac 0x02.
void append_reply_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must count exactly what append_reply_varint writes, since lengths are computed before the bytes;
// zero still takes one byte.
std::size_t reply_varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Field `number` of wire type 2 (length-delimited) holding `bytes`.
void append_reply_bytes_field(std::string& out, unsigned number, std::string_view bytes) {
  // The tag is pushed as a single byte, which holds only for field numbers up to 15; field 2 gives
  // 0x12.
  out.push_back(static_cast<char>((number << 3) | 2));
  append_reply_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

Response otlp_error_response(unsigned status, std::int32_t code, std::string_view message,
                             bool protobuf) {
  std::string body;
  if (protobuf) {
    if (code != 0) {
      body.push_back(0x08);
      // A negative int32 travels sign-extended, as ten bytes.
      append_reply_varint(body, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
    }
    if (!message.empty()) append_reply_bytes_field(body, 2, message);
  } else {
    body = "{\"code\":";
    json::append_i64(body, code);
    body += ",\"message\":";
    json::append_escaped(body, message);
    body += '}';
  }
  Response r =
      make_response(status, protobuf ? kProtobufContentType : kJsonContentType, std::move(body));
  if (status == 401) r.headers.emplace_back("www-authenticate", "Bearer");
  return r;
}

Response otlp_success_response(bool protobuf, const std::optional<std::string>& message,
                               std::uint64_t rejected_spans) {
  std::string body;
  if (protobuf) {
    // Without a message `rejected_spans` goes unreported, in JSON too.
    if (message) {
      // partial_success (field 1) holding rejected_spans (field 1) and
      // error_message (field 2); a 0 and an empty message are not written.
      const std::size_t count = rejected_spans == 0 ? 0 : 1 + reply_varint_size(rejected_spans);
      // The length precedes the content, so it must equal the bytes appended below: 3 rejected
      // spans and a 5-byte message give 2 + 7 = 9, and a body of 11.
      const std::size_t inner =
          count + (message->empty() ? 0 : 1 + reply_varint_size(message->size()) + message->size());
      body.reserve(1 + reply_varint_size(inner) + inner);
      body.push_back(0x0a);
      append_reply_varint(body, inner);
      if (rejected_spans != 0) {
        body.push_back(0x08);
        append_reply_varint(body, rejected_spans);
      }
      if (!message->empty()) append_reply_bytes_field(body, 2, *message);
    }
  } else if (message) {
    body = "{\"partialSuccess\":{\"errorMessage\":";
    json::append_escaped(body, *message);
    // An int64 is a string in the protobuf JSON mapping.
    body += ",\"rejectedSpans\":\"" + std::to_string(rejected_spans) + "\"}}";
  } else {
    body = "{}";
  }
  return make_response(200, protobuf ? kProtobufContentType : kJsonContentType, std::move(body));
}

}  // namespace kf::server
