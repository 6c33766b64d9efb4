// The one error of the REST handlers: a message shown to the client as is
// and the HTTP status of the reply, answered as {"error": message}; and the
// reply of a handler's result, the record or that error.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/json/json_record.h"
#include "platform/error.h"
#include "server/http_message.h"

namespace kf::server {

struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  // Status 500 with the failure's outermost message alone, so that what lies
  // beneath it (database text, file paths) never reaches the client.
  static ApiError from_error(const Error& error) { return ApiError{error.message(), 500}; }

  // The same for a failed store read, except that a read that waited for
  // another connection's lock past the busy timeout is 503: the store is
  // busy, not broken, and the client may try again.
  static ApiError from_store_read(const Error& error) {
    if (error.kind() == ErrorKind::Busy) {
      return ApiError{"store busy: " + error.message() +
                          " waited past the busy timeout for another connection's lock; "
                          "try again",
                      503};
    }
    return from_error(error);
  }

  // The status, application/json and {"error": message}.
  Response into_response() const { return json_error(status, message); }
};

// The reply of a REST handler's result: 200 with the record as JSON, else
// the error's reply.
template <class R>
Response record_or_error_reply(const std::expected<R, ApiError>& result) {
  if (!result) return result.error().into_response();
  std::string body;
  json::Codec<R>::write(json::Out{body}, *result);
  return json_ok(std::move(body));
}

}  // namespace kf::server
