// Throughput and per-request memory of the OTLP/HTTP receiver.
//
// Builds 200 JSON export batches of 500 GenAI spans (chat spans with token
// usage and prompt texts, tool spans with arguments), each batch of one
// trace id, deterministically (fixed seed). Then, each as the median of
// several runs:
//   in process: parse_otlp_json, redact_otlp_batch, the receipt's JSON, the
//     fsync'd spool write (file and directory) and save_trace of each trace
//     on a file store, batch after batch: the reference rate;
//   served: the receiver in process on a loopback port with its file store
//     and spool, 8 client threads posting the 200 batches over HTTP, plain
//     and gzip-compressed.
// Prints accepted spans per second, the served/in-process ratio (target at
// least 0.25) and gzip/identity time (target at most 1.5).
// Memory: one JSON and one protobuf body of close to 16 MiB, each posted
// alone to a freshly started `kestrelfin serve`; the server's peak RSS
// (wait4 rusage) above its idle RSS, against the body (target under 8x).
//
// Usage: otlp_server_bench [--runs N] (default 3) [--skip-memory | --only-memory]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rng.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "ingest/otlp_reader.h"
#include "otlp_trace_service.pb.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "server/http_server.h"
#include "server/otlp_spool.h"
#include "server/redaction.h"
#include "server/router.h"
#include "server/runtime.h"
#include "store/trace_store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kf::bench::Rng;
namespace pb = kf::otlp::collector::trace::v1;

constexpr std::size_t kBatches = 200;
constexpr std::size_t kSpansPerBatch = 500;
constexpr std::size_t kClients = 8;

const char* const kWords[] = {"the",  "agent",  "reads", "config", "file",   "and",
                              "then", "checks", "tests", "before", "writes", "patch",
                              "for",  "repo",   "build", "output", "plan",   "next"};

std::string bench_words(Rng& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s.push_back(' ');
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

struct BenchSpan {
  std::string trace_hex;
  std::string span_hex;
  bool tool = false;
  std::uint64_t start = 0;
  std::string text;  // prompt (chat) or arguments (tool)
  std::int64_t input = 0;
  std::int64_t output = 0;
};

std::string hex_n(std::uint64_t v, int digits) {
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 15];
  return s;
}

