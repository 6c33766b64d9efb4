// The read side of the REST API over stored traces and knowledge-base
// entries, the API index and the Claude Code session index.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "platform/files.h"
#include "server/api_error.h"
#include "server/handlers.h"
#include "server/request_parts.h"
#include "store/store_awaitable.h"

namespace kf::server {
namespace {

constexpr std::array<std::string_view, 10> kIndexEndpoints = {
    "POST /api/audit",     "POST /api/import",     "GET  /api/claude-sessions",
    "GET  /api/traces",    "GET  /api/traces/:id", "DELETE /api/traces/:id",
    "GET  /api/dashboard", "GET  /api/agents",     "GET  /api/agents/:name",
    "POST /v1/traces",
};

constexpr std::string_view kClaudeSessionIndex = ".kestrelfin/claude-code/index.json";

// The most entries one bounded knowledge-base listing answers.
constexpr std::uint64_t kKbPageLimit = 1000;

// A query value of decimal digits alone, at most `max`; none otherwise.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// The slice that "offset" and "limit" ask for: none when neither is given
// (the whole listing), an error message when one is not a whole number in
// range.
Result<std::optional<KbSlice>> kb_slice_of(std::string_view query) {
  std::optional<std::string> offset;
  std::optional<std::string> limit;
  for (auto& [key, value] : parse_form_query(query)) {
    if (key == "offset") offset = std::move(value);
    if (key == "limit") limit = std::move(value);
  }
  if (!offset && !limit) return std::optional<KbSlice>();
  KbSlice slice;
  if (offset) {
    const auto n = whole_number(*offset, std::numeric_limits<std::int64_t>::max());
    if (!n) return fail(Error("offset must be a whole number"));
    slice.offset = *n;
  }
  const auto n = limit ? whole_number(*limit, kKbPageLimit) : std::nullopt;
  if (!n || *n == 0) {
    return fail(Error("limit must be a whole number from 1 to " + std::to_string(kKbPageLimit)));
  }
  slice.limit = *n;
  return std::optional<KbSlice>(slice);
}

// The session index as compact JSON, or none when it cannot be read as one
// JSON value.
std::optional<std::string> read_session_index() {
  auto text = platform::read_file(std::string(kClaudeSessionIndex));
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  json::Reader reader(*text);
  auto value = reader.read_any();
  if (!value || !reader.end_of_text()) return std::nullopt;
  return json::to_compact_text(*value);
}

// The record a store read by id found, as JSON (or the JSON the store
// wrote of it); a 404 naming `what` and the id when there is none.
template <class R>
Response found_record_reply(Result<std::optional<R>> found, std::string_view what,
                            const std::string& id) {
  if (!found) return ApiError::from_store_read(found.error()).into_response();
  if (!*found) return ApiError{std::string(what) + " '" + id + "' not found", 404}.into_response();
  if constexpr (std::is_same_v<R, std::string>) {
    return json_ok(std::move(**found));
  } else {
    std::string body;
    (*found)->write_json(body);
    return json_ok(std::move(body));
  }
}

// 204 for a delete that ran (whether or not the id was there).
Response deleted_reply(const Status& done) {
  if (!done) return ApiError::from_error(done.error()).into_response();
  return empty_response(204);
}

}  // namespace

HandlerResult index_handler(RouteContext) {
  std::string body;
  json::ObjectWriter w(json::Out{body});
  json::write_array(w.key("endpoints"), kIndexEndpoints,
                    [](json::Out o, std::string_view e) { json::append_escaped(o.buf, e); });
  json::append_escaped(w.key("service").buf, "KestrelFin API");
  json::append_escaped(w.key("version").buf, kToolVersion);
  w.end();
  co_return json_ok(std::move(body));
}

HandlerResult claude_sessions_handler(RouteContext) {
  co_return json_ok(read_session_index().value_or("[]"));
}

HandlerResult traces_handler(RouteContext ctx) {
  // The store writes the reply as it reads the summary rows: no list of rows
  // and no second copy of the text.
  auto body = co_await async_wait(ctx.state.store.list_traces_json());
  if (!body) co_return ApiError::from_store_read(body.error()).into_response();
  co_return json_ok(std::move(*body));
}

HandlerResult trace_handler(RouteContext ctx) {
  const std::string& id = ctx.params.at(0);
  co_return found_record_reply(co_await async_wait(ctx.state.store.get_trace_json(id)), "Trace",
                               id);
}

HandlerResult delete_trace_handler(RouteContext ctx) {
  co_return deleted_reply(co_await async_wait(ctx.state.store.delete_trace(ctx.params.at(0))));
}

HandlerResult kb_list_handler(RouteContext ctx) {
  auto slice = kb_slice_of(ctx.request.query());
  if (!slice) co_return json_error(400, slice.error().message());
  if (*slice) {
    // A bounded read: the entries asked for, and in a header how many there
    // are, for a client that pages through them.
    auto page = co_await async_wait(ctx.state.store.list_kb_page_json(**slice));
    if (!page) co_return ApiError::from_store_read(page.error()).into_response();
    Response r = json_ok(std::move(page->json));
    r.headers.emplace_back("x-total-count", std::to_string(page->total));
    co_return r;
  }
  // Written on the store's reading connection from the stored texts, as the
  // trace listing is.
  auto body = co_await async_wait(ctx.state.store.list_kb_entries_json());
  if (!body) co_return ApiError::from_store_read(body.error()).into_response();
  co_return json_ok(std::move(*body));
}

HandlerResult kb_entry_handler(RouteContext ctx) {
  const std::string& id = ctx.params.at(0);
  co_return found_record_reply(co_await async_wait(ctx.state.store.get_kb_entry(id)), "KB entry",
                               id);
}

HandlerResult delete_kb_entry_handler(RouteContext ctx) {
  co_return deleted_reply(co_await async_wait(ctx.state.store.delete_kb_entry(ctx.params.at(0))));
}

}  // namespace kf::server
