// The aggregate routes of the REST API: per-agent statistics, the
// dashboard, the comparison of two stored traces and the Prometheus text.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/format.h"
#include "server/api_error.h"
#include "server/handlers.h"
#include "server/request_parts.h"
#include "store/agent_stats.h"
#include "store/store_awaitable.h"

namespace kf::server {

// The two keys of the compare query. Outside the anonymous namespace:
// coroutine frames hold it.
struct CompareQuery {
  std::string a;
  std::string b;
};

namespace {

// Picks `a` and `b` out of the query and ignores other keys. An empty value counts as present, and
// when both keys are missing the error names `a`.
Result<CompareQuery> read_compare_query(std::string_view query) {
  std::optional<std::string> a;
  std::optional<std::string> b;
  for (auto& [key, value] : parse_form_query(query)) {
    // Points at the local that the key fills, so both keys share the duplicate check: `a=1&a=2`
    // fails on the second pair instead of letting the last value win.
    std::optional<std::string>* slot = key == "a" ? &a : key == "b" ? &b : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return fail("duplicate field `" + key + "`");
    *slot = std::move(value);
  }
  if (!a) return fail("missing field `a`");
  if (!b) return fail("missing field `b`");
  return CompareQuery{std::move(*a), std::move(*b)};
}

// A trace without a report counts with TAS 0 and no tokens saved.
double tas_or_zero(const TraceSummary& s) { return s.tas_score.value_or(0.0); }
std::int64_t saved_or_zero(const TraceSummary& s) { return s.tokens_saved.value_or(0); }

std::string compare_verdict(double tas_diff) {
  if (tas_diff > 5.0) return "B improved by " + text::format_fixed(tas_diff, 1) + " TAS points";
  if (tas_diff < -5.0) {
    return "B regressed by " + text::format_fixed(std::fabs(tas_diff), 1) + " TAS points";
  }
  return "No significant change (" + text::format_fixed_signed(tas_diff, 1) + " TAS points)";
}

// Values arrive already formatted as text, so one lambda serves both integer and floating-point
// metrics.
std::string metrics_text(const DashboardStats& d) {
  std::string out;
  const auto metric = [&out](std::string_view name, std::string_view help, std::string_view type,
                             const std::string& value) {
    // The name is argument 0 and is repeated on the HELP, TYPE and sample lines, which keeps the
    // three in agreement.
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help,
                   type, value);
  };
  metric("kestrelfin_traces_total", "Total number of traces stored", "gauge",
         text::format_plain(d.total_traces));
  metric("kestrelfin_agents_total", "Number of distinct agents seen", "gauge",
         text::format_plain(d.total_agents));
  metric("kestrelfin_avg_tas_score", "Average TAS score across all traces", "gauge",
         text::format_plain(d.avg_tas));
  metric("kestrelfin_tokens_saved_total", "Cumulative tokens saved across all traces", "counter",
         text::format_plain(d.total_tokens_saved));
  metric("kestrelfin_cost_saved_usd_total", "Cumulative USD saved (rough estimate at $3/M tokens)",
         "counter", text::format_plain(d.total_cost_saved_usd));
  return out;
}

}  // namespace

HandlerResult dashboard_stats_handler(RouteContext ctx) {
  // Written by the store as it reads the summary rows.
  auto body = co_await async_wait(ctx.state.store.dashboard_json());
  if (!body) co_return ApiError::from_store_read(body.error()).into_response();
  co_return json_ok(std::move(*body));
}

HandlerResult agents_handler(RouteContext ctx) {
  auto agents = co_await async_wait(ctx.state.store.list_agents());
  if (!agents) co_return ApiError::from_store_read(agents.error()).into_response();
  std::string body;
  json::Codec<std::vector<AgentStats>>::write(json::Out{body}, *agents);
  co_return json_ok(std::move(body));
}

HandlerResult agent_handler(RouteContext ctx) {
  // The reference stays valid across the suspension below because `ctx` is a by-value parameter
  // and lives in the coroutine frame.
  const std::string& name = ctx.params.at(0);
  auto rows = co_await async_wait(ctx.state.store.list_traces());
  if (!rows) co_return ApiError::from_store_read(rows.error()).into_response();
  // The statistics are computed from the listed trace rows on each request; an empty result
  // becomes the 404.
  auto stats = aggregate_agent_stats(name, *rows);
  if (!stats) co_return ApiError{"Agent '" + name + "' not found", 404}.into_response();
  std::string body;
  stats->write_json(body);
  co_return json_ok(std::move(body));
}

HandlerResult compare_handler(RouteContext ctx) {
  auto query = read_compare_query(ctx.request.query());
  if (!query) {
    // A bad query is answered in plain text, unlike the JSON errors of the store reads below.
    co_return text_response(400, "Failed to deserialize query string: " + query.error().message());
  }
  std::optional<TraceSummary> sides[2];
  const std::string* keys[2] = {&query->a, &query->b};
  // The sides are read one after the other, so if both traces are missing the 404 names the one
  // given as `a`.
  for (int i = 0; i < 2; ++i) {
    auto row = co_await async_wait(ctx.state.store.get_trace(*keys[i]));
    // Two layers are checked: the outer result tells whether the read worked, the inner optional
    // whether the trace exists.
    if (!row) co_return ApiError::from_store_read(row.error()).into_response();
    if (!*row) co_return ApiError{"Trace '" + *keys[i] + "' not found", 404}.into_response();
    sides[i] = TraceSummary::from_stored(std::move(**row));
  }
  const TraceSummary& a = *sides[0];
  const TraceSummary& b = *sides[1];
  // Rounded once, before use, so that the number in the reply and the verdict rest on the same
  // value. The sign is B minus A: 70.0 against 76.5 gives 6.5.
  const double tas_diff = text::round_half_away(tas_or_zero(b) - tas_or_zero(a), 1);

  std::string body;
  json::ObjectWriter w(json::Out{body});
  a.write_json(w.key("a").buf);
  b.write_json(w.key("b").buf);
  json::append_f64(w.key("tas_diff").buf, tas_diff);
  // Also B minus A: with 1200 tokens saved in A and no report for B, this is -1200.
  json::append_i64(w.key("tokens_saved_diff").buf, saved_or_zero(b) - saved_or_zero(a));
  json::append_escaped(w.key("verdict").buf, compare_verdict(tas_diff));
  // The object must be closed before `body` is moved into the reply, since the writer appends to
  // that string.
  w.end();
  co_return json_ok(std::move(body));
}

HandlerResult metrics_handler(RouteContext ctx) {
  auto stats = co_await async_wait(ctx.state.store.dashboard_stats());
  if (!stats) {
    // The leading `#` makes the message a comment line in the Prometheus text format. Any failure
    // here is a 500, a busy store included.
    co_return make_response(500, "text/plain",
                            "# error fetching metrics: " + stats.error().message() + "\n");
  }
  // This content type identifies the Prometheus text exposition format to the scraper.
  co_return make_response(200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(*stats));
}

}  // namespace kf::server
