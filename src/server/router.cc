#include "server/router.h"

#include <array>
#include <utility>
#include <variant>

#include "core/provenance/digest.h"
#include "core/text/case_map.h"
#include "platform/env.h"
#include "platform/web_url.h"
#include "server/audit_route.h"
#include "server/dashboard.h"
#include "server/export_routes.h"
#include "server/handlers.h"
#include "server/json_body.h"
#include "server/otlp/receiver.h"
#include "server/otlp/reply.h"
#include "server/request_parts.h"
#include "server/ws.h"

namespace kf::server {

using platform::WebUrl;

// The route a request's method and path select. Outside the anonymous
// namespace: coroutine frames hold it.
enum class MatchKind { none, wrong_method, found };

struct RouteMatch {
  MatchKind kind = MatchKind::none;
  const Route* route = nullptr;
  std::vector<std::string_view> captured;
  // The methods of the routes whose pattern matched, for a 405's Allow.
  std::vector<std::string_view> methods;
};

namespace {

constexpr std::string_view kTracesOnly =
    "this receiver takes OTLP traces only (POST /v1/traces); metrics and logs are not accepted";

// POST /v1/metrics and /v1/logs: an exporter of another signal learns at
// once that nothing here takes it.
boost::asio::awaitable<Response> otlp_other_signal_handler(RouteContext) {
  co_return otlp_error_response(404, kGrpcUnimplemented, kTracesOnly, false);
}

constexpr std::array kApiRoutes{
    Route{"GET", "/api", index_handler},
    Route{"POST", "/api/audit", audit_handler, refuse_json_head},
    Route{"POST", "/api/import", import_handler, refuse_json_head},
    Route{"GET", "/api/claude-sessions", claude_sessions_handler},
    Route{"GET", "/api/traces", traces_handler},
    Route{"GET", "/api/traces/:id", trace_handler},
    Route{"DELETE", "/api/traces/:id", delete_trace_handler},
    Route{"GET", "/api/dashboard", dashboard_stats_handler},
    Route{"GET", "/api/agents", agents_handler},
    Route{"GET", "/api/agents/:name", agent_handler},
    Route{"GET", "/api/compare", compare_handler},
    Route{"GET", "/api/metrics", metrics_handler},
    Route{"GET", "/api/kb", kb_list_handler},
    Route{"GET", "/api/kb/:id", kb_entry_handler},
    Route{"DELETE", "/api/kb/:id", delete_kb_entry_handler},
    Route{"POST", "/api/export/otel", export_otel_handler, refuse_json_head},
    Route{"POST", "/api/export/webhook", export_webhook_handler, refuse_json_head},
    Route{"GET", "/ws", ws_upgrade_handler},
    Route{"POST", "/v1/traces", otlp_traces_handler, refuse_otlp_head},
    Route{"POST", "/v1/metrics", otlp_other_signal_handler},
    Route{"POST", "/v1/logs", otlp_other_signal_handler},
};

constexpr std::array kPublicRoutes{
    Route{"GET", "/healthz", healthz_handler},
    Route{"GET", "/readyz", readyz_handler},
    Route{"GET", "/", dashboard_page_handler},
    Route{"GET", "/vendor/:file", dashboard_vendor_handler},
};

// The static dashboard files: "/app" and every path below it.
constexpr Route kDashboardFilesRoute{"GET", "/app", dashboard_files_handler};

bool is_dashboard_files_path(std::string_view path) {
  return path == "/app" || path.starts_with("/app/");
}

constexpr std::string_view kHostForbidden =
    "forbidden: Host is not a loopback name; set KESTRELFIN_API_TOKEN to serve other hosts";
constexpr std::string_view kUnauthorized =
    "unauthorized: this server requires `Authorization: Bearer <token>` (KESTRELFIN_API_TOKEN)";
constexpr std::string_view kTwoHosts = "Bad Request: more than one Host header field";
constexpr std::string_view kNoHost = "Bad Request: no Host header field";
constexpr std::string_view kOtlpUnauthorized =
    "unauthorized: this server requires `Authorization: Bearer <token>`";

// Exporters read refusals on the receiver's path only in the collector's
// form, in the encoding of their request.
bool is_otlp_request(const Request& request) { return request.path() == kOtlpTracesPath; }
bool otlp_reply_is_protobuf(const Request& request) {
  return classify_otlp_content_type(request.headers) == OtlpContentType::Protobuf;
}

// Whether `pattern` matches the raw `segments`; fills the captured ones,
// still encoded.
bool match_pattern(std::string_view pattern, const std::vector<std::string_view>& segments,
                   std::vector<std::string_view>& captured) {
  const auto parts = split_path(pattern);
  if (parts.size() != segments.size()) return false;
  captured.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with(':')) {
      if (segments[i].empty()) return false;
      captured.push_back(segments[i]);
    } else if (parts[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

RouteMatch find_route(std::span<const Route> table, std::string_view method,
                      const std::vector<std::string_view>& segments) {
  RouteMatch out;
  std::vector<std::string_view> captured;
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route& r : table) {
    if (!match_pattern(r.pattern, segments, captured)) continue;
    if (r.method == wanted) {
      out.kind = MatchKind::found;
      out.route = &r;
      out.captured = captured;
      return out;
    }
    out.kind = MatchKind::wrong_method;
    out.methods.push_back(r.method);
    if (r.method == "GET") out.methods.push_back("HEAD");
  }
  return out;
}

Response method_not_allowed(const RouteMatch& match) {
  Response r = empty_response(405);
  std::string allow;
  for (std::string_view m : match.methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  r.headers.emplace_back("allow", std::move(allow));
  return r;
}

bool is_loopback_authority(const WebUrl& read) {
  if (platform::is_loopback_web_host(read)) return true;
  constexpr std::string_view kLocalSuffix = ".localhost";
  return read.host_kind == WebUrl::HostKind::name && read.host.size() > kLocalSuffix.size() &&
         read.host.ends_with(kLocalSuffix);
}

// The host a request names (RFC 9112, 3.2.2): an absolute-form target's
// authority, whatever Host says; else the Host field. False when it is not
// loopback or cannot be read.
bool request_names_loopback(const Request& request) {
  const std::string_view target = request.target;
  if (!target.starts_with('/') && target != "*") {
    auto url = platform::parse_web_url(target);
    return url && is_loopback_authority(*url);
  }
  const auto host = request.header("host");
  return host && is_loopback_host_header(*host);
}

std::size_t host_field_count(const Request& request) {
  std::size_t n = 0;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 4 && text::ascii_lower_case(name) == "host") ++n;
  }
  return n;
}

// Whether a presented token is the API token. The digests are compared in
// constant time, so neither the position of a difference nor the token's
// length shows in the timing.
bool token_digest_matches(std::string_view presented_token, const std::string& token_digest) {
  const std::string presented = sha256_hex(presented_token);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size() && i < token_digest.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ token_digest[i]);
  }
  return diff == 0 && presented.size() == token_digest.size();
}

