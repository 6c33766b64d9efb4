// Start-up settings of the service and the rules applied to them before
// anything is opened: the API token, the TLS assertion and the OTLP spool
// directory from the environment, the bind policy, the bind-address error
// and the banner lines.
//
// The bind policy keeps an unauthenticated or plaintext service off every
// interface but loopback: a non-loopback bind needs both a bearer token and
// the assertion that a trusted proxy terminates TLS in front of the server.
// Thread-safety: read_serve_settings reads the environment (call it while no
// thread changes it); the rest are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net_address.h"

namespace kf::server {

// The spool directory of the OTLP receiver when KESTRELFIN_OTLP_SPOOL_DIR is
// unset or empty, relative to the working directory.
inline constexpr std::string_view kDefaultOtlpSpoolDir = ".kestrelfin/otlp-spool";

struct ServeSettings {
  // KESTRELFIN_API_TOKEN when set, valid UTF-8 and not empty; used as is.
  std::optional<std::string> api_token;
  // KESTRELFIN_TLS_TERMINATED is exactly "true" in any ASCII case.
  bool tls_terminated = false;
  // KESTRELFIN_OTLP_SPOOL_DIR when set and not empty (any bytes), else the
  // default above.
  std::string spool_dir;
};

ServeSettings read_serve_settings();

// Allows a loopback `host` always and any other with a token and the TLS
// assertion; otherwise fails with "refusing non-loopback bind {host} without
// KESTRELFIN_API_TOKEN; ..." or "refusing plaintext non-loopback bind {host};
// ..." (`host` unchanged).
Status check_bind_policy(std::string_view host, bool token_set, bool tls_terminated);

// The socket address of `bind` and `port` ("{bind}:{port}" parsed with
// platform::parse_socket_address), or the bind-address error.
Result<platform::SocketAddress> parse_bind_address(std::string_view bind, std::uint16_t port);

// What the banner says of the start-up recovery of the OTLP spool.
struct BannerRecovery {
  // False for an in-memory store, which starts empty: the spool is not read.
  bool replayed = true;
  std::size_t stored = 0;      // receipts stored at start-up
  std::size_t unreadable = 0;  // receipts that could not be read
};

// The nine banner lines (without line feeds): the listening address, the
// authentication, the transport boundary, and the local URLs of the
// dashboards, metrics and OTLP receiver on `port` (saying that OTLP/gRPC is
// not served), the spool directory, and the recovery: "OTLP recovered:     N
// spool receipts stored at start-up", followed by ", U unreadable (see the
// lines above)" when some were; for an in-memory store, that the spool is
// not replayed.
std::vector<std::string> serve_banner(const platform::SocketAddress& address, std::string_view bind,
                                      std::uint16_t port, bool token_set,
                                      std::string_view spool_dir, const BannerRecovery& recovery);

}  // namespace kf::server
