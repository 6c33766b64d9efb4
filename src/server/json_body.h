// The JSON body reader of the POST routes: a body is read as one record only
// when the request declares a JSON content type (application/json, or any
// application/...+json, parameters allowed) and fits the body limit, and its
// text is well-formed JSON. Each refusal is a plain-text reply, not the
// {"error": ...} shape of the handlers:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: {reader's message}"
//   422 "Failed to deserialize the JSON body into the target type: {message}"
// A record is read from an object (unknown keys skipped, a repeated key
// refused) or from an array of its values in field order (json_record.h).
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "server/http_message.h"

namespace kf::server {

// The refusal of a request from its header alone: the 415 above; none when
// it declares a JSON content type.
std::optional<Response> refuse_json_head(const Request& head);

// The refusal of `request`'s body before it is read as a record: 415, 413 or
// 400 as above; none when the body is JSON text within the limit.
std::optional<Response> refuse_json_body(const Request& request);

// The reply for a record reader's error: 422 with its message, or 400 when
// the text nests deeper than the reader goes (ErrorKind::LimitExceeded: a
// limit of the text, not of its shape).
Response json_body_read_error(const Error& error);

// The body of `request` read as the record R, or the plain-text refusal.
template <class R>
std::expected<R, Response> read_json_body(const Request& request) {
  if (auto refused = refuse_json_body(request)) return std::unexpected(std::move(*refused));
  json::Reader reader(request.body);
  R value{};
  if (auto s = json::Codec<R>::read(reader, value); !s) {
    return std::unexpected(json_body_read_error(s.error()));
  }
  return value;
}

}  // namespace kf::server
