// The route handlers of the service: the probes and the read side of the
// REST API (lists, single rows, deletes, aggregates, comparison, metrics).
// Each answers one request from the store of its AppState; every store
// failure becomes an ApiError reply (500 and the outermost message).
// Thread-safety: handlers share only the AppState handles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/route.h"

namespace kf::server {

using HandlerResult = boost::asio::awaitable<Response>;

// GET /healthz: {"service":"kestrelfin","status":"ok","version":...}.
HandlerResult healthz_handler(RouteContext ctx);
// GET /readyz: {"status":"ready"}, or 503 when the store cannot be read.
HandlerResult readyz_handler(RouteContext ctx);

// GET /api: the service name, version and endpoint list.
HandlerResult index_handler(RouteContext ctx);
// GET /api/claude-sessions: .kestrelfin/claude-code/index.json under the
// working directory, rewritten compact, or [].
HandlerResult claude_sessions_handler(RouteContext ctx);
// GET /api/traces, GET and DELETE /api/traces/:id.
HandlerResult traces_handler(RouteContext ctx);
HandlerResult trace_handler(RouteContext ctx);
HandlerResult delete_trace_handler(RouteContext ctx);
// GET /api/kb, GET and DELETE /api/kb/:id. GET /api/kb with "limit" (1 to
// 1000) and perhaps "offset" (0 unless given) answers only those entries of
// the store's order and their number in the header X-Total-Count; a value
// that is not a whole number in range answers 400.
HandlerResult kb_list_handler(RouteContext ctx);
HandlerResult kb_entry_handler(RouteContext ctx);
HandlerResult delete_kb_entry_handler(RouteContext ctx);

// GET /api/dashboard, /api/agents and /api/agents/:name.
HandlerResult dashboard_stats_handler(RouteContext ctx);
HandlerResult agents_handler(RouteContext ctx);
HandlerResult agent_handler(RouteContext ctx);

// GET /api/compare?a=..&b=..: two stored traces side by side.
HandlerResult compare_handler(RouteContext ctx);
// GET /api/metrics: the Prometheus text of the dashboard totals.
HandlerResult metrics_handler(RouteContext ctx);

}  // namespace kf::server
