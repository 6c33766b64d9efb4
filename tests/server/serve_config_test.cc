// Start-up rules without a socket: loopback hosts, the socket-address
// parser, the bind policy, the settings read from the environment, the
// banner, and the event channel with its skip-ahead.
#include "server/serve_config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/net_address.h"
#include "server/server_event.h"
#include "support/scoped_env.h"

namespace kf::server {
namespace {

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},   {"LocalHost", true},    {" localhost\t", true},
      {"127.0.0.1", true},   {"127.10.20.30", true}, {"[::1]", true},
      {"::1", true},         {"[[::1]]", true},      {" [::1] ", true},
      {"0.0.0.0", false},    {"128.0.0.1", false},   {"::ffff:127.0.0.1", false},
      {"localhost.", false}, {"example.com", false}, {"", false},
      {"127.1", false},      {"[::2]", false},       {"localhostx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_loopback_host(c.host), c.loopback) << "'" << c.host << "'";
  }
}

TEST(SocketAddress, ParsesLiteralsOnly) {
  struct Case {
    const char* text;
    const char* standard;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
      {"localhost:8080", nullptr},
      {"::1:8080", nullptr},
      {" 127.0.0.1:8080", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"[::1]8080", nullptr},
      {"1.2.3.4:5:8080", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_socket_address(c.text);
    if (c.standard) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text(), c.standard);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), "invalid socket address");
    }
  }
  EXPECT_EQ(parse_bind_address("localhost", 8080).error().message(),
            "invalid bind address 'localhost:8080': invalid socket address");
}

TEST(BindPolicy, DecisionTable) {
  const std::string no_token =
      "refusing non-loopback bind 0.0.0.0 without KESTRELFIN_API_TOKEN; use loopback or "
      "configure both bearer auth and a TLS reverse proxy";
  const std::string plaintext =
      "refusing plaintext non-loopback bind 0.0.0.0; terminate TLS at a trusted reverse proxy "
      "and set KESTRELFIN_TLS_TERMINATED=true only when that boundary is active";
  EXPECT_TRUE(check_bind_policy("127.0.0.1", false, false));
  EXPECT_TRUE(check_bind_policy("localhost", false, false));
  EXPECT_EQ(check_bind_policy("0.0.0.0", false, true).error().message(), no_token);
  EXPECT_EQ(check_bind_policy("0.0.0.0", true, false).error().message(), plaintext);
  EXPECT_TRUE(check_bind_policy("0.0.0.0", true, true));
}

TEST(ServeSettings, FromTheEnvironment) {
  test::ScopedEnv env(
      {"KESTRELFIN_API_TOKEN", "KESTRELFIN_TLS_TERMINATED", "KESTRELFIN_OTLP_SPOOL_DIR"});
  ServeSettings none = read_serve_settings();
  EXPECT_FALSE(none.api_token);
  EXPECT_FALSE(none.tls_terminated);
  EXPECT_EQ(none.spool_dir, ".kestrelfin/otlp-spool");

  env.set("KESTRELFIN_API_TOKEN", "");
  env.set("KESTRELFIN_OTLP_SPOOL_DIR", "");
  EXPECT_FALSE(read_serve_settings().api_token);
  EXPECT_EQ(read_serve_settings().spool_dir, ".kestrelfin/otlp-spool");
  env.set("KESTRELFIN_API_TOKEN", " tok ");
  env.set("KESTRELFIN_OTLP_SPOOL_DIR", "spool/\xFF");
  EXPECT_EQ(read_serve_settings().api_token, " tok ");
  EXPECT_EQ(read_serve_settings().spool_dir, "spool/\xFF");
  env.set("KESTRELFIN_API_TOKEN", "t\xFF");
  EXPECT_FALSE(read_serve_settings().api_token);

  const std::pair<const char*, bool> tls[] = {{"true", true},  {"TRUE", true}, {"tRuE", true},
                                              {"1", false},    {"yes", false}, {" true", false},
                                              {"true ", false}};
  for (const auto& [value, expected] : tls) {
    env.set("KESTRELFIN_TLS_TERMINATED", value);
    EXPECT_EQ(read_serve_settings().tls_terminated, expected) << value;
  }
}

