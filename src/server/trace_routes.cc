// The read side of the REST API over stored traces and knowledge-base
// entries, the API index and the Claude Code session index.
#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "platform/files.h"
#include "server/api_error.h"
#include "server/handlers.h"
#include "store/store_awaitable.h"

namespace kf::server {
namespace {

constexpr std::array<std::string_view, 10> kIndexEndpoints = {
    "POST /api/audit",     "POST /api/import",      "GET  /api/claude-sessions",
    "GET  /api/traces",    "GET  /api/traces/:id",  "DELETE /api/traces/:id",
    "GET  /api/dashboard", "GET  /api/agents",      "GET  /api/agents/:name",
    "POST /v1/traces",
};

constexpr std::string_view kClaudeSessionIndex = ".kestrelfin/claude-code/index.json";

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
  auto row = co_await async_wait(ctx.state.store.get_trace(id));
  if (!row) co_return ApiError::from_store_read(row.error()).into_response();
  if (!*row) co_return ApiError{"Trace '" + id + "' not found", 404}.into_response();
  std::string body;
  (*row)->write_json(body);
  co_return json_ok(std::move(body));
}

HandlerResult delete_trace_handler(RouteContext ctx) {
  auto done = co_await async_wait(ctx.state.store.delete_trace(ctx.params.at(0)));
  if (!done) co_return ApiError::from_error(done.error()).into_response();
  co_return empty_response(204);
}

HandlerResult kb_list_handler(RouteContext ctx) {
  // Written on the store's reading connection from the stored texts, as the
  // trace listing is.
  auto body = co_await async_wait(ctx.state.store.list_kb_entries_json());
  if (!body) co_return ApiError::from_store_read(body.error()).into_response();
  co_return json_ok(std::move(*body));
}

HandlerResult kb_entry_handler(RouteContext ctx) {
  const std::string& id = ctx.params.at(0);
  auto entry = co_await async_wait(ctx.state.store.get_kb_entry(id));
  if (!entry) co_return ApiError::from_store_read(entry.error()).into_response();
  if (!*entry) co_return ApiError{"KB entry '" + id + "' not found", 404}.into_response();
  std::string body;
  (*entry)->write_json(body);
  co_return json_ok(std::move(body));
}

HandlerResult delete_kb_entry_handler(RouteContext ctx) {
  auto done = co_await async_wait(ctx.state.store.delete_kb_entry(ctx.params.at(0)));
  if (!done) co_return ApiError::from_error(done.error()).into_response();
  co_return empty_response(204);
}

}  // namespace kf::server
