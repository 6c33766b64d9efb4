// Throughput, start-up time and memory of `kestrelfin serve`'s OTLP/HTTP
// receiver, each against a reference measured in the same run.
//
// Every figure is the median of several runs over inputs generated with a
// fixed seed. The clients and the reference servers speak HTTP/1.1 over raw
// loopback sockets (keep-alive, Content-Length bodies), so every server is
// driven, and every reference answers, at the same cost.
// The references are C++ servers on loopback that serve each connection on
// a thread of its own, so that concurrent fsyncs overlap as in any server:
// the durable floor writes each body to a new file of its own (write,
// fsync, rename) before it answers 200; the parse-and-store floor parses
// the body, inserts its spans as rows (trace id, span id, the span's
// compact JSON) in one SQLite transaction per request (WAL,
// synchronous=FULL) and answers 200 after the commit; the trivial server
// only reads the request.
//  1. Small requests: 4,000 JSON exports of one trace each (an invoke_agent
//     root, two chat spans with token usage and prompts, one execute_tool
//     span; distinct trace ids), 8 clients, to (a) `kestrelfin serve` with a
//     fresh store and spool, (b) the durable floor and (c) the trivial
//     server. Requests/s; targets a/b >= 0.5 and a/c >= 0.1. Beside them,
//     (d) the durable floor that also flushes its directory after each
//     rename, as a receipt must be before it is answered (the file's flush
//     alone leaves the rename in memory): what the figure's gap owes to that.
//  2. SDK-batched load: exports as the OpenTelemetry JS BatchSpanProcessor
//     sends them under load, 512 spans each from about 64 traces of 8 spans,
//     the spans of a trace split over two consecutive exports where the cut
//     falls; 8 clients to (a), the durable floor, the parse-and-store floor
//     and the trivial server. Spans/s; target a / parse-and-store >= 0.8.
//     With it, what went through the server's write calls (wchar of
//     /proc/PID/io, the replies' socket writes included, up to a listing
//     that writes the split traces' rows) and what its spool holds, per byte
//     received: targets <= 5 and <= 2.
//  5. One long run: a trace of 10,000 spans sent in 1,000 requests of 10
//     spans, against the same spans sent as 1,000 traces of 10 spans, 8
//     clients, each to a fresh serve. Total seconds until a GET of the long
//     trace (of the last short one) has answered, so that a row written
//     when it is read counts; target long / short <= 1.5.
//  3. Start-up: from spawning `kestrelfin serve` to the first 200 from GET
//     /healthz, with an empty store and spool and with a store and spool of
//     100,000 stored receipts (made once: 100,000 one-trace exports from 8
//     clients, then SIGTERM). Target: with receipts < 2 x empty + 1 s.
//  4. Memory: one JSON and one protobuf export of close to 15 MiB (many spans
//     of four traces), each posted alone to a freshly started serve; its peak
//     RSS (wait4 rusage, VmHWM beside it) above its idle RSS, against the
//     body. Target under 8x.
//
// The closing lines give the acceptance figures as ratios, each with its
// target: one-trace requests against the durable floor (this bench's strict
// floor, a thread per connection that fsyncs each body in a file of its
// own), SDK batches against the parse-and-store floor, the long run against
// the short ones, the SDK batches' write-call and spool bytes per received
// byte, and the start-up and memory figures.
//
// Usage: otlp_server_bench [--runs N] (default 3) [--only 1,2,3,4,5]
//                          [--binary PATH] (the kestrelfin to serve)
// Run it under taskset to pin it: the servers it starts, the references it
// runs and its clients then share the same cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_rng.h"
#include "bench_rows.h"
#include "bench_serve.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "otlp_trace_service.pb.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "server/router.h"
#include "store/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kf::bench::Rng;
namespace json = kf::json;
namespace pb = kf::otlp::collector::trace::v1;
namespace pbtrace = kf::otlp::trace::v1;

constexpr std::size_t kClients = 8;
constexpr std::size_t kSmallRequests = 4000;
constexpr std::size_t kBatchedExports = 256;
constexpr std::size_t kSpansPerExport = 512;
constexpr std::size_t kSpansPerBatchedTrace = 8;
// Traces in flight at once in the SDK-batched stream.
constexpr std::size_t kTracesInFlight = 12;
constexpr std::size_t kStoredReceipts = 100000;
constexpr double kMemoryBodyBytes = 15.0 * 1024 * 1024;
// The high half of every trace id; the low half numbers the trace.
constexpr std::uint64_t kTraceIdHigh = 0x6b657374726c6662ull;
// How long one load, the receipts' making and one start-up may take at most.
constexpr auto kLoadLimit = 300s;
constexpr auto kFillLimit = 1200s;
constexpr auto kStartLimit = 120s;
// A socket read or write that waits this long fails.
constexpr int kSocketTimeoutSeconds = 120;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// The acceptance figures that the parts measured, for the closing lines.
struct Figures {
  std::optional<double> one_trace;    // served / durable floor, one-trace requests
  std::optional<double> batches;      // served / parse-and-store floor, SDK batches
  std::optional<double> long_run;     // long / short
  std::optional<double> write_bytes;  // SDK batches: write calls' bytes per received byte
  std::optional<double> spool_bytes;  // SDK batches: spool bytes per received byte
  std::optional<double> start_up;     // with receipts / (2 x empty + 1 s)
  std::optional<double> memory_json;  // peak above idle / body
  std::optional<double> memory_pb;
};
Figures g_figures;

// Removed by fail_bench along with the children still running.
std::string g_base_dir;
// The executable served (--binary).
std::string g_binary = KF_KESTRELFIN_BINARY;
std::vector<pid_t> g_children;

