// The event stream: the channel's skip-ahead for a slow client, the
// handshake's refusals and Origin rule in the router, and real WebSocket
// clients of the in-process server receiving audits' events.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/json/json_reader.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/ws.h"
#include "server_test_util.h"

namespace kf::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using test::handle;
using test::request;

// Everything but the trace id is fixed, so two calls with the same number write the same JSON, and
// a received frame can be compared with a newly built event: analysed(7) has the id "t-7".
ServerEvent analysed(int n) {
  return ServerEvent{TraceAnalysedEvent{"t-" + std::to_string(n), "a", 50.0, "FAIR", 0}};
}

TEST(EventChannel, SlowClientResumesAtTheOldestEventHeldWithoutAMarker) {
  EventSender sender = EventSender::create(kEventChannelCapacity);
  EventSubscription slow = sender.subscribe();
  const auto start = std::chrono::steady_clock::now();
  // send returns the number of subscribers it reached, here the one that never reads.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(sender.send(analysed(i)), 1u);
  // The stalled subscriber never holds a send up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // 300 sent, 256 held: the next frame is event 44, the one after it 45.
  EventFrame next = next_event_frame(slow);
  ASSERT_EQ(next.kind, EventReceipt::Kind::event);
  EXPECT_EQ(next.text, analysed(44).write_json());
  EXPECT_EQ(next_event_frame(slow).text, analysed(45).write_json());
  // Events 46 to 299 are the 254 left of the 256 held; after them the channel is empty, which
  // shows that none was repeated or lost.
  for (int i = 46; i < 300; ++i) ASSERT_EQ(next_event_frame(slow).kind, EventReceipt::Kind::event);
  EXPECT_EQ(next_event_frame(slow).kind, EventReceipt::Kind::empty);
}

// Oversized text fields are cut where they are sent, at a character
// boundary; the ring drops its oldest events to stay within its bytes.
TEST(EventChannel, EventsAreBoundedInBytesAsWellAsInSlots) {
  const std::string huge_name(1 << 20, 'n');
  // The single leading byte puts every two-byte character at an odd offset. The one at offset 1023
  // also covers 1024, so a cut at exactly 1024 bytes would split it.
  std::string two_byte_chars = "a";
  for (int i = 0; i < 1000; ++i) two_byte_chars += "\xc3\xa9";  // é

  EventSender sender = EventSender::create(kEventChannelCapacity);
  EventSubscription client = sender.subscribe();
  sender.send(ServerEvent{TraceAnalysedEvent{"t", huge_name, 1.0, "A", 0}});
  sender.send(ServerEvent{LoopDetectedEvent{"t", 1, two_byte_chars}});
  EventReceipt first = client.try_receive();
  ASSERT_EQ(first.kind, EventReceipt::Kind::event);
  // One-byte characters can be cut anywhere, so the name keeps the full limit.
  EXPECT_EQ(std::get<TraceAnalysedEvent>(first.event->value).agent_name,
            std::string(kEventFieldMaxBytes, 'n'));
  EventReceipt second = client.try_receive();
  ASSERT_EQ(second.kind, EventReceipt::Kind::event);
  // 1 + 2k bytes fit below 1024: 1023, and no half of a character.
  EXPECT_EQ(std::get<LoopDetectedEvent>(second.event->value).cycle,
            two_byte_chars.substr(0, kEventFieldMaxBytes - 1));

  // A stalled client behind 300 events with 1 MB names: what the ring holds
  // stays within its budget, however many slots it has.
  constexpr std::size_t kBudget = 64 * 1024;
  // The second argument bounds the ring in bytes. Names cut to 1024 bytes fill 64 KiB after 64
  // events, well before the 256 slots run out, so it is the byte budget that drops events here.
  EventSender small = EventSender::create(kEventChannelCapacity, kBudget);
  EventSubscription stalled = small.subscribe();
  for (int i = 0; i < 300; ++i) {
    small.send(ServerEvent{TraceAnalysedEvent{"t-" + std::to_string(i), huge_name, 1.0, "A", 0}});
  }
  // The first receive after falling behind carries no event, only the number skipped; the receive
  // after it starts at the oldest event still held.
  const EventReceipt lag = stalled.try_receive();
  ASSERT_EQ(lag.kind, EventReceipt::Kind::lagged);
  // If 240 were skipped, for example, 60 would be held, and the loop below would expect t-240 to
  // t-299.
  const std::size_t held = 300 - lag.skipped;
  EXPECT_GE(held, 1u);
  // Counts the name alone. The other fields add to an event's size, so the real number held may be
  // smaller but not larger.
  EXPECT_LE(held * kEventFieldMaxBytes, kBudget);
  // The newest events are the ones held, in order.
  for (std::size_t i = 300 - held; i < 300; ++i) {
    const EventReceipt r = stalled.try_receive();
    ASSERT_EQ(r.kind, EventReceipt::Kind::event) << i;
    EXPECT_EQ(std::get<TraceAnalysedEvent>(r.event->value).trace_id, "t-" + std::to_string(i));
  }
  EXPECT_EQ(stalled.try_receive().kind, EventReceipt::Kind::empty);
  // One event larger than the whole budget is still delivered.
  EventSender tiny = EventSender::create(4, 10);
  EventSubscription one = tiny.subscribe();
  tiny.send(analysed(1));
  // Each event exceeds the 10-byte budget by itself, so the second pushes the first out and then
  // stays, alone.
  tiny.send(analysed(2));
  EXPECT_EQ(one.try_receive().kind, EventReceipt::Kind::lagged);
  EXPECT_EQ(one.try_receive().event->write_json(), analysed(2).write_json());
}

