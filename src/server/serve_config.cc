/*
 * Turns environment variables into start-up settings, decides whether a bind address is
 * acceptable, parses it, and composes the banner text. The functions share no state: the caller
 * carries the token and TLS flags from the settings into the policy check and the banner. The
 * policy check has to pass before the banner is built, because the banner takes its result for
 * granted. Failures come back as values with a message ready to show.
 */
#include "server/serve_config.h"

#include <fmt/format.h>

#include "core/text/case_map.h"
#include "core/text/unicode.h"
#include "platform/env.h"

namespace kf::server {
ServeSettings read_serve_settings() {
  ServeSettings s;
  // An empty or non-UTF-8 token leaves api_token without a value, exactly as if the variable were
  // unset, so callers see one "no token" case.
  if (auto token = platform::get_env("KESTRELFIN_API_TOKEN");
      token && !token->empty() && text::is_valid_utf8(*token)) {
    s.api_token = std::move(*token);
  }
  // The value is not trimmed: "TRUE" sets the flag, while "1", "yes" or "true " leave it false.
  if (auto tls = platform::get_env("KESTRELFIN_TLS_TERMINATED"))
    s.tls_terminated = text::ascii_lower_case(*tls) == "true";
  auto spool = platform::get_env("KESTRELFIN_OTLP_SPOOL_DIR");
  s.spool_dir = spool && !spool->empty() ? std::move(*spool) : std::string(kDefaultOtlpSpoolDir);
  return s;
}

Status check_bind_policy(std::string_view host, bool token_set, bool tls_terminated) {
  if (platform::is_loopback_host(host)) return {};
  // The token is tested before TLS, so a host lacking both gets this message, which therefore
  // names both requirements.
  if (!token_set) {
    return fail(fmt::format(
        "refusing non-loopback bind {} without KESTRELFIN_API_TOKEN; use loopback or configure "
        "both bearer auth and a TLS reverse proxy",
        host));
  }
  if (!tls_terminated) {
    return fail(fmt::format(
        "refusing plaintext non-loopback bind {}; terminate TLS at a trusted reverse proxy and "
        "set KESTRELFIN_TLS_TERMINATED=true only when that boundary is active",
        host));
  }
  return {};
}

namespace {

// "invalid bind address '{bind}:{port}': {the parser's message}".
Error make_bind_address_error(std::string_view bind, std::uint16_t port, const Error& parse_error) {
  return Error(fmt::format("invalid bind address '{}:{}': {}", bind, port, parse_error.message()));
}

}  // namespace

Result<platform::SocketAddress> parse_bind_address(std::string_view bind, std::uint16_t port) {
  auto parsed = platform::parse_socket_address(fmt::format("{}:{}", bind, port));
  if (!parsed) return fail(make_bind_address_error(bind, port, parsed.error()));
  return parsed;
}

std::vector<std::string> serve_banner(const platform::SocketAddress& address, std::string_view bind,
                                      std::uint16_t port, bool token_set,
                                      std::string_view spool_dir, const BannerRecovery& recovery) {
  const std::string local = fmt::format("http://localhost:{}", port);
  // The counts matter only when the spool was replayed. With stored 1 and unreadable 2 the line
  // ends "1 spool receipt stored at start-up, 2 unreadable (see the lines above)", so the caller
  // must print the details of unreadable receipts before the banner.
  std::string recovered =
      !recovery.replayed ? std::string("none: the spool is not replayed into an in-memory store")
                         : fmt::format("{} spool {} stored at start-up", recovery.stored,
                                       recovery.stored == 1 ? "receipt" : "receipts");
  if (recovery.replayed && recovery.unreadable != 0) {
    recovered += fmt::format(", {} unreadable (see the lines above)", recovery.unreadable);
  }
  // Labels are padded to 20 characters to line the values up. The transport line looks only at
  // `bind`: for a non-loopback host it states the TLS assertion without testing it, which holds
  // only after check_bind_policy has accepted that host.
  return {
      "KestrelFin server listening on http://" + address.text(),
      std::string("API auth:           ") + (token_set
                                                 ? "Bearer token required (KESTRELFIN_API_TOKEN)"
                                                 : "none (set KESTRELFIN_API_TOKEN to enable)"),
      std::string("Transport boundary: ") +
          (platform::is_loopback_host(bind)
               ? "loopback-only"
               : "TLS terminated by trusted reverse proxy (asserted by "
                 "KESTRELFIN_TLS_TERMINATED=true)"),
      "Dashboard (Alpine): " + local + "/",
      "Dashboard (React):  " + local + "/app  (serves dashboard/dist when present)",
      "Metrics:            " + local + "/api/metrics",
      "OTLP/HTTP JSON+PB:  " + local + "/v1/traces  (traces only; OTLP/gRPC is not served)",
      "OTLP spool:         " + std::string(spool_dir),
      "OTLP recovered:     " + recovered,
  };
}

}  // namespace kf::server