std::vector<BenchSpan> bench_spans(Rng& rng, std::uint64_t trace, std::size_t count,
                                   std::size_t words) {
  std::vector<BenchSpan> out;
  for (std::size_t i = 0; i < count; ++i) {
    BenchSpan s;
    s.trace_hex = hex_n(trace + 1, 32);
    s.span_hex = hex_n(i + 1, 16);
    s.tool = i % 3 == 2;
    s.start = 1734250000000000000ull + i * 1000000;
    if (s.tool) {
      s.text = "{\"query\":\"" + bench_words(rng, 3) + "\"}";
    } else {
      s.text = bench_words(rng, words);
      s.input = static_cast<std::int64_t>(rng.between(100, 4000));
      s.output = static_cast<std::int64_t>(rng.between(10, 400));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string attr_text(const char* key, const std::string& value) {
  return std::string("{\"key\":\"") + key + "\",\"value\":{\"stringValue\":\"" + value + "\"}}";
}

std::string bench_export_json(const std::vector<BenchSpan>& spans) {
  std::string out =
      "{\"resourceSpans\":[{\"resource\":{\"attributes\":[" + attr_text("service.name", "bench-agent") +
      "]},\"scopeSpans\":[{\"scope\":{\"name\":\"bench\"},\"spans\":[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const BenchSpan& s = spans[i];
    if (i != 0) out += ',';
    out += "{\"traceId\":\"" + s.trace_hex + "\",\"spanId\":\"" + s.span_hex + "\",\"name\":\"" +
           (s.tool ? "execute_tool search_files" : "chat gpt-4o") + "\",\"startTimeUnixNano\":\"" +
           std::to_string(s.start) + "\",\"attributes\":[";
    if (s.tool) {
      std::string escaped;
      for (char c : s.text) {
        if (c == '"') escaped += '\\';
        escaped += c;
      }
      out += attr_text("gen_ai.operation.name", "execute_tool") + "," +
             attr_text("gen_ai.tool.name", "search_files") + "," +
             attr_text("gen_ai.tool.call.arguments", escaped);
    } else {
      out += attr_text("gen_ai.operation.name", "chat") + "," +
             attr_text("gen_ai.request.model", "gpt-4o") +
             ",{\"key\":\"gen_ai.usage.input_tokens\",\"value\":{\"intValue\":\"" +
             std::to_string(s.input) +
             "\"}},{\"key\":\"gen_ai.usage.output_tokens\",\"value\":{\"intValue\":\"" +
             std::to_string(s.output) + "\"}}," + attr_text("gen_ai.prompt.0.content", s.text);
    }
    out += "]}";
  }
  out += "]}]}]}";
  return out;
}

std::string bench_export_protobuf(const std::vector<BenchSpan>& spans) {
  pb::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* a = rs->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("bench-agent");
  auto* ss = rs->add_scope_spans();
  auto bytes_of = [](const std::string& hex) {
    std::string b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
  };
  for (const BenchSpan& s : spans) {
    auto* sp = ss->add_spans();
    sp->set_trace_id(bytes_of(s.trace_hex));
    sp->set_span_id(bytes_of(s.span_hex));
    sp->set_name(s.tool ? "execute_tool search_files" : "chat gpt-4o");
    sp->set_start_time_unix_nano(s.start);
    auto add = [sp](const char* key) {
      auto* at = sp->add_attributes();
      at->set_key(key);
      return at->mutable_value();
    };
    if (s.tool) {
      add("gen_ai.operation.name")->set_string_value("execute_tool");
      add("gen_ai.tool.name")->set_string_value("search_files");
      add("gen_ai.tool.call.arguments")->set_string_value(s.text);
    } else {
      add("gen_ai.operation.name")->set_string_value("chat");
      add("gen_ai.request.model")->set_string_value("gpt-4o");
      add("gen_ai.usage.input_tokens")->set_int_value(s.input);
      add("gen_ai.usage.output_tokens")->set_int_value(s.output);
      add("gen_ai.prompt.0.content")->set_string_value(s.text);
    }
  }
  return req.SerializeAsString();
}

std::string bench_gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fresh_dir(const std::string& name) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/kf-otlp-bench-" +
                          std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Seconds for the in-process road over every batch.
double in_process_seconds(const std::vector<std::string>& batches) {
  const std::string dir = fresh_dir("inproc");
  auto store = kf::TraceStore::open(dir + "/store.db").wait();
  if (!store) std::exit(1);
  const std::string spool = dir + "/spool";
  const auto start = Clock::now();
  for (const std::string& body : batches) {
    auto traces = kf::parse_otlp_json(body);
    if (!traces) std::exit(1);
    kf::server::OtlpSpoolReceipt receipt;
    receipt.source_payload_sha256 = kf::sha256_hex(body);
    receipt.traces = kf::server::redact_otlp_batch(std::move(*traces), receipt.source_payload_sha256);
    receipt.received_at = kf::text::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        kf::platform::system_clock().utc_now()));
    receipt.transport = "otlp_http_json";
    receipt.content_encoding = "identity";
    const std::string bytes = kf::server::write_otlp_spool_receipt_json(receipt);
    if (!kf::server::write_otlp_spool_receipt(spool, bytes)) std::exit(1);
    for (const auto& t : receipt.traces) {
      if (!store->save_trace(t, std::nullopt).wait()) std::exit(1);
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove_all(dir);
  return s;
}

// Seconds for 8 clients to post every batch to a receiver in process.
double served_seconds(const std::vector<std::string>& bodies, bool gzip) {
  const std::string dir = fresh_dir(gzip ? "gzip" : "plain");
  auto store = kf::TraceStore::open(dir + "/store.db").wait();
  auto server = kf::server::HttpServer::create();
  if (!store || !server) std::exit(1);
  kf::server::AppState state{*store, std::make_shared<const std::string>(dir + "/spool"),
                             kf::server::EventSender::create(),
                             &(*server)->runtime().blocking_pool(), {}};
  auto built = kf::server::build_router(std::move(state), std::nullopt);
  if (!(*server)->listen(*kf::platform::parse_socket_address("127.0.0.1:0"))) std::exit(1);
  (*server)->start(std::move(built.router));
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->local_port()) + "/v1/traces";

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < bodies.size(); i = next++) {
        kf::platform::HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.body = bodies[i];
        req.headers = {{"Content-Type", "application/json"}};
        if (gzip) req.headers.push_back({"Content-Encoding", "gzip"});
        req.timeouts.total = std::chrono::milliseconds(60000);
        auto reply = kf::platform::http_request(req);
        if (!reply || reply->status != 200) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) {
    std::fprintf(stderr, "%zu requests failed\n", failed.load());
    std::exit(1);
  }
  (*server)->stop();
  server->reset();
  std::filesystem::remove_all(dir);
  return s;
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

unsigned short bench_free_port() {
  auto server = kf::server::HttpServer::create();
  if (!server || !(*server)->listen(*kf::platform::parse_socket_address("127.0.0.1:0"))) return 0;
  return (*server)->local_port();
}

// A fresh `kestrelfin serve` with its own store and spool. Started before
// the bench builds its large inputs: a spawned child's ru_maxrss starts from
// the spawning process's resident size.
struct ServeChild {
  pid_t pid = -1;
  std::string base;
  std::string dir;
};

ServeChild spawn_serve(const std::string& name) {
  ServeChild child;
  child.dir = fresh_dir(name);
  const unsigned short port = bench_free_port();
  const std::string port_text = std::to_string(port);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("KESTRELFIN_")) env_text.emplace_back(*e);
  }
  env_text.push_back("KESTRELFIN_OTLP_SPOOL_DIR=" + child.dir + "/spool");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string db = child.dir + "/store.db";
  const char* argv[] = {KF_KESTRELFIN_BINARY, "serve", "--port", port_text.c_str(), "--db",
                        db.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  child.base = "http://127.0.0.1:" + port_text;
  return child;
}

