// Cost of a stored audit over HTTP against the store read beneath it.
//
// Stores N generated traces of one agent (default 1,000; 15 to 30 steps each
// with a report), times one in-process `all_stored` read of the store (the
// median of several), then starts the server in process on a loopback port
// and times R non-hermetic POST /api/audit requests (default 50) of one
// 50-step trace of that agent over the program's HTTP client; the trace keeps
// its id, so each audit replaces its own row. An audit reads the agent's
// history in one pass, analyses the trace, saves it and reads the knowledge
// base; the target is a 95th percentile of at most 5 times the read.
//
// Then the memory of concurrent audits: C clients (default 16) post one
// hermetic audit each of a 50,000-step trace at once, to a server whose audit
// slots are the machine's processors (at least 2), S, and to one admitting
// all C at once. The server's peak RSS above its idle RSS is measured for
// each and for one audit alone; the target is a bounded peak of at most S
// times the single audit's plus the C bodies, which the connections hold
// while their audits wait (the unbounded peak is shown beside it). The peak is reset through
// /proc/self/clear_refs between runs; the request bodies are made before it, and the client sends
// them without copying.
//
// Usage: api_audit_bench [--rows N] [--requests R] [--concurrent C]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rng.h"
#include "bench_rows.h"
#include "core/json/json_writer.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "server/http_server.h"
#include "server/router.h"
#include "store/trace_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using kf::bench::Rng;

constexpr const char* kAgent = "audited-agent";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The request body: {"trace": a native trace of `steps` steps}, reasoning
// and tool calls mixed, with some repeated calls for the metrics to find.
std::string audit_request_body(Rng& rng, std::size_t steps) {
  std::string t = "{\"trace\":{\"trace_id\":\"audited-run\",\"agent_name\":\"";
  t += kAgent;
  t += "\",\"framework\":\"native\",\"steps\":[";
  for (std::size_t i = 0; i < steps; ++i) {
    if (i != 0) t += ',';
    const bool tool = i % 3 == 1;
    t += "{\"id\":" + std::to_string(i + 1) + ",\"type\":\"";
    t += tool ? "tool_call" : "reasoning";
    t += "\",\"content\":";
    kf::json::append_escaped(t, kf::bench::bench_prose(rng, 20 + rng.below(40)));
    t += ",\"tokens\":" + std::to_string(50 + rng.below(900));
    if (tool) {
      t += ",\"tool_name\":\"tool-" + std::to_string(rng.below(4)) + "\",\"tool_success\":true";
    }
    t += '}';
  }
  t += "]}}";
  return t;
}

// A "Vm...:" figure of this process's status in KiB (VmRSS now, VmHWM the
// peak since the last reset).
long self_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Resets VmHWM to the current RSS; false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak RSS rise in MiB while `clients` post `body` to a fresh in-process
// server with `slots` audit slots; negative when an audit failed.
double audit_peak_rise_mib(const kf::TraceStore& store, const std::string& body,
                           std::size_t clients, std::size_t slots) {
  auto server = kf::server::HttpServer::create();
  if (!server) return -1;
  kf::server::AppState state{store,
                             std::make_shared<const std::string>("spool"),
                             kf::server::EventSender::create(),
                             (*server)->blocking_pool(),
                             {}};
  state.audit_slots = std::make_shared<kf::server::AsyncSlots>(slots);
  auto built = kf::server::build_router(std::move(state), std::nullopt);
  if (!(*server)->listen(*kf::platform::parse_socket_address("127.0.0.1:0"))) return -1;
  (*server)->start(std::move(built.router));
  std::vector<kf::platform::HttpRequest> posts(clients);
  for (auto& post : posts) {
    post.method = "POST";
    post.url = "http://127.0.0.1:" + std::to_string((*server)->local_port()) + "/api/audit";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = body;
    post.timeouts.total = std::chrono::milliseconds(600'000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reset_peak_rss();
  const long idle = self_status_kib("VmRSS:");
  std::vector<int> statuses(clients, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto reply = kf::platform::http_request(posts[i]);
      statuses[i] = reply ? static_cast<int>(reply->status) : -1;
    });
  }
  for (auto& t : threads) t.join();
  const long peak = self_status_kib("VmHWM:");
  (*server)->stop();
  for (int st : statuses) {
    if (st != 200) return -1;
  }
  return static_cast<double>(peak - idle) / 1024.0;
}