[[noreturn]] void fail_bench(const std::string& why) {
  std::fprintf(stderr, "otlp_server_bench: %s\n", why.c_str());
  for (pid_t pid : g_children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  if (!g_base_dir.empty()) std::filesystem::remove_all(g_base_dir, ignored);
  std::fflush(stdout);
  std::_Exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fresh_dir(const std::string& name) {
  const std::string dir = g_base_dir + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- Generated exports ----

enum class SpanKind { agent, chat, tool };

struct BenchSpan {
  std::uint64_t trace = 0;   // the low half of the trace id
  std::uint64_t id = 0;      // the span id
  std::uint64_t parent = 0;  // 0 for the root
  SpanKind kind = SpanKind::chat;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::string text;  // the prompt of a chat span, the arguments of a tool span
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// One agent run: an invoke_agent root and `count - 1` children, chat and
// execute_tool in turn from a chat on, in the order they start. Span ids
// run from `first_id`.
std::vector<BenchSpan> bench_trace(Rng& rng, std::uint64_t trace, std::size_t count,
                                   std::size_t prompt_words, std::uint64_t first_id) {
  std::vector<BenchSpan> out(count);
  const std::uint64_t start = 1734250000000000000ull + trace * 1000000000ull;
  for (std::size_t i = 0; i < count; ++i) {
    BenchSpan& s = out[i];
    s.trace = trace;
    s.id = first_id + i;
    s.start_ns = start + i * 10000000ull;
    s.end_ns = s.start_ns + 8000000ull;
    if (i == 0) {
      s.kind = SpanKind::agent;
      continue;
    }
    s.parent = first_id;
    if (i % 2 == 1) {
      s.kind = SpanKind::chat;
      s.text = kf::bench::bench_prose(rng, prompt_words);
      s.input_tokens = static_cast<std::int64_t>(rng.between(100, 4000));
      s.output_tokens = static_cast<std::int64_t>(rng.between(10, 400));
    } else {
      s.kind = SpanKind::tool;
      s.text = "{\"query\":\"" + kf::bench::bench_prose(rng, 3) + "\"}";
    }
  }
  out[0].end_ns = out.back().end_ns + 1000000ull;
  return out;
}

std::string id_bytes(std::uint64_t high, std::uint64_t low, bool with_high) {
  std::string b;
  if (with_high) {
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>(high >> shift));
  }
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>(low >> shift));
  return b;
}

std::string id_hex(std::uint64_t high, std::uint64_t low, bool with_high) {
  std::string hex;
  kf::platform::hex_encode_into(id_bytes(high, low, with_high), hex);
  return hex;
}

const char* span_name(SpanKind kind) {
  switch (kind) {
    case SpanKind::agent:
      return "invoke_agent bench-agent";
    case SpanKind::chat:
      return "chat gpt-4o";
    case SpanKind::tool:
      return "execute_tool search_files";
  }
  return "";
}

void write_attribute(json::Out o, std::string_view key, std::string_view kind,
                     std::string_view value) {
  json::ObjectWriter a(o);
  json::write_json_string_field(a, "key", key);
  json::ObjectWriter v(a.key("value"));
  json::write_json_string_field(v, kind, value);
  v.end();
  a.end();
}

void write_span_json(json::Out o, const BenchSpan& s) {
  json::ObjectWriter w(o);
  json::write_json_string_field(w, "traceId", id_hex(kTraceIdHigh, s.trace, true));
  json::write_json_string_field(w, "spanId", id_hex(0, s.id, false));
  if (s.parent != 0) json::write_json_string_field(w, "parentSpanId", id_hex(0, s.parent, false));
  json::write_json_string_field(w, "name", span_name(s.kind));
  json::write_json_u32_field(w, "kind", s.kind == SpanKind::chat ? 3 : 1);
  json::write_json_string_field(w, "startTimeUnixNano", std::to_string(s.start_ns));
  json::write_json_string_field(w, "endTimeUnixNano", std::to_string(s.end_ns));
  json::Out attrs = w.key("attributes");
  attrs.buf.push_back('[');
  auto attr = [&, first = true](std::string_view key, std::string_view kind,
                                std::string_view value) mutable {
    if (!first) attrs.buf.push_back(',');
    first = false;
    write_attribute(attrs, key, kind, value);
  };
  switch (s.kind) {
    case SpanKind::agent:
      attr("gen_ai.operation.name", "stringValue", "invoke_agent");
      attr("gen_ai.agent.name", "stringValue", "bench-agent");
      break;
    case SpanKind::chat:
      attr("gen_ai.operation.name", "stringValue", "chat");
      attr("gen_ai.system", "stringValue", "openai");
      attr("gen_ai.request.model", "stringValue", "gpt-4o");
      attr("gen_ai.usage.input_tokens", "intValue", std::to_string(s.input_tokens));
      attr("gen_ai.usage.output_tokens", "intValue", std::to_string(s.output_tokens));
      attr("gen_ai.prompt.0.role", "stringValue", "user");
      attr("gen_ai.prompt.0.content", "stringValue", s.text);
      break;
    case SpanKind::tool:
      attr("gen_ai.operation.name", "stringValue", "execute_tool");
      attr("gen_ai.tool.name", "stringValue", "search_files");
      attr("gen_ai.tool.call.arguments", "stringValue", s.text);
      break;
  }
  attrs.buf.push_back(']');
  w.end();
}

// An ExportTraceServiceRequest in OTLP/JSON: one resource and scope holding
// `spans` in order, as an SDK's exporter groups them.
std::string export_json(const std::vector<BenchSpan>& spans) {
  std::string out;
  json::ObjectWriter root(json::Out{out});
  json::Out resources = root.key("resourceSpans");
  resources.buf.push_back('[');
  json::ObjectWriter rs(resources);
  {
    json::ObjectWriter resource(rs.key("resource"));
    json::Out attrs = resource.key("attributes");
    attrs.buf.push_back('[');
    write_attribute(attrs, "service.name", "stringValue", "bench-agent");
    attrs.buf.push_back(']');
    resource.end();
  }
  json::Out scopes = rs.key("scopeSpans");
  scopes.buf.push_back('[');
  json::ObjectWriter ss(scopes);
  {
    json::ObjectWriter scope(ss.key("scope"));
    json::write_json_string_field(scope, "name", "bench");
    json::write_json_string_field(scope, "version", "1.0.0");
    scope.end();
  }
  json::write_array(ss.key("spans"), spans, write_span_json);
  ss.end();
  scopes.buf.push_back(']');
  rs.end();
  resources.buf.push_back(']');
  root.end();
  return out;
}

std::string export_protobuf(const std::vector<BenchSpan>& spans) {
  pb::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* service = rs->mutable_resource()->add_attributes();
  service->set_key("service.name");
  service->mutable_value()->set_string_value("bench-agent");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("bench");
  ss->mutable_scope()->set_version("1.0.0");
  for (const BenchSpan& s : spans) {
    auto* sp = ss->add_spans();
    sp->set_trace_id(id_bytes(kTraceIdHigh, s.trace, true));
    sp->set_span_id(id_bytes(0, s.id, false));
    if (s.parent != 0) sp->set_parent_span_id(id_bytes(0, s.parent, false));
    sp->set_name(span_name(s.kind));
    sp->set_kind(s.kind == SpanKind::chat ? pbtrace::Span::SPAN_KIND_CLIENT
                                          : pbtrace::Span::SPAN_KIND_INTERNAL);
    sp->set_start_time_unix_nano(s.start_ns);
    sp->set_end_time_unix_nano(s.end_ns);
    auto add = [sp](const char* key) {
      auto* at = sp->add_attributes();
      at->set_key(key);
      return at->mutable_value();
    };
    switch (s.kind) {
      case SpanKind::agent:
        add("gen_ai.operation.name")->set_string_value("invoke_agent");
        add("gen_ai.agent.name")->set_string_value("bench-agent");
        break;
      case SpanKind::chat:
        add("gen_ai.operation.name")->set_string_value("chat");
        add("gen_ai.system")->set_string_value("openai");
        add("gen_ai.request.model")->set_string_value("gpt-4o");
        add("gen_ai.usage.input_tokens")->set_int_value(s.input_tokens);
        add("gen_ai.usage.output_tokens")->set_int_value(s.output_tokens);
        add("gen_ai.prompt.0.role")->set_string_value("user");
        add("gen_ai.prompt.0.content")->set_string_value(s.text);
        break;
      case SpanKind::tool:
        add("gen_ai.operation.name")->set_string_value("execute_tool");
        add("gen_ai.tool.name")->set_string_value("search_files");
        add("gen_ai.tool.call.arguments")->set_string_value(s.text);
        break;
    }
  }
  return req.SerializeAsString();
}

// `count` exports of one trace each of `spans` spans, trace numbers from
// `first_trace`.
std::vector<std::string> one_trace_bodies(std::uint64_t seed, std::uint64_t first_trace,
                                          std::size_t count, std::size_t spans,
                                          std::size_t prompt_words) {
  Rng rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t trace = first_trace + i;
    out.push_back(export_json(bench_trace(rng, trace, spans, prompt_words, trace * 16 + 1)));
  }
  return out;
}

// The exports of the SDK-batched load: spans in the order they end, cut
// every 512 as the batch processor does. kTracesInFlight traces run at once,
// each ending one span in turn (its children in order, the root last) and
// making room for a new trace when done; a trace's spans thus lie within
// 8 x 12 = 96 places of the stream, in one export or two consecutive ones.
std::vector<std::string> batched_bodies() {
  Rng rng(5150);
  std::uint64_t next_trace = 1000000;
  auto start_trace = [&] {
    const std::uint64_t trace = next_trace++;
    std::vector<BenchSpan> spans =
        bench_trace(rng, trace, kSpansPerBatchedTrace, 24, trace * 16 + 1);
    std::rotate(spans.begin(), spans.begin() + 1, spans.end());
    return spans;
  };
  std::vector<std::vector<BenchSpan>> running(kTracesInFlight);
  std::vector<std::size_t> ended(kTracesInFlight, 0);
  for (auto& r : running) r = start_trace();
  std::vector<std::string> out;
  std::vector<BenchSpan> batch;
  while (out.size() < kBatchedExports) {
    for (std::size_t t = 0; t < kTracesInFlight && out.size() < kBatchedExports; ++t) {
      batch.push_back(running[t][ended[t]++]);
      if (ended[t] == running[t].size()) {
        running[t] = start_trace();
        ended[t] = 0;
      }
      if (batch.size() == kSpansPerExport) {
        out.push_back(export_json(batch));
        batch.clear();
      }
    }
  }
  return out;
}

// One export of four traces whose `encode`d form is close to 15 MiB: a first
// build tells the size of a span, a second fills the target.
template <class Encode>
std::string memory_body(std::size_t prompt_words, Encode encode) {
  auto build = [&](std::size_t count) {
    Rng rng(99);
    std::vector<BenchSpan> spans;
    for (std::uint64_t t = 0; t < 4; ++t) {
      auto trace = bench_trace(rng, 7000 + t, count / 4, prompt_words, (7000 + t) << 20);
      spans.insert(spans.end(), std::make_move_iterator(trace.begin()),
                   std::make_move_iterator(trace.end()));
    }
    return encode(spans);
  };
  const std::size_t probe = 2000;
  const std::string sample = build(probe);
  const auto count = static_cast<std::size_t>(static_cast<double>(probe) * kMemoryBodyBytes /
                                              static_cast<double>(sample.size()));
  return build(count);
}

// ---- Loopback HTTP/1.1 ----

void set_socket_options(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback_address(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A listening socket on 127.0.0.1 and a port the system picked.
int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_bench("socket: " + std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail_bench("listen on loopback: " + std::string(std::strerror(errno)));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port free at the time of asking, for a server to bind.
unsigned short free_port() {
  unsigned short port = 0;
  ::close(listen_loopback(port));
  return port;
}

// A connected socket, or -1.
int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_socket_options(fd);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// One end of an HTTP/1.1 connection, either side: reads whole messages (the
// start line, the header fields, a body of Content-Length bytes) and sends
// a head with its body in one call. The descriptor stays the owner's.
class HttpConn {
 public:
  explicit HttpConn(int fd) : fd_(fd), buf_(64 * 1024) {}

  struct Message {
    std::string_view start_line;
    std::string_view body;
    bool close = false;  // "Connection: close"
  };
  enum class Read { message, closed, failed };

  // The next message; `closed` when the peer closed before one began. The
  // views hold until the next read.
  Read read(Message& m) {
    if (taken_ > 0) {
      std::memmove(buf_.data(), buf_.data() + taken_, filled_ - taken_);
      filled_ -= taken_;
      taken_ = 0;
    }
    std::size_t head_end = std::string_view::npos;
    std::size_t scanned = 0;
    while (head_end == std::string_view::npos) {
      const std::string_view have(buf_.data(), filled_);
      const std::size_t at = have.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
      if (at != std::string_view::npos) {
        head_end = at + 4;
        break;
      }
      scanned = filled_;
      if (filled_ > kMaxHeadBytes) return Read::failed;
      const long got = fill();
      if (got == 0) return filled_ == 0 ? Read::closed : Read::failed;
      if (got < 0) return Read::failed;
    }
    const std::string_view head(buf_.data(), head_end - 4);
    std::size_t line_end = head.find("\r\n");
    const std::size_t start_line_size = std::min(line_end, head.size());
    m.close = false;
    std::size_t length = 0;
    while (line_end != std::string_view::npos) {
      const std::size_t from = line_end + 2;
      line_end = head.find("\r\n", from);
      const std::string_view line = head.substr(
          from, line_end == std::string_view::npos ? std::string_view::npos : line_end - from);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (equals_ascii_lower(line.substr(0, colon), "content-length")) {
        if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc()) {
          return Read::failed;
        }
      } else if (equals_ascii_lower(line.substr(0, colon), "connection")) {
        m.close = equals_ascii_lower(value, "close");
      }
    }
    if (length > kMaxBodyBytes) return Read::failed;
    const std::size_t need = head_end + length;
    if (buf_.size() < need) buf_.resize(need);
    while (filled_ < need) {
      if (fill() <= 0) return Read::failed;
    }
    // Views only now: a long body moves the buffer.
    m.start_line = std::string_view(buf_.data(), start_line_size);
    m.body = std::string_view(buf_.data() + head_end, length);
    taken_ = need;
    return Read::message;
  }

  bool send(std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    while (msg.msg_iovlen > 0) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto left = static_cast<std::size_t>(n);
      while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
        left -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen > 0) {
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
        msg.msg_iov->iov_len -= left;
      }
    }
    return true;
  }

 private:
  long fill() {
    if (buf_.size() - filled_ < 16 * 1024)
      buf_.resize(std::max(buf_.size() * 2, filled_ + 64 * 1024));
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data() + filled_, buf_.size() - filled_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) filled_ += static_cast<std::size_t>(n);
      return static_cast<long>(n);
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;  // bytes of the message last read
};

// The status code of a response's start line ("HTTP/1.1 200 OK"), or 0.
unsigned status_of(std::string_view start_line) {
  const std::size_t space = start_line.find(' ');
  unsigned status = 0;
  if (space == std::string_view::npos) return 0;
  std::from_chars(start_line.data() + space + 1, start_line.data() + start_line.size(), status);
  return status;
}

// The parse-and-store floor's store: one SQLite file in write-ahead
// logging with synchronous=FULL, one connection that the request threads
// take in turn for their transaction (SQLite runs one writer at a time
// anyway), the span insert prepared once.
class SpanRowStore {
 public:
  explicit SpanRowStore(const std::string& path) {
    auto db = kf::sqlite::Database::open(path);
    if (!db) fail_bench("parse-and-store floor: " + db.error().chained());
    db_.emplace(std::move(*db));
    if (!db_->use_wal() ||
        !db_->execute_batch("PRAGMA synchronous=FULL;"
                            "CREATE TABLE spans (trace_id TEXT NOT NULL, span_id TEXT NOT NULL, "
                            "data TEXT NOT NULL, PRIMARY KEY (trace_id, span_id))")) {
      fail_bench("parse-and-store floor: cannot set up its store");
    }
    auto insert = db_->prepare(
        "INSERT INTO spans (trace_id, span_id, data) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(trace_id, span_id) DO UPDATE SET data = excluded.data");
    if (!insert) fail_bench("parse-and-store floor: " + insert.error().chained());
    insert_.emplace(std::move(*insert));
  }

  // Parses an OTLP/JSON export into a value tree and stores each span as a
  // row, all in one transaction: whether it was committed.
  bool store(std::string_view body) {
    kf::json::Reader r(body);
    auto root = r.read_any();
    if (!root || !r.end_of_text()) return false;
    struct Row {
      std::string trace_id, span_id, data;
    };
    std::vector<Row> rows;
    const auto member = [](const kf::JsonValue& v, const char* key) -> const kf::JsonValue* {
      if (!v.is_object()) return nullptr;
      const auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    const auto* resources = member(*root, "resourceSpans");
    if (resources == nullptr || !resources->is_array()) return false;
    for (const auto& rs : *resources) {
      const auto* scopes = member(rs, "scopeSpans");
      if (scopes == nullptr || !scopes->is_array()) continue;
      for (const auto& ss : *scopes) {
        const auto* spans = member(ss, "spans");
        if (spans == nullptr || !spans->is_array()) continue;
        for (const auto& span : *spans) {
          const auto* trace = member(span, "traceId");
          const auto* id = member(span, "spanId");
          if (trace == nullptr || id == nullptr || !trace->is_string() || !id->is_string()) {
            return false;
          }
          rows.push_back(
              {trace->get<std::string>(), id->get<std::string>(), kf::json::to_compact_text(span)});
        }
      }
    }
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<bool>(db_->write_transaction([&]() -> kf::Status {
      for (const Row& row : rows) {
        if (auto s = insert_->reset(); !s) return s;
        for (auto s : {insert_->bind_text(1, row.trace_id), insert_->bind_text(2, row.span_id),
                       insert_->bind_text(3, row.data)}) {
          if (!s) return s;
        }
        auto stepped = insert_->step();
        if (!stepped) return kf::fail(stepped.error());
      }
      return {};
    }));
  }

 private:
  std::mutex lock_;
  std::optional<kf::sqlite::Database> db_;
  std::optional<kf::sqlite::Statement> insert_;
};

enum class Reference { trivial, durable, durable_rename, parse_and_store };

const char* reference_name(Reference kind) {
  switch (kind) {
    case Reference::trivial:
      return "trivial server";
    case Reference::durable:
      return "durable floor";
    case Reference::durable_rename:
      return "durable floor with its rename flushed";
    case Reference::parse_and_store:
      return "parse-and-store floor";
  }
  return "";
}

// A reference server on a loopback port: a thread per connection reads
// whole requests and answers each 200 with "{}", as the receiver answers a
// clean export. The durable floor first writes each body to a new file of
// its own in `dir` (write, fsync, rename); the parse-and-store floor stores
// its spans in `dir`/spans.db; a failed write is answered 503.
class ReferenceServer {
 public:
  ReferenceServer(Reference kind, std::string dir) : kind_(kind), dir_(std::move(dir)) {
    if (kind_ == Reference::parse_and_store) rows_.emplace(dir_ + "/spans.db");
    listen_fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  ~ReferenceServer() {
    stopping_ = true;
    acceptor_.join();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  unsigned short port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      set_socket_options(fd);
      const std::lock_guard<std::mutex> hold(lock_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  void serve_connection(int fd) {
    static constexpr std::string_view kOk =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    static constexpr std::string_view kUnavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    HttpConn conn(fd);
    HttpConn::Message m;
    while (!stopping_ && conn.read(m) == HttpConn::Read::message) {
      bool stored = true;
      if (kind_ == Reference::durable || kind_ == Reference::durable_rename) {
        stored = store(m.body);
      }
      if (kind_ == Reference::parse_and_store) stored = rows_->store(m.body);
      if (!conn.send(stored ? kOk : kUnavailable, {}) || m.close) break;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    open_.erase(fd);
    ::close(fd);
  }

  bool store(std::string_view body) {
    const std::string path = dir_ + "/" + std::to_string(next_file_++) + ".body";
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    kf::platform::FdGuard guard(fd);
    if (!(kf::platform::write_all(fd, body) && ::fsync(fd) == 0 && guard.close_now() == 0 &&
          ::rename(temp.c_str(), path.c_str()) == 0)) {
      return false;
    }
    if (kind_ != Reference::durable_rename) return true;
    // The rename reaches the disk only with its directory's flush.
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    kf::platform::FdGuard dir_guard(dir);
    return ::fsync(dir) == 0;
  }

  Reference kind_;
  std::string dir_;
  std::optional<SpanRowStore> rows_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_file_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
};

struct Load {
  double seconds = 0;
  std::size_t failed = 0;
  std::string failure;  // the first failure
};

// Posts every body once to /v1/traces from kClients threads, each over its
// own keep-alive connection (a new one after a failure or a close), the next
// body to whichever client is free; none is taken after kLoadLimit (or
// `limit`), and those left count as failed.
Load post_bodies(unsigned short port, const std::vector<std::string>& bodies, std::string_view type,
                 Clock::duration limit = kLoadLimit) {
  const std::string head_start =
      "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: ";
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> failed{0};
  std::mutex lock;
  std::string first_failure;
  auto note = [&](std::string why) {
    ++failed;
    const std::lock_guard<std::mutex> hold(lock);
    if (first_failure.empty()) first_failure = std::move(why);
  };
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      int fd = -1;
      std::optional<HttpConn> conn;
      std::string head;
      for (std::size_t i = next++; i < bodies.size() && Clock::now() < deadline; i = next++) {
        ++sent;
        if (fd < 0) {
          fd = connect_loopback(port);
          if (fd < 0) {
            note(std::string("connect: ") + std::strerror(errno));
            continue;
          }
          conn.emplace(fd);
        }
        head = head_start + std::to_string(bodies[i].size()) + "\r\n\r\n";
        HttpConn::Message reply;
        const HttpConn::Read got =
            conn->send(head, bodies[i]) ? conn->read(reply) : HttpConn::Read::failed;
        const unsigned status = got == HttpConn::Read::message ? status_of(reply.start_line) : 0;
        if (status != 200) {
          note(status != 0 ? "status " + std::to_string(status) + ": " +
                                 std::string(reply.body.substr(0, 200))
                           : std::string("connection failed"));
        }
        if (status == 0 || reply.close) {
          conn.reset();
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  Load out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.failed = failed + (bodies.size() - sent);
  if (sent < bodies.size() && first_failure.empty()) first_failure = "time limit reached";
  out.failure = first_failure;
  return out;
}

// A GET of `path` over a new connection: its status, or 0 when none came.
unsigned get_status(unsigned short port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  HttpConn conn(fd);
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n";
  HttpConn::Message m;
  const unsigned status =
      conn.send(head, {}) && conn.read(m) == HttpConn::Read::message ? status_of(m.start_line) : 0;
  ::close(fd);
  return status;
}

// ---- `kestrelfin serve` as a child ----

struct Serve {
  pid_t pid = -1;
  unsigned short port = 0;
  std::string dir;
};

// Starts `kestrelfin serve` on a free loopback port with its store, spool,
// working directory and error log in `dir`, with no other KESTRELFIN_
// variable set.
Serve spawn_serve(const std::string& dir) {
  Serve s;
  s.dir = dir;
  s.port = free_port();
  kf::platform::ChildSpec spec = kf::bench::serve_spec(g_binary, s.port, dir + "/store.db", dir);
  const int err =
      ::open((dir + "/serve.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  spec.out.kind = kf::platform::ChildStream::Kind::null;
  spec.err = {kf::platform::ChildStream::Kind::fd, err};
  auto child = kf::platform::spawn_child(spec);
  ::close(err);
  if (!child) fail_bench("cannot start kestrelfin serve: " + child.error().chained());
  s.pid = child->pid();
  g_children.push_back(s.pid);
  return s;
}

std::string serve_errors(const Serve& s) {
  auto text = kf::platform::read_file(s.dir + "/serve.err");
  return text ? text->substr(0, 2000) : std::string();
}

// Seconds from `since` until GET /healthz answers 200; none within
// kStartLimit or once the server has ended.
std::optional<double> wait_healthy(const Serve& s, Clock::time_point since) {
  while (Clock::now() - since < kStartLimit) {
    if (get_status(s.port, "/healthz") == 200) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    }
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
      g_children.erase(std::find(g_children.begin(), g_children.end(), s.pid));
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

void must_be_healthy(const Serve& s) {
  if (!wait_healthy(s, Clock::now()))
    fail_bench("kestrelfin serve did not answer: " + serve_errors(s));
}

// Ends the server with `sig` and reaps it (SIGKILL after 30 s): its usage.
rusage stop_serve(const Serve& s, int sig) {
  ::kill(s.pid, sig);
  rusage usage{};
  int status = 0;
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    const pid_t got = ::wait4(s.pid, &status, WNOHANG, &usage);
    if (got == s.pid || (got < 0 && errno != EINTR)) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "kestrelfin serve ignored signal %d for 30 s; killed\n", sig);
      ::kill(s.pid, SIGKILL);
      ::wait4(s.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  g_children.erase(std::find(g_children.begin(), g_children.end(), s.pid));
  return usage;
}

// A "Vm...:" figure of /proc/PID/status in KiB (VmRSS now, VmHWM the peak).
long proc_status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

std::size_t files_in(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double bytes_under(const std::string& dir) {
  std::error_code ec;
  double total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<double>(it->file_size(ec));
  }
  return total;
}

const char* verdict(bool met) { return met ? "PASS" : "FAIL"; }

// The runs' figures, as "[a b c]".
std::string each_run(const std::vector<double>& v, const char* format) {
  std::string out = "[";
  char cell[64];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(cell, sizeof cell, format, v[i]);
    if (i != 0) out += ' ';
    out += cell;
  }
  return out + "]";
}

void report_failures(const char* what, const Load& load) {
  if (load.failed != 0) {
    std::printf("   %s: %zu requests FAILED (first: %s)\n", what, load.failed,
                load.failure.c_str());
  }
}

// A "key: value" figure of /proc/PID/io (wchar: bytes through write calls).
double proc_io(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
  }
  return -1;
}

// What one load on a fresh `kestrelfin serve` gave.
struct Served {
  double rate = 0;          // requests/s
  double seconds = 0;       // the load's wall time
  double read_seconds = 0;  // of it, the closing read's
  double write_bytes = 0;   // through write calls during the load
  double spool_bytes = 0;   // in the spool afterwards
  double store_bytes = 0;   // store file, WAL and all, afterwards
};

// Posts `bodies` to a fresh `kestrelfin serve`; with `read_after`, the
// load's time runs until a GET of that path has answered 200 (a trace
// readable in full).
Served serve_load(const std::vector<std::string>& bodies, const std::string& name,
                  const std::string& read_after = {}) {
  const Serve s = spawn_serve(fresh_dir(name));
  must_be_healthy(s);
  const double written_before = proc_io(s.pid, "wchar: ");
  const Load load = post_bodies(s.port, bodies, "application/json");
  double read_seconds = 0;
  if (!read_after.empty()) {
    const auto start = Clock::now();
    const unsigned status = get_status(s.port, read_after);
    read_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 200) {
      report_failures("kestrelfin serve", load);
      int wstatus = 0;
      const bool ended = ::waitpid(s.pid, &wstatus, WNOHANG) == s.pid;
      fail_bench("GET " + read_after + " answered " + std::to_string(status) +
                 (ended ? " (serve ended, wait status " + std::to_string(wstatus) + ")" : "") +
                 ": " + serve_errors(s));
    }
  }
  // The rows of traces split over requests are written when the writer is
  // idle or before a read: a listing brings them up to date, so that the
  // write figure holds them.
  if (get_status(s.port, "/api/traces?limit=1") != 200) {
    fail_bench("GET /api/traces answered no 200: " + serve_errors(s));
  }
  const double written_after = proc_io(s.pid, "wchar: ");
  Served out;
  out.seconds = load.seconds + read_seconds;
  out.read_seconds = read_seconds;
  out.rate = static_cast<double>(bodies.size() - load.failed) / load.seconds;
  out.write_bytes = written_after - written_before;
  out.spool_bytes = bytes_under(s.dir + "/spool");
  out.store_bytes = bytes_under(s.dir) - out.spool_bytes;
  stop_serve(s, SIGTERM);
  report_failures("kestrelfin serve", load);
  std::filesystem::remove_all(s.dir);
  return out;
}

// Posts `bodies` to a reference server: requests/s. A fast reference takes
// the bodies again, up to 100 times, until a second has passed, so that its
// rate is not read off a few milliseconds (the parse-and-store floor takes
// them once: its rows would be upserts the second time).
double reference_rate(const std::vector<std::string>& bodies, Reference kind) {
  const std::string dir = kind == Reference::trivial ? std::string() : fresh_dir("floor");
  double seconds = 0;
  std::size_t answered = 0;
  {
    ReferenceServer server(kind, dir);
    const int rounds = kind == Reference::parse_and_store ? 1 : 100;
    for (int round = 0; round < rounds && seconds < 1.0; ++round) {
      const Load load = post_bodies(server.port(), bodies, "application/json");
      report_failures(reference_name(kind), load);
      seconds += load.seconds;
      answered += bodies.size() - load.failed;
    }
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return static_cast<double>(answered) / seconds;
}

void small_requests(int runs) {
  const std::vector<std::string> bodies = one_trace_bodies(2024, 1, kSmallRequests, 4, 24);
  double bytes = 0;
  for (const auto& b : bodies) bytes += static_cast<double>(b.size());
  std::printf(
      "1. small requests: %zu JSON exports of one trace (4 spans, %.0f bytes on average), "
      "%zu keep-alive clients\n",
      bodies.size(), bytes / static_cast<double>(bodies.size()), kClients);
  std::vector<double> served, floor, flushed_floor, trivial, written, spooled;
  for (int r = 0; r < runs; ++r) {
    const Served load = serve_load(bodies, "small-serve");
    served.push_back(load.rate);
    written.push_back(load.write_bytes / bytes);
    spooled.push_back(load.spool_bytes / bytes);
    floor.push_back(reference_rate(bodies, Reference::durable));
    flushed_floor.push_back(reference_rate(bodies, Reference::durable_rename));
    trivial.push_back(reference_rate(bodies, Reference::trivial));
  }
  const double a = median(served), b = median(floor), c = median(trivial);
  const double d = median(flushed_floor);
  std::printf("   (a) kestrelfin serve:                      %9.0f requests/s %s\n", a,
              each_run(served, "%.0f").c_str());
  std::printf("   (b) durable floor (write, fsync, rename):  %9.0f requests/s %s\n", b,
              each_run(floor, "%.0f").c_str());
  std::printf("   (c) trivial server:                        %9.0f requests/s %s\n", c,
              each_run(trivial, "%.0f").c_str());
  std::printf("   (d) the same floor with its rename flushed (directory fsync): %.0f requests/s %s\n",
              d, each_run(flushed_floor, "%.0f").c_str());
  std::printf("   served / durable floor: %.3f (target >= 0.5) %s\n", a / b, verdict(a / b >= 0.5));
  std::printf("   served / floor with its rename flushed: %.3f; that floor / durable floor: %.3f\n",
              a / d, d / b);
  g_figures.one_trace = a / b;
  std::printf("   served / trivial:       %.3f (target >= 0.1) %s\n", a / c, verdict(a / c >= 0.1));
  std::printf(
      "   write calls' bytes per received byte: %.2f %s; spool bytes per received byte: "
      "%.2f %s\n",
      median(written), each_run(written, "%.2f").c_str(), median(spooled),
      each_run(spooled, "%.2f").c_str());
}

void batched_load(int runs) {
  const std::vector<std::string> bodies = batched_bodies();
  double bytes = 0;
  for (const auto& b : bodies) bytes += static_cast<double>(b.size());
  const double spans = static_cast<double>(kBatchedExports * kSpansPerExport);
  std::printf(
      "2. SDK-batched load: %zu JSON exports of %zu spans (traces of %zu spans, %zu in "
      "flight; %.0f KB on average, %.1f MB in all), %zu keep-alive clients\n",
      bodies.size(), kSpansPerExport, kSpansPerBatchedTrace, kTracesInFlight,
      bytes / static_cast<double>(bodies.size()) / 1e3, bytes / 1e6, kClients);
  std::vector<double> served, floor, stored, trivial, written, spooled, store_size;
  const double per_export = spans / static_cast<double>(bodies.size());
  for (int r = 0; r < runs; ++r) {
    const Served load = serve_load(bodies, "batched-serve");
    served.push_back(load.rate * per_export);
    written.push_back(load.write_bytes / bytes);
    spooled.push_back(load.spool_bytes / bytes);
    store_size.push_back(load.store_bytes / bytes);
    floor.push_back(reference_rate(bodies, Reference::durable) * per_export);
    stored.push_back(reference_rate(bodies, Reference::parse_and_store) * per_export);
    trivial.push_back(reference_rate(bodies, Reference::trivial) * per_export);
  }
  const double a = median(served), b = median(floor), p = median(stored), c = median(trivial);
  std::printf("   (a) kestrelfin serve:      %10.0f spans/s %s\n", a,
              each_run(served, "%.0f").c_str());
  std::printf("   (b) durable floor:         %10.0f spans/s %s\n", b,
              each_run(floor, "%.0f").c_str());
  std::printf("   (p) parse-and-store floor: %10.0f spans/s %s\n", p,
              each_run(stored, "%.0f").c_str());
  std::printf("   (c) trivial server:        %10.0f spans/s %s\n", c,
              each_run(trivial, "%.0f").c_str());
  std::printf("   served / durable floor: %.3f\n", a / b);
  std::printf("   served / parse-and-store floor: %.3f (target >= 0.8) %s\n", a / p,
              verdict(a / p >= 0.8));
  g_figures.batches = a / p;
  std::printf("   served / trivial: %.3f\n", a / c);
  const double w = median(written), sp = median(spooled);
  g_figures.write_bytes = w;
  g_figures.spool_bytes = sp;
  std::printf("   write calls' bytes per received byte: %.2f %s (target <= 5) %s\n", w,
              each_run(written, "%.2f").c_str(), verdict(w <= 5));
  std::printf("   spool bytes per received byte:        %.2f %s (target <= 2) %s\n", sp,
              each_run(spooled, "%.2f").c_str(), verdict(sp <= 2));
  std::printf("   spool bytes per span: %.0f; store bytes per received byte: %.2f\n",
              sp * bytes / spans, median(store_size));
}

// The exports of one long run (`long_run`) or of as many short ones: 1,000
// requests of 10 spans, the long run's spans in the order they start.
std::vector<std::string> long_run_bodies(bool one_trace) {
  constexpr std::size_t kRequests = 1000;
  constexpr std::size_t kSpansPerRequest = 10;
  Rng rng(4242);
  std::vector<std::string> out;
  out.reserve(kRequests);
  if (one_trace) {
    const std::vector<BenchSpan> spans =
        bench_trace(rng, 8000000, kRequests * kSpansPerRequest, 12, 1);
    for (std::size_t i = 0; i < kRequests; ++i) {
      const std::vector<BenchSpan> part(
          spans.begin() + static_cast<std::ptrdiff_t>(i * kSpansPerRequest),
          spans.begin() + static_cast<std::ptrdiff_t>((i + 1) * kSpansPerRequest));
      out.push_back(export_json(part));
    }
    return out;
  }
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::uint64_t trace = 9000000 + i;
    out.push_back(export_json(bench_trace(rng, trace, kSpansPerRequest, 12, trace * 16 + 1)));
  }
  return out;
}

// The read that ends a long-run load: the long trace, or the last of the
// short ones.
std::string long_run_read(bool one_trace) {
  return "/api/traces/" + id_hex(kTraceIdHigh, one_trace ? 8000000 : 9000999, true);
}

void long_run(int runs) {
  const std::vector<std::string> long_bodies = long_run_bodies(true);
  const std::vector<std::string> short_bodies = long_run_bodies(false);
  std::printf(
      "5. one long run: a trace of 10,000 spans in 1,000 requests of 10 spans, against "
      "1,000 traces of 10 spans, %zu keep-alive clients\n",
      kClients);
  std::vector<double> long_s, short_s, long_read, short_read;
  for (int r = 0; r < runs; ++r) {
    const Served l = serve_load(long_bodies, "long-run", long_run_read(true));
    const Served sh = serve_load(short_bodies, "short-runs", long_run_read(false));
    long_s.push_back(l.seconds);
    long_read.push_back(l.read_seconds);
    short_s.push_back(sh.seconds);
    short_read.push_back(sh.read_seconds);
  }
  const double l = median(long_s), sh = median(short_s);
  std::printf("   one trace in 1,000 requests: %7.2f s %s\n", l, each_run(long_s, "%.2f").c_str());
  std::printf("   1,000 traces:                %7.2f s %s\n", sh,
              each_run(short_s, "%.2f").c_str());
  std::printf("   of which the closing GET: long %.2f s %s, short %.3f s %s\n", median(long_read),
              each_run(long_read, "%.2f").c_str(), median(short_read),
              each_run(short_read, "%.3f").c_str());
  std::printf("   long / short: %.2f (target <= 1.5) %s\n", l / sh, verdict(l / sh <= 1.5));
  g_figures.long_run = l / sh;
}

// Seconds from spawning a serve over `dir` to its first 200 from /healthz;
// the server is then stopped.
double start_up_seconds(const std::string& dir) {
  const auto since = Clock::now();
  const Serve s = spawn_serve(dir);
  const std::optional<double> up = wait_healthy(s, since);
  if (!up) {
    const std::string errors = serve_errors(s);
    if (std::find(g_children.begin(), g_children.end(), s.pid) != g_children.end()) {
      stop_serve(s, SIGKILL);
    }
    fail_bench("kestrelfin serve did not answer within the start-up limit: " + errors);
  }
  stop_serve(s, SIGTERM);
  return *up;
}

void start_up(int runs) {
  std::printf("3. start-up: spawn to the first 200 from GET /healthz\n");
  // The stored receipts: tiny one-trace exports, posted once.
  const std::string full = fresh_dir("startup-receipts");
  {
    const std::vector<std::string> bodies = one_trace_bodies(77, 5000000, kStoredReceipts, 2, 4);
    const Serve s = spawn_serve(full);
    must_be_healthy(s);
    const Load load = post_bodies(s.port, bodies, "application/json", kFillLimit);
    stop_serve(s, SIGTERM);
    report_failures("making the receipts", load);
    std::printf(
        "   made %zu receipts (exports of one 2-span trace, %zu bytes) with %zu clients in "
        "%.1f s (%.0f requests/s); spool: %zu files, store and spool: %.0f MB\n",
        bodies.size() - load.failed, bodies.front().size(), kClients, load.seconds,
        static_cast<double>(bodies.size() - load.failed) / load.seconds, files_in(full + "/spool"),
        bytes_under(full) / 1e6);
  }
  std::vector<double> empty, stored;
  for (int r = 0; r < runs; ++r) {
    const std::string dir = fresh_dir("startup-empty");
    empty.push_back(start_up_seconds(dir) * 1e3);
    std::filesystem::remove_all(dir);
    stored.push_back(start_up_seconds(full) * 1e3);
  }
  const double e = median(empty), s = median(stored);
  const double bound = 2 * e + 1000;
  std::printf("   empty store and spool:  %8.1f ms %s\n", e, each_run(empty, "%.1f").c_str());
  std::printf("   %6zu stored receipts: %8.1f ms %s\n", kStoredReceipts, s,
              each_run(stored, "%.1f").c_str());
  std::printf("   after the start-ups the spool holds %zu files\n", files_in(full + "/spool"));
  std::printf("   with receipts < 2 x empty + 1 s = %.1f ms: %s\n", bound, verdict(s < bound));
  g_figures.start_up = s / bound;
  std::filesystem::remove_all(full);
}

struct Growth {
  double wait4_bytes = 0;  // ru_maxrss of the ended server minus its idle RSS
  double hwm_bytes = 0;    // VmHWM just before the end minus the idle RSS
};

// The peak RSS of `s` above its idle RSS once it has taken one POST of
// `body`; the server is then ended.
Growth peak_growth(const Serve& s, const std::string& body, const char* type) {
  must_be_healthy(s);
  std::this_thread::sleep_for(200ms);
  const long idle_kib = proc_status_kib(s.pid, "VmRSS:");
  const Load load = post_bodies(s.port, {body}, type);
  report_failures("memory post", load);
  const long hwm_kib = proc_status_kib(s.pid, "VmHWM:");
  const rusage usage = stop_serve(s, SIGKILL);
  std::filesystem::remove_all(s.dir);
  return Growth{static_cast<double>(usage.ru_maxrss - idle_kib) * 1024,
                static_cast<double>(hwm_kib - idle_kib) * 1024};
}

void memory(std::vector<Serve> json_servers, std::vector<Serve> pb_servers) {
  const std::string json_body = memory_body(72, export_json);
  const std::string pb_body = memory_body(150, export_protobuf);
  std::printf(
      "4. memory: one export posted alone to a fresh kestrelfin serve, peak RSS above idle\n");
  for (auto [name, body, type, servers] :
       {std::tuple{"JSON", &json_body, "application/json", &json_servers},
        std::tuple{"protobuf", &pb_body, "application/x-protobuf", &pb_servers}}) {
    if (body->size() > kf::server::kRequestBodyLimitBytes) {
      fail_bench(std::string(name) + " body too large: " + std::to_string(body->size()));
    }
    const double size = static_cast<double>(body->size());
    std::vector<double> wait4_ratio, hwm_ratio;
    for (const Serve& s : *servers) {
      const Growth g = peak_growth(s, *body, type);
      wait4_ratio.push_back(g.wait4_bytes / size);
      hwm_ratio.push_back(g.hwm_bytes / size);
    }
    const double ratio = median(wait4_ratio);
    (servers == &json_servers ? g_figures.memory_json : g_figures.memory_pb) = ratio;
    std::printf(
        "   %-8s body of %.2f MiB: peak above idle %.1f MiB = %.2f x body %s (VmHWM: %.2f x) "
        "(target < 8) %s\n",
        name, size / 1048576.0, ratio * size / 1048576.0, ratio,
        each_run(wait4_ratio, "%.2f").c_str(), median(hwm_ratio), verdict(ratio < 8));
  }
}

// The acceptance figures measured, one line each: the ratio, its target
// and whether it is met.
void print_figures() {
  std::printf("acceptance figures (medians):\n");
  const auto line = [](const char* what, const std::optional<double>& v, const char* target,
                       bool met) {
    if (v) std::printf("   %-58s %8.3f (target %s) %s\n", what, *v, target, verdict(met));
  };
  const Figures& f = g_figures;
  line("1. one-trace requests / durable floor", f.one_trace, ">= 0.5", f.one_trace >= 0.5);
  line("2. SDK batches / parse-and-store floor", f.batches, ">= 0.8", f.batches >= 0.8);
  line("3. one trace in 1,000 requests / 1,000 traces", f.long_run, "<= 1.5", f.long_run <= 1.5);
  line("4. write calls' bytes per received byte (SDK batches)", f.write_bytes, "<= 5",
       f.write_bytes <= 5);
  line("4. spool bytes per received byte (SDK batches)", f.spool_bytes, "<= 2", f.spool_bytes <= 2);
  line("5. start-up with receipts / (2 x empty + 1 s)", f.start_up, "< 1", f.start_up < 1);
  line("5. JSON body's peak above idle / body", f.memory_json, "< 8", f.memory_json < 8);
  line("5. protobuf body's peak above idle / body", f.memory_pb, "< 8", f.memory_pb < 8);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::set<int> parts = {1, 2, 3, 4, 5};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      parts.clear();
      for (const char* p = argv[++i]; *p != '\0'; ++p) {
        if (*p >= '1' && *p <= '5') parts.insert(*p - '0');
      }
    } else if (arg == "--binary" && i + 1 < argc) {
      g_binary = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: otlp_server_bench [--runs N] [--only 1,2,3,4,5] [--binary PATH]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_base_dir = (std::filesystem::temp_directory_path() /
                ("kf-otlp-server-bench-" + std::to_string(::getpid())))
                   .string();
  std::filesystem::remove_all(g_base_dir);
  std::filesystem::create_directories(g_base_dir);

  // The memory part's servers start before any large input is built: a
  // spawned child's ru_maxrss starts from the spawning process's resident
  // size.
  std::vector<Serve> json_servers, pb_servers;
  if (parts.contains(4)) {
    for (int r = 0; r < runs; ++r) {
      json_servers.push_back(spawn_serve(fresh_dir("memory-json-" + std::to_string(r))));
      pb_servers.push_back(spawn_serve(fresh_dir("memory-pb-" + std::to_string(r))));
    }
  }

  std::printf("otlp_server_bench: medians of %d runs\n", runs);
  if (parts.contains(1)) small_requests(runs);
  if (parts.contains(2)) batched_load(runs);
  if (parts.contains(3)) start_up(runs);
  if (parts.contains(4)) memory(std::move(json_servers), std::move(pb_servers));
  if (parts.contains(5)) long_run(runs);
  print_figures();
  std::filesystem::remove_all(g_base_dir);
  return 0;
}