// The bearer check: the header must be printable, start with "Bearer " and
// carry the token.
bool bearer_token_matches(const Request& request, const std::string& token_digest) {
  const auto value = request.header("authorization");
  if (!value) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!value->starts_with(kScheme)) return false;
  return token_digest_matches(value->substr(kScheme.size()), token_digest);
}

// A browser's WebSocket cannot send the header: /ws also takes the token as
// the subprotocol "kestrelfin.bearer.<token>" (never in the URL, which logs
// keep), compared as the header's is.
bool ws_protocol_token_matches(const Request& request, const std::string& token_digest) {
  if (request.path() != "/ws") return false;
  const auto token = ws_bearer_protocol_token(request);
  return token && token_digest_matches(*token, token_digest);
}

Response unauthorized_reply(const Request& request) {
  if (is_otlp_request(request)) {
    return otlp_error_response(401, kGrpcUnauthenticated, kOtlpUnauthorized,
                               otlp_reply_is_protobuf(request));
  }
  Response r = json_error(401, kUnauthorized);
  r.headers.emplace_back("www-authenticate", "Bearer");
  return r;
}

}  // namespace

bool is_loopback_host_header(std::string_view host) {
  const auto read = platform::parse_web_host_port(host);
  return read && is_loopback_authority(*read);
}

namespace {

// The route tables, with whole paths: the REST API under "/api" and the OTLP
// receiver (behind the token), and the public routes.
std::span<const Route> api_routes() { return kApiRoutes; }

std::span<const Route> public_routes() { return kPublicRoutes; }

}  // namespace

Router::Router(AppState state, Options options)
    : state_(std::move(state)), cors_(std::move(options.cors)) {
  if (options.api_token) token_digest_ = sha256_hex(*options.api_token);
}