struct PeakGrowth {
  long wait4_bytes = 0;  // ru_maxrss of the ended server minus its idle RSS
  long hwm_bytes = 0;    // VmHWM just before the end minus the idle RSS
};

// The server's peak RSS above its idle RSS once it has taken one POST of
// `body`; the server is ended.
PeakGrowth served_peak_growth(const ServeChild& child, const std::string& body, const char* type) {
  kf::platform::HttpRequest probe;
  probe.url = child.base + "/healthz";
  probe.timeouts.connect = std::chrono::milliseconds(500);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = kf::platform::http_request(probe);
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!up) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = proc_status_kib(child.pid, "VmRSS:");

  kf::platform::HttpRequest req;
  req.method = "POST";
  req.url = child.base + "/v1/traces";
  req.body = body;
  req.headers = {{"Content-Type", type}};
  req.timeouts.total = std::chrono::milliseconds(120000);
  auto reply = kf::platform::http_request(req);
  if (!reply || reply->status != 200) {
    std::fprintf(stderr, "memory post failed: %u %s\n", reply ? reply->status : 0,
                 reply ? reply->body.c_str() : reply.error().chained().c_str());
  }
  const long hwm_kib = proc_status_kib(child.pid, "VmHWM:");
  ::kill(child.pid, SIGKILL);
  int status = 0;
  struct rusage usage {};
  ::wait4(child.pid, &status, 0, &usage);
  std::filesystem::remove_all(child.dir);
  return PeakGrowth{(usage.ru_maxrss - idle_kib) * 1024, (hwm_kib - idle_kib) * 1024};
}

