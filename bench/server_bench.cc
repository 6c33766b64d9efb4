// Cost of the dashboard route against the store read beneath it.
//
// Stores N generated traces (default 10,000; 10 agents, 15 to 30 steps each
// with a report and a diff line per step) in an in-memory store, times one
// in-process `all_stored` read of it (the median of several), then starts
// the server in process on a loopback port and times R GET /api/dashboard
// requests (default 50) over the program's HTTP client. The dashboard reads
// the table twice (its rows, then the agent ranking), so 2 is the floor of
// the ratio; the target is a 95th percentile of at most 3 times the read.
//
// Usage: server_bench [--rows N] [--requests R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rng.h"
#include "bench_rows.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "server/http_server.h"
#include "server/router.h"
#include "store/trace_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using kf::bench::Rng;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 10'000;
  std::size_t requests = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::strtoull(argv[i + 1], nullptr, 10);
  }
  auto store = kf::TraceStore::open_in_memory().wait();
  if (!store) return 1;
  Rng rng(26);
  for (std::size_t i = 0; i < rows; ++i) {
    kf::bench::store_bench_row(*store, i, "agent-" + std::to_string(i % 10), rng);
  }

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
  kf::server::AppState state{*store, std::make_shared<const std::string>("spool"),
                             kf::server::EventSender::create(), nullptr, {}};
  auto built = kf::server::build_router(std::move(state), std::nullopt);
  if (auto bound = (*server)->listen(*kf::platform::parse_socket_address("127.0.0.1:0")); !bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().chained().c_str());
    return 1;
  }
  (*server)->start(std::move(built.router));
  kf::platform::HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string((*server)->local_port()) + "/api/dashboard";
  std::vector<double> times;
  std::size_t body_bytes = 0;
  for (std::size_t i = 0; i <= requests; ++i) {
    const auto start = Clock::now();
    auto reply = kf::platform::http_request(get);
    const double ms = ms_since(start);
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "GET /api/dashboard failed\n");
      return 1;
    }
    body_bytes = reply->body.size();
    if (i != 0) times.push_back(ms);  // the first one warms the connection path
  }
  (*server)->stop();

  const double p50 = percentile(times, 0.5);
  const double p95 = percentile(times, 0.95);
  std::printf("rows %zu, dashboard body %zu bytes, %zu requests\n", rows, body_bytes, times.size());
  std::printf("all_stored read (median of 7): %.1f ms\n", read_ms);
  std::printf("GET /api/dashboard: median %.1f ms, p95 %.1f ms\n", p50, p95);
  std::printf("ratio p95 / all_stored: %.2f (median: %.2f; target <= 3)\n",
              p95 / read_ms, p50 / read_ms);
  return 0;
}