// A complete, valid handshake, to which the tests add or from which they take one thing at a time.
// Extra headers are appended and do not replace any, which lets a test send the same header twice.
Request ws_request(HeaderList extra = {}) {
  HeaderList h = {{"Connection", "keep-alive, Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto& e : extra) h.push_back(std::move(e));
  return request("GET", "/ws", std::move(h));
}

TEST(WebSocketHandshake, RefusalsAndTheOriginRule) {
  // No token is set, so the outcomes below depend on the handshake's headers and the list of one
  // allowed origin.
  const Router router(
      test::app_state(*TraceStore::open_in_memory().wait()),
      Router::Options{std::nullopt, CorsRule{CorsRule::Mode::list, {"https://app.example"}}});
  struct Case {
    const char* name;
    Request req;
    unsigned status;
    std::string body;
  };
  // Names are compared exactly, so they must be spelled as in ws_request; a different case would
  // remove nothing and leave the handshake valid.
  auto without = [](std::string_view name) {
    Request r = ws_request();
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
  };
  // Overwrites the value of a header that is already there; a name that is absent is not added.
  auto with = [](std::string name, std::string value) {
    Request r = ws_request();
    for (auto& h : r.headers)
      if (h.first == name) h.second = value;
    return r;
  };
  // Valid but for its method, so the 405 is about HEAD and not about a header.
  Request head = ws_request();
  head.method = "HEAD";
  // A handshake with no Origin passes, as clients other than browsers may send none. An own origin
  // is judged by host and port and not by scheme: http and https on localhost:8080 both pass,
  // while port 9999 counts as foreign. Each refused case departs from the valid handshake in one
  // point, so its status and text belong to that rule.
  const std::vector<Case> cases = {
      {"plain", ws_request(), 101, ""},
      {"own origin", ws_request({{"Origin", "http://localhost:8080"}}), 101, ""},
      {"own origin https", ws_request({{"Origin", "https://localhost:8080"}}), 101, ""},
      {"listed origin", ws_request({{"Origin", "https://app.example"}}), 101, ""},
      {"foreign origin", ws_request({{"Origin", "https://evil.example"}}), 403,
       "WebSocket Origin is not allowed"},
      {"other port", ws_request({{"Origin", "http://localhost:9999"}}), 403,
       "WebSocket Origin is not allowed"},
      {"no upgrade token", with("Connection", "keep-alive"), 400,
       "Connection header did not include 'upgrade'"},
      {"no websocket", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {"version 8", with("Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"head", head, 405, ""},
  };
  for (const auto& c : cases) {
    const Response r = handle(router, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The flag must go with status 101 and no other; a refusal that set it would ask for an
    // upgrade the client was denied.
    EXPECT_EQ(r.upgrade_websocket, c.status == 101) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // With a token, a handshake without it is refused before any upgrade.
  const Router guarded(test::app_state(*TraceStore::open_in_memory().wait()),
                       Router::Options{std::string("tok"), CorsRule{}});
  EXPECT_EQ(handle(guarded, ws_request()).status, 401u);
  EXPECT_EQ(handle(guarded, ws_request({{"Authorization", "Bearer tok"}})).status, 101u);
}

// A browser's WebSocket cannot send Authorization: the token may come as
// the subprotocol "kestrelfin.bearer.<token>", and the reply selects
// "kestrelfin" alone, never the token's protocol.
TEST(WebSocketHandshake, TokenAsSubprotocol) {
  const Router guarded(test::app_state(*TraceStore::open_in_memory().wait()),
                       Router::Options{std::string("tok"), CorsRule{}});
  struct Case {
    const char* name;
    HeaderList headers;
    std::string target = "/ws";
    unsigned status;
    std::optional<std::string> selected;
  };
  // The token and "kestrelfin" may come in either order and in one header or two. A client that
  // offers the token's protocol alone is let in with no protocol selected, because it never
  // offered "kestrelfin". The wrong tokens check that the comparison minds case ("toK"), takes the
  // whole text and not a prefix ("toke"), and does not accept an empty token.
  const Case cases[] = {
      {"both protocols",
       {{"Sec-WebSocket-Protocol", "kestrelfin, kestrelfin.bearer.tok"}},
       "/ws",
       101,
       "kestrelfin"},
      {"token first, two headers",
       {{"Sec-WebSocket-Protocol", "kestrelfin.bearer.tok"},
        {"Sec-WebSocket-Protocol", "kestrelfin"}},
       "/ws",
       101,
       "kestrelfin"},
      {"token protocol alone",
       {{"Sec-WebSocket-Protocol", "kestrelfin.bearer.tok"}},
       "/ws",
       101,
       std::nullopt},
      {"header and protocol",
       {{"Authorization", "Bearer tok"}, {"Sec-WebSocket-Protocol", "kestrelfin"}},
       "/ws",
       101,
       "kestrelfin"},
      {"wrong token",
       {{"Sec-WebSocket-Protocol", "kestrelfin, kestrelfin.bearer.toK"}},
       "/ws",
       401,
       std::nullopt},
      {"longer token",
       {{"Sec-WebSocket-Protocol", "kestrelfin, kestrelfin.bearer.toke"}},
       "/ws",
       401,
       std::nullopt},
      {"empty token",
       {{"Sec-WebSocket-Protocol", "kestrelfin, kestrelfin.bearer."}},
       "/ws",
       401,
       std::nullopt},
      {"protocol alone", {{"Sec-WebSocket-Protocol", "kestrelfin"}}, "/ws", 401, std::nullopt},
      // The token is never taken from the URL, where logs keep it.
      {"token in the query", {}, "/ws?token=tok", 401, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = ws_request(c.headers);
    r.target = c.target;
    const Response reply = handle(guarded, r);
    EXPECT_EQ(reply.status, c.status) << c.name;
    const auto selected = reply.header("sec-websocket-protocol");
    // The header's value is copied into a string, so that "no header" and "a header with this
    // text" compare as two different optionals.
    EXPECT_EQ(selected ? std::optional<std::string>(std::string(*selected)) : std::nullopt,
              c.selected)
        << c.name;
  }
  // The subprotocol opens only the stream: the API still needs the header.
  EXPECT_EQ(handle(guarded, request("GET", "/api/traces",
                                    {{"Sec-WebSocket-Protocol", "kestrelfin.bearer.tok"}}))
                .status,
            401u);
}

// The service on a loopback port in this process, and WebSocket clients of it.
class LiveServer : public ::testing::Test {
 protected:
  // Order matters: the server must exist before its pool can be lent to the state, the state must
  // have the pool before it moves into the router, and the server listens before it starts. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto created = HttpServer::create();
    ASSERT_TRUE(created);
    server_ = std::move(*created);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the port chosen is
    // read back below.
    auto address = platform::parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(address);
    ASSERT_TRUE(server_->listen(*address));
    AppState state = test::app_state(*TraceStore::open_in_memory().wait());
    state.blocking = server_->blocking_pool();
    server_->start(Router(std::move(state), Router::Options{}));
    port_ = server_->local_port();
  }
  // The clients are locals of the test body and are gone by now, so the server stops with no test
  // stream open.
  void TearDown() override { server_.reset(); }

  // Connects and finishes the handshake before returning; a refused handshake throws
  // beast::system_error. All calls on the stream are synchronous, so `io_` is never run, but the
  // stream refers to it and must not outlive the fixture.
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> connect(
      std::optional<std::string> origin = std::nullopt) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io_);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
    // The stream keeps the decorator and calls it during the handshake, so `origin` is captured by
    // value. Without one, no Origin header is sent.
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    ws->handshake("localhost:" + std::to_string(port_), "/ws");
    return ws;
  }

  // Posts an audit over a separate HTTP connection and returns once it is answered. A failed
  // ASSERT leaves this helper but not the calling test, which would then wait for a frame that may
  // not come.
  void audit(const std::string& id) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/audit";
    req.headers = {{"Content-Type", "application/json"}, {"Host", "localhost"}};
    req.body = "{\"hermetic\":true,\"trace\":{\"trace_id\":\"" + id +
               "\",\"agent_name\":\"bot\",\"framework\":\"native\",\"steps\":["
               "{\"id\":1,\"type\":\"reasoning\",\"content\":\"plan it\",\"tokens\":10},"
               "{\"id\":2,\"type\":\"tool_call\",\"content\":\"do it\",\"tokens\":10,"
               "\"tool_name\":\"run\"}]}}";
    req.timeouts.total = 10000ms;
    auto reply = platform::http_request(req);
    ASSERT_TRUE(reply) << reply.error().chained();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // Blocks until one whole message has arrived, with no time limit of its own; a closed connection
  // throws.
  static std::string read_text(websocket::stream<asio::ip::tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveServer, EveryConnectedClientGetsEachEventOnce) {
  auto first = connect();
  // Under the default options a loopback Origin on another port is accepted, unlike under the
  // explicit list in the handshake test.
  auto second = connect(std::string("http://127.0.0.1:5173"));
  // What clients send is read and dropped; the connection stays open.
  first->text(true);
  first->write(asio::buffer(std::string("hello")));
  first->binary(true);
  // The length is given so that the string is built from exactly these two bytes. The temporary
  // lives until the synchronous write returns, so the buffer stays valid.
  first->write(asio::buffer(std::string("\x01\x02", 2)));

  audit("e-1");
  for (auto* ws : {first.get(), second.get()}) {
    const std::string frame = read_text(*ws);
    json::Reader r(frame);
    std::vector<std::string> keys;
    // The callback must consume the value after each key, or the reader would not stand at the
    // next key. Keys are collected in the order sent, so the comparison below fixes the order as
    // well as the set.
    ASSERT_TRUE(json::read_map(r, "an object", [&](std::string key) -> Status {
      keys.push_back(std::move(key));
      return r.skip_value();
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "trace_id", "agent_name", "tas_score",
                                              "grade", "tokens_saved"}));
    // The score depends on the audit, so the text is compared just up to it.
    EXPECT_TRUE(
        frame.starts_with("{\"type\":\"trace_analysed\",\"trace_id\":\"e-1\","
                          "\"agent_name\":\"bot\",\"tas_score\":"))
        << frame;
  }

  // A later client has nothing of the earlier audit: its first frame is the
  // next audit's, and so is the others' second.
  auto later = connect();
  audit("e-2");
  for (auto* ws : {first.get(), second.get(), later.get()}) {
    // The first two clients have read one frame each, so a second copy of the event for e-1 would
    // turn up here in place of e-2.
    EXPECT_NE(read_text(*ws).find("\"trace_id\":\"e-2\""), std::string::npos);
  }
}

// The real handshake behind a token: the offered token opens the stream,
// whose reply names "kestrelfin" and never the token; events arrive.
TEST(LiveServerWithToken, TokenSubprotocolOpensTheStream) {
  auto created = HttpServer::create();
  ASSERT_TRUE(created);
  std::unique_ptr<HttpServer> server = std::move(*created);
  auto address = platform::parse_socket_address("127.0.0.1:0");
  ASSERT_TRUE(address);
  ASSERT_TRUE(server->listen(*address));
  AppState state = test::app_state(*TraceStore::open_in_memory().wait());
  // Copied before `state` moves into the router. The copy feeds the same channel, which lets the
  // test send events without posting an audit.
  EventSender events = state.events;
  server->start(Router(std::move(state), Router::Options{std::string("s3cret"), CorsRule{}}));
  const std::string port = std::to_string(server->local_port());

  asio::io_context io;
  // Like the fixture's connect, but it sends the given protocols and hands back the server's
  // reply, which is filled in even when the handshake throws; the refusal below reads its status
  // from it.
  auto open = [&](std::string protocols, websocket::response_type& reply) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", port));
    ws->set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    ws->handshake(reply, "localhost:" + port, "/ws");
    return ws;
  };
  websocket::response_type reply;
  auto ws = open("kestrelfin, kestrelfin.bearer.s3cret", reply);
  EXPECT_EQ(reply[beast::http::field::sec_websocket_protocol], "kestrelfin");
  // Searches every header of the reply, not just the protocol, for the token.
  for (const auto& field : reply) {
    EXPECT_EQ(std::string(field.value()).find("s3cret"), std::string::npos) << field.name_string();
  }
  // The session subscribes as it accepts: send until the frame arrives.
  beast::flat_buffer buffer;
  ws->next_layer().non_blocking(false);
  // A second thread sends because the read below blocks this one. send returns 0 while nobody is
  // subscribed, so the loop retries every 20 ms, up to 50 times or about a second, and stops at
  // the first event that reaches the session.
  std::thread sender([&] {
    for (int i = 0; i < 50 && events.send(analysed(7)) == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  });
  ws->read(buffer);
  // The thread uses `events` by reference and must end before this function does.
  sender.join();
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), analysed(7).write_json());

  websocket::response_type refused;
  try {
    open("kestrelfin, kestrelfin.bearer.wrong", refused);
    ADD_FAILURE() << "a wrong token opened the stream";
  } catch (const beast::system_error& e) {
    // Beast reports a reply other than 101 with this error, so it shows a refusal and not a failed
    // connection.
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
  }
  EXPECT_EQ(refused.result_int(), 401);
  // The client goes before the server, and both before the context the stream refers to.
  ws.reset();
  server.reset();
}

TEST_F(LiveServer, HandshakeOriginsAndTheMessageLimit) {
  // The stream returned is destroyed at once; what counts is that the handshake did not throw.
  EXPECT_NO_THROW(connect(std::string("http://localhost:3000")));
  try {
    connect(std::string("https://evil.example"));
    ADD_FAILURE() << "a foreign Origin was upgraded";
  } catch (const beast::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
  }

  // A message over 1 MiB ends the session.
  auto ws = connect();
  ws->binary(true);
  beast::error_code ec;
  // One byte over the limit. The write may succeed or fail, depending on when the server closes
  // the connection, so its result is not checked and the read below overwrites `ec`.
  ws->write(asio::buffer(std::string(kWebSocketMessageLimit + 1, 'x')), ec);
  beast::flat_buffer buffer;
  // A close frame and a dropped connection both set `ec`. No audit is posted, so there is no event
  // that could end this read without an error.
  ws->read(buffer, ec);
  EXPECT_TRUE(ec) << "the session outlived an oversized message";
}

}  // namespace
}  // namespace kf::server
