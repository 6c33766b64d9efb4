/*
 * Decides whether a request may be read as JSON and words the plain-text reply when it may not.
 * The checks run from the header to the size to the text, and the first failure is the answer.
 * read_json_body calls refuse_json_body first and parses the same body again only after it passes,
 * sending a record error to json_body_read_error.
 */
#include "server/json_body.h"

#include "core/text/case_map.h"
#include "core/text/unicode.h"
#include "server/body_limit.h"

namespace kf::server {

namespace {

// Whether a Content-Type value names JSON: the media type application/json
// or application/{anything}+json, ASCII case ignored, parameters allowed.
bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos, so the whole value is kept; "Application/JSON; charset=utf-8"
  // becomes "application/json".
  const std::string mime =
      text::ascii_lower_case(trim_http_blanks(content_type.substr(0, content_type.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (!mime.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(mime).substr(kApplication.size());
  // The size test demands a name before the suffix: "a+json" (6) passes, a bare "+json" (5) does
  // not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

std::optional<Response> refuse_json_head(const Request& head) {
  const auto type = head.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

std::optional<Response> refuse_json_body(const Request& request) {
  if (auto refused = refuse_json_head(request)) return refused;
  // A body of exactly the limit passes; testing size here keeps the scans below bounded.
  if (request.body.size() > kRequestBodyLimitBytes) {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  // Well-formedness first, so that broken text (400) and a value of the wrong
  // shape (422) are told apart. JSON text is UTF-8 (RFC 8259, 8.1).
  if (!text::is_valid_utf8(request.body)) {
    // `at` moves only after a scalar decodes, so it ends on the first bad sequence: "ab" followed
    // by byte FF reports byte 2.
    std::size_t at = 0;
    char32_t ignored = 0;
    for (std::size_t next = 0;
         next < request.body.size() && text::next_scalar(request.body, next, ignored);) {
      at = next;
    }
    return text_response(400, "Failed to parse the request body as JSON: invalid UTF-8 at byte " +
                                  std::to_string(at));
  }
  json::Reader reader(request.body);
  Status syntax = reader.skip_value();
  // skip_value stops after one value; this refuses text left behind it, as in "{} x".
  if (syntax) syntax = reader.end_of_text();
  if (!syntax) {
    return text_response(400,
                         "Failed to parse the request body as JSON: " + syntax.error().message());
  }
  return std::nullopt;
}

Response json_body_read_error(const Error& error) {
  if (error.kind() == ErrorKind::LimitExceeded) {
    return text_response(400, "Failed to parse the request body as JSON: " + error.message());
  }
  return text_response(
      422, "Failed to deserialize the JSON body into the target type: " + error.message());
}

}  // namespace kf::server