// Spans in one request body of close to 16 MiB, under the step bound.
std::vector<BenchSpan> spans_for_size(std::size_t words, std::size_t count) {
  Rng rng(99);
  return bench_spans(rng, 7777, count, words);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool memory = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--skip-memory") == 0) memory = false;
    if (std::strcmp(argv[i], "--only-memory") == 0) runs = 0;
  }

  ServeChild json_server;
  ServeChild pb_server;
  if (memory) {
    json_server = spawn_serve("memory-json");
    pb_server = spawn_serve("memory-pb");
  }

  Rng rng(2024);
  std::vector<std::string> plain;
  std::vector<std::string> compressed;
  std::size_t plain_bytes = 0;
  for (std::size_t b = 0; b < kBatches; ++b) {
    plain.push_back(bench_export_json(bench_spans(rng, b, kSpansPerBatch, 24)));
    compressed.push_back(bench_gzip(plain.back()));
    plain_bytes += plain.back().size();
  }
  const double spans = static_cast<double>(kBatches * kSpansPerBatch);
  std::printf("batches: %zu of %zu spans, %.1f MB JSON\n", kBatches, kSpansPerBatch,
              static_cast<double>(plain_bytes) / 1e6);

  std::vector<double> inproc;
  std::vector<double> served;
  std::vector<double> gz;
  for (int r = 0; r < runs; ++r) {
    inproc.push_back(in_process_seconds(plain));
    served.push_back(served_seconds(plain, false));
    gz.push_back(served_seconds(compressed, true));
  }
  if (runs == 0) {
    inproc.push_back(1);
    served.push_back(1);
    gz.push_back(1);
  }
  const double in_rate = spans / median(inproc);
  const double served_rate = spans / median(served);
  const double gzip_ratio = median(gz) / median(served);
  std::printf("in process (parse, redact, fsync'd spool, save_trace): %.0f spans/s (median %.3f s)\n",
              in_rate, median(inproc));
  std::printf("served, 8 clients, identity: %.0f spans/s (median %.3f s)\n", served_rate, median(served));
  std::printf("served, 8 clients, gzip:     %.0f spans/s (median %.3f s)\n", spans / median(gz), median(gz));
  std::printf("served / in process: %.2f (target >= 0.25) %s\n", served_rate / in_rate,
              served_rate / in_rate >= 0.25 ? "met" : "MISSED");
  std::printf("gzip / identity time: %.2f (target <= 1.5) %s\n", gzip_ratio,
              gzip_ratio <= 1.5 ? "met" : "MISSED");

  if (memory) {
    // Just under 16 MiB each and under the 50000-step bound: a first
    // build tells the size of a span, a second fills the limit.
    constexpr double kTarget = 16.0e6;
    auto sized = [&](std::size_t words, auto encode) {
      std::size_t count = 4000;
      std::string body = encode(spans_for_size(words, count));
      count = static_cast<std::size_t>(static_cast<double>(count) * kTarget /
                                       static_cast<double>(body.size()));
      return encode(spans_for_size(words, count));
    };
    std::string json_body = sized(72, bench_export_json);
    std::string pb_body = sized(150, bench_export_protobuf);
    for (auto [name, body, type, child] :
         {std::tuple{"JSON", &json_body, "application/json", &json_server},
          std::tuple{"protobuf", &pb_body, "application/x-protobuf", &pb_server}}) {
      if (body->size() > kf::server::kRequestBodyLimitBytes) {
        std::fprintf(stderr, "%s body too large: %zu\n", name, body->size());
        return 1;
      }
      const PeakGrowth growth = served_peak_growth(*child, *body, type);
      const double size = static_cast<double>(body->size());
      const double ratio = static_cast<double>(growth.wait4_bytes) / size;
      std::printf("memory, one %s body of %.1f MiB: peak RSS above idle %.1f MiB = %.2f x body "
                  "(VmHWM: %.2f x; target < 8) %s\n",
                  name, size / 1048576.0, static_cast<double>(growth.wait4_bytes) / 1048576.0,
                  ratio, static_cast<double>(growth.hwm_bytes) / size, ratio < 8 ? "met" : "MISSED");
    }
  }
  return 0;
}
