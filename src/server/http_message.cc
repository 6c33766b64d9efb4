/*
 * Splits a raw request target into path and query, looks up and sets headers, and builds the
 * replies. path and query both start from origin_form, so they agree on where the target begins.
 * Replies with a content type are made by make_response. The views handed out point into the
 * request or header list they came from, which must outlive them.
 */
#include "server/http_message.h"

#include "core/json/json_writer.h"
#include "core/text/case_map.h"

namespace kf::server {
namespace {

// The target without an absolute form's scheme and authority.
std::string_view origin_form(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  // An absolute target may lack a path: an authority followed by ?a=1 leaves just ?a=1, from which
  // path gives "/" and query a=1.
  const auto path = target.find_first_of("/?", scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

}  // namespace

std::string_view trim_http_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = origin_form(target);
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  const std::string_view t = origin_form(target);
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (text::ascii_iequals(key, name)) {
      // The first match keeps its place and its spelling; only the value changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response make_response(unsigned status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response json_ok(std::string body) { return make_response(200, kJsonContentType, std::move(body)); }

Response json_ok(std::shared_ptr<const std::string> body) {
  Response r = make_response(200, kJsonContentType, {});
  r.shared_body = std::move(body);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response json_error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  // No quotes are written here, so append_escaped has to supply them along with the escapes.
  json::append_escaped(body, message);
  body += '}';
  return make_response(status, kJsonContentType, std::move(body));
}

Response text_response(unsigned status, std::string body) {
  return make_response(status, kPlainTextContentType, std::move(body));
}

}  // namespace kf::server