TEST(Banner, NineLines) {
  const auto v6 = *platform::parse_socket_address("[::1]:0");
  const struct {
    BannerRecovery recovery;
    const char* line;
  } recovered[] = {
      {{true, 1, 0}, "OTLP recovered:     1 spool receipt stored at start-up"},
      {{true, 6, 5},
       "OTLP recovered:     6 spool receipts stored at start-up, 5 unreadable (see the lines "
       "above)"},
      {{true, 0, 1},
       "OTLP recovered:     0 spool receipts stored at start-up, 1 unreadable (see the lines "
       "above)"},
      {{false, 0, 0},
       "OTLP recovered:     none: the spool is not replayed into an in-memory store"},
  };
  for (const auto& c : recovered) {
    EXPECT_EQ(serve_banner(v6, "[::1]", 0, true, "/var/spool", c.recovery).back(), c.line);
  }
  EXPECT_EQ(serve_banner(v6, "[::1]", 0, true, "/var/spool", BannerRecovery{}),
            (std::vector<std::string>{
                "KestrelFin server listening on http://[::1]:0",
                "API auth:           Bearer token required (KESTRELFIN_API_TOKEN)",
                "Transport boundary: loopback-only",
                "Dashboard (Alpine): http://localhost:0/",
                "Dashboard (React):  http://localhost:0/app  (serves dashboard/dist when present)",
                "Metrics:            http://localhost:0/api/metrics",
                "OTLP/HTTP JSON+PB:  http://localhost:0/v1/traces  (traces only; OTLP/gRPC is not "
                "served)",
                "OTLP spool:         /var/spool",
                "OTLP recovered:     0 spool receipts stored at start-up",
            }));
}

ServerEvent serve_config_analysed(std::string id) {
  return ServerEvent{TraceAnalysedEvent{std::move(id), "agent", 81.5, "GOOD", 12}};
}

TEST(EventChannel, JsonForms) {
  EXPECT_EQ(serve_config_analysed("t1").write_json(),
            "{\"type\":\"trace_analysed\",\"trace_id\":\"t1\",\"agent_name\":\"agent\","
            "\"tas_score\":81.5,\"grade\":\"GOOD\",\"tokens_saved\":12}");
  ServerEvent nan{TraceAnalysedEvent{"t", "a", std::nan(""), "POOR", 0}};
  EXPECT_NE(nan.write_json().find("\"tas_score\":null"), std::string::npos);
  const ServerEvent loop{LoopDetectedEvent{"t", 4, "a->b"}};
  EXPECT_EQ(loop.write_json(),
            "{\"type\":\"loop_detected\",\"trace_id\":\"t\",\"step_id\":4,\"cycle\":\"a->b\"}");
}

TEST(EventChannel, SubscribersSeeLaterEventsAndSkipAheadWhenBehind) {
  EventSender sender = EventSender::create(256);
  EXPECT_EQ(sender.send(serve_config_analysed("dropped")), 0u);  // nobody listens
  EventSubscription early = sender.subscribe();
  int wakes = 0;
  early.set_waker([&] { ++wakes; });
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(sender.send(serve_config_analysed(std::to_string(i))), 1u);
  EXPECT_EQ(wakes, 300);

  EventSubscription late = sender.subscribe();
  EXPECT_EQ(late.try_receive().kind, EventReceipt::Kind::empty);

  const EventReceipt lag = early.try_receive();
  EXPECT_EQ(lag.kind, EventReceipt::Kind::lagged);
  EXPECT_EQ(lag.skipped, 44u);
  for (int i = 44; i < 300; ++i) {
    const EventReceipt r = early.try_receive();
    ASSERT_EQ(r.kind, EventReceipt::Kind::event) << i;
    EXPECT_EQ(std::get<TraceAnalysedEvent>(r.event->value).trace_id, std::to_string(i));
  }
  EXPECT_EQ(early.try_receive().kind, EventReceipt::Kind::empty);

  EXPECT_EQ(sender.send(serve_config_analysed("both")), 2u);
  EXPECT_EQ(late.try_receive().kind, EventReceipt::Kind::event);
  { EventSender gone = std::move(sender); }
  EXPECT_EQ(early.try_receive().kind, EventReceipt::Kind::event);
  EXPECT_EQ(early.try_receive().kind, EventReceipt::Kind::closed);
}

}  // namespace
}  // namespace kf::server