double median_of(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000;
  std::size_t requests = 50;
  std::size_t concurrent = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--concurrent") == 0)
      concurrent = std::strtoull(argv[i + 1], nullptr, 10);
  }
  auto store = kf::TraceStore::open_in_memory().wait();
  if (!store) return 1;
  Rng rng(27);
  for (std::size_t i = 0; i < rows; ++i) kf::bench::store_bench_row(*store, i, kAgent, rng);

  std::vector<double> reads;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    auto all = store->all_stored().wait();
    reads.push_back(ms_since(start));
    if (!all || all->size() != rows) return 1;
  }
  const double read_ms = percentile(reads, 0.5);

  auto server = kf::server::HttpServer::create();
  if (!server) return 1;
  kf::server::AppState state{*store,
                             std::make_shared<const std::string>("spool"),
                             kf::server::EventSender::create(),
                             (*server)->blocking_pool(),
                             {}};
  auto built = kf::server::build_router(std::move(state), std::nullopt);
  if (auto bound = (*server)->listen(*kf::platform::parse_socket_address("127.0.0.1:0")); !bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().chained().c_str());
    return 1;
  }
  (*server)->start(std::move(built.router));
  kf::platform::HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string((*server)->local_port()) + "/api/audit";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = audit_request_body(rng, 50);
  post.timeouts.total = std::chrono::milliseconds(60'000);
  std::vector<double> times;
  for (std::size_t i = 0; i <= requests; ++i) {
    const auto start = Clock::now();
    auto reply = kf::platform::http_request(post);
    const double ms = ms_since(start);
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "POST /api/audit failed: %s\n",
                   reply ? reply->body.c_str() : reply.error().chained().c_str());
      return 1;
    }
    if (i != 0) times.push_back(ms);  // the first one warms the connection path
  }
  (*server)->stop();
  auto after = store->all_stored().wait();
  const std::size_t stored = after ? after->size() : 0;

  const double p50 = percentile(times, 0.5);
  const double p95 = percentile(times, 0.95);
  std::printf("rows %zu of one agent (%zu after the audits), %zu audits of 50 steps\n", rows,
              stored, times.size());
  std::printf("all_stored read (median of 7): %.1f ms\n", read_ms);
  std::printf("POST /api/audit: median %.1f ms, p95 %.1f ms\n", p50, p95);
  std::printf("ratio p95 / all_stored: %.2f (median: %.2f; target <= 5)\n", p95 / read_ms,
              p50 / read_ms);

  if (concurrent == 0) return 0;
  if (!reset_peak_rss()) {
    std::printf("memory of concurrent audits: skipped (/proc/self/clear_refs not writable)\n");
    return 0;
  }
  std::string big = audit_request_body(rng, 50'000);
  big.insert(big.size() - 1, ",\"hermetic\":true");
  const std::size_t slots = kf::server::default_audit_slot_count();
  std::vector<double> one, bounded, unbounded;
  for (int run = 0; run < 3; ++run) {
    one.push_back(audit_peak_rise_mib(*store, big, 1, slots));
    bounded.push_back(audit_peak_rise_mib(*store, big, concurrent, slots));
    unbounded.push_back(audit_peak_rise_mib(*store, big, concurrent, concurrent));
  }
  for (const auto* v : {&one, &bounded, &unbounded}) {
    if (*std::min_element(v->begin(), v->end()) < 0) {
      std::fprintf(stderr, "a concurrent audit failed\n");
      return 1;
    }
  }
  const double one_mib = median_of(one);
  const double bounded_mib = median_of(bounded);
  const double unbounded_mib = median_of(unbounded);
  std::printf("memory of %zu concurrent audits of 50,000 steps (body %.1f MiB), medians of 3:\n",
              concurrent, static_cast<double>(big.size()) / (1024.0 * 1024.0));
  std::printf("  one audit alone: peak rise %.0f MiB\n", one_mib);
  const double bound_mib = static_cast<double>(slots) * one_mib +
                           static_cast<double>(concurrent * big.size()) / (1024.0 * 1024.0);
  std::printf(
      "  %zu slots: peak rise %.0f MiB; ratio to %zu single audits + %zu bodies (%.0f MiB) "
      "%.2f (target <= 1) %s\n",
      slots, bounded_mib, slots, concurrent, bound_mib, bounded_mib / bound_mib,
      bounded_mib <= bound_mib ? "PASS" : "FAIL");
  std::printf("  no bound (%zu slots): peak rise %.0f MiB; ratio to one audit %.2f\n", concurrent,
              unbounded_mib, unbounded_mib / one_mib);
  return 0;
}