std::optional<Response> Router::guard(const Request& request) const {
  // RFC 9112, 3.2: a request with more than one Host field is refused, and
  // so is an HTTP/1.1 request with none (HTTP/1.0 has no Host to require).
  const std::size_t hosts = host_field_count(request);
  const bool no_host = hosts == 0 && request.http_version && *request.http_version >= 11;
  if (hosts > 1 || no_host) {
    const std::string_view why = no_host ? kNoHost : kTwoHosts;
    if (is_otlp_request(request)) {
      return otlp_error_response(400, kGrpcInvalidArgument, why, otlp_reply_is_protobuf(request));
    }
    return text_response(400, std::string(why));
  }
  if (!token_digest_ && !request_names_loopback(request)) {
    if (is_otlp_request(request)) {
      return otlp_error_response(403, kGrpcPermissionDenied, kHostForbidden,
                                 otlp_reply_is_protobuf(request));
    }
    return json_error(403, kHostForbidden);
  }
  return std::nullopt;
}

std::variant<RouteMatch, Response> Router::select(const Request& request) const {
  const auto segments = split_path(request.path());
  RouteMatch match = find_route(public_routes(), request.method, segments);
  if (match.kind == MatchKind::none && is_dashboard_files_path(request.path())) {
    const bool get_or_head = request.method == "GET" || request.method == "HEAD";
    match = RouteMatch{get_or_head ? MatchKind::found : MatchKind::wrong_method,
                       &kDashboardFilesRoute,
                       {},
                       {"GET", "HEAD"}};
  }
  if (match.kind == MatchKind::none) {
    if (token_digest_ && !bearer_token_matches(request, *token_digest_) &&
        !ws_protocol_token_matches(request, *token_digest_)) {
      return unauthorized_reply(request);
    }
    match = find_route(api_routes(), request.method, segments);
  }
  if (match.kind == MatchKind::wrong_method) return method_not_allowed(match);
  if (match.kind == MatchKind::none) return empty_response(404);
  return match;
}

std::optional<Response> Router::refusal_before_body(const Request& head) const {
  if (auto refused = guard(head)) return refused;
  if (head.method == "OPTIONS") return std::nullopt;
  auto selected = select(head);
  std::optional<Response> refused;
  if (auto* early = std::get_if<Response>(&selected)) {
    refused = std::move(*early);
  } else if (const Route* route = std::get<RouteMatch>(selected).route; route->refuse_head) {
    refused = route->refuse_head(head);
  }
  if (refused) add_cors_headers(cors_, head, *refused);
  return refused;
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
  if (auto refused = guard(request)) co_return std::move(*refused);
  if (request.method == "OPTIONS") co_return cors_preflight_response(cors_, request);
  const bool head = request.method == "HEAD";
  Request copy_for_cors;
  copy_for_cors.headers = request.headers;
  Response response = co_await dispatch(std::move(request));
  add_cors_headers(cors_, copy_for_cors, response);
  if (head) {
    // The length GET would send, without the body (RFC 9110 §9.3.2).
    if (!response.header("Content-Length")) {
      response.set_header("Content-Length", std::to_string(response.body_view().size()));
    }
    response.body.clear();
    response.shared_body.reset();
  }
  co_return response;
}

boost::asio::awaitable<Response> Router::dispatch(Request request) const {
  auto selected = select(request);
  if (auto* refused = std::get_if<Response>(&selected)) co_return std::move(*refused);
  RouteMatch& match = std::get<RouteMatch>(selected);

  RouteContext ctx{state_, Request{}, {}, &cors_};
  for (std::string_view raw : match.captured) {
    auto decoded = percent_decode_segment(raw);
    if (!decoded) {
      co_return text_response(400, "Invalid URL: a path segment is not valid UTF-8");
    }
    ctx.params.push_back(std::move(*decoded));
  }
  ctx.request = std::move(request);
  co_return co_await match.route->handler(std::move(ctx));
}

BuiltRouter build_router(AppState state, std::optional<std::string> api_token) {
  CorsSetup cors = cors_rule_from(platform::get_env("KESTRELFIN_CORS_ORIGINS"));
  Router::Options options{std::move(api_token), std::move(cors.rule)};
  return BuiltRouter{Router(std::move(state), std::move(options)), std::move(cors.warnings)};
}

}  // namespace kf::server
