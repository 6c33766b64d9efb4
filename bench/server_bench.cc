// The listing and dashboard routes of a large store, in speed and memory.
//
// Stores N generated traces (default 20,000; 10 agents, 15 to 30 steps each
// with a report and a diff line per step) in a store file through the
// store's own save_trace, starts `kestrelfin serve` on it as a child on a
// loopback port, and measures the served binary alone:
//  1. memory: the child's resident size (VmRSS of /proc/PID/status) just
//     before its first GET /api/traces after start-up, then its peak while
//     it answers (VmHWM, reset through /proc/PID/clear_refs where the kernel
//     allows it); the same for 3 later listings one after another. Each
//     peak's rise above idle over the reply's size, target <= 3;
//  2. speed: R rounds (default 50, after one round of warm-up), each a
//     GET /api/traces/:id of a random stored trace (the reference: one row
//     read, decoded and written), a GET /api/traces and a GET /api/dashboard,
//     over the program's HTTP client; the 95th percentile of each list route
//     over the reference's, target <= 20 each. GET /healthz is timed in the
//     same rounds and printed for scale;
//  3. for information, the two list routes when another connection has
//     stored a row just before each (the server cannot answer what it kept).
// The store and the server's files live in a fresh folder under the system's
// temporary folder, removed at the end.
//
// Usage: server_bench [--rows N] [--requests R] [--binary PATH]
// (PATH: the kestrelfin executable to serve with, by default the build's)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_rng.h"
#include "bench_rows.h"
#include "bench_serve.h"
#include "platform/child_process.h"
#include "platform/http_client.h"
#include "store/trace_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kf::bench::Rng;

constexpr double kSpeedTarget = 20.0;
constexpr double kMemoryTarget = 3.0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "server_bench: %s\n", why.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

const char* verdict(bool met) { return met ? "PASS" : "FAIL"; }

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released):
// the server's own listener binds it next.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A "Vm...:" figure of /proc/PID/status in bytes (VmRSS now, VmHWM the peak);
// -1 when it cannot be read.
double proc_status_bytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) * 1024.0;
  }
  return -1;
}

// Resets the child's peak resident size to its current one; false when the
// kernel refuses.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class Served {
 public:
  Served(const std::string& binary, const std::string& dir, const std::string& db)
      : port_(free_port()) {
    kf::platform::ChildSpec spec = kf::bench::serve_spec(binary, port_, db, dir);
    spec.out.kind = kf::platform::ChildStream::Kind::null;
    spec.err.kind = kf::platform::ChildStream::Kind::null;
    auto child = kf::platform::spawn_child(spec);
    if (!child) die("cannot start kestrelfin serve: " + child.error().chained());
    pid_ = child->pid();
    const auto deadline = Clock::now() + 120s;
    while (get("/healthz").status != 200) {
      if (Clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        die("kestrelfin serve did not answer");
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  // The reply to GET `path`; status 0 when none came.
  kf::platform::HttpReply get(const std::string& path) const {
    kf::platform::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeouts.connect = 2000ms;
    req.timeouts.total = 120000ms;
    auto reply = kf::platform::http_request(req);
    return reply ? std::move(*reply) : kf::platform::HttpReply{};
  }

  // Milliseconds for GET `path`; ends the bench unless it answers 200.
  double timed_get(const std::string& path, std::size_t* body_bytes = nullptr) const {
    const auto start = Clock::now();
    auto reply = get(path);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.status != 200) {
      die("GET " + path + " answered " + std::to_string(reply.status) + ": " +
          reply.body.substr(0, 200));
    }
    if (body_bytes != nullptr) *body_bytes = reply.body.size();
    return ms;
  }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

struct Timings {
  std::vector<double> one, list, dashboard, health;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 20'000;
  std::size_t requests = 50;
  std::string binary = KF_KESTRELFIN_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  if (rows == 0 || requests == 0) die("--rows and --requests take a positive count");

  char pattern[] = "/tmp/server_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
  const std::string dir = pattern;
  const std::string db = dir + "/store.db";
  {
    auto store = kf::TraceStore::open(db).wait();
    if (!store) die("open: " + store.error().chained());
    Rng rng(26);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
      kf::bench::store_bench_row(*store, i, "agent-" + std::to_string(i % 10), rng);
    }
    std::printf("stored %zu rows in %.1f s (%.1f MiB file)\n", rows,
                std::chrono::duration<double>(Clock::now() - start).count(),
                static_cast<double>(std::filesystem::file_size(db)) / 1048576.0);
  }

  bool all_met = true;
  {
    const Served server(binary, dir, db);

    // 1. memory: the first listing after start-up (nothing before it has
    // grown the heap or mapped the store), then later ones, each against the
    // resident size just before it.
    std::this_thread::sleep_for(300ms);
    std::size_t list_bytes = 0;
    std::printf("1. memory of GET /api/traces (peak RSS rise above idle over the reply's size)\n");
    for (const auto& [what, listings] :
         {std::pair{"first listing after start-up", 1}, std::pair{"3 later listings", 3}}) {
      const double idle = proc_status_bytes(server.pid(), "VmRSS:");
      const double idle_anon = proc_status_bytes(server.pid(), "RssAnon:");
      const bool reset = reset_peak(server.pid());
      for (int i = 0; i < listings; ++i) server.timed_get("/api/traces", &list_bytes);
      const double peak = proc_status_bytes(server.pid(), "VmHWM:");
      const double anon = proc_status_bytes(server.pid(), "RssAnon:");
      if (idle < 0 || peak < 0) {
        die("cannot read /proc/" + std::to_string(server.pid()) + "/status");
      }
      const double rise = std::max(0.0, peak - idle);
      const double ratio = rise / static_cast<double>(list_bytes);
      std::printf(
          "   %-29s idle %6.1f MiB, peak %6.1f MiB%s: rise %6.1f MiB = %5.2f x the "
          "%.2f MiB reply (target <= %.0f) %s\n",
          what, idle / 1048576.0, peak / 1048576.0, reset ? "" : " (VmHWM not reset)",
          rise / 1048576.0, ratio, static_cast<double>(list_bytes) / 1048576.0, kMemoryTarget,
          verdict(ratio <= kMemoryTarget));
      std::printf("   %-29s anonymous memory %.1f MiB before, %.1f MiB after\n", "",
                  idle_anon / 1048576.0, anon / 1048576.0);
      all_met = all_met && ratio <= kMemoryTarget;
    }

    // 2. speed: the routes interleaved, so that the machine's noise falls on
    // all of them alike.
    Rng pick(7);
    Timings t;
    std::size_t one_bytes = 0, dashboard_bytes = 0;
    for (std::size_t round = 0; round <= requests; ++round) {
      const std::string id = "/api/traces/trace-" + std::to_string(pick.below(rows));
      const double one = server.timed_get(id, &one_bytes);
      const double list = server.timed_get("/api/traces", &list_bytes);
      const double dashboard = server.timed_get("/api/dashboard", &dashboard_bytes);
      const double health = server.timed_get("/healthz");
      if (round == 0) continue;  // warm-up
      t.one.push_back(one);
      t.list.push_back(list);
      t.dashboard.push_back(dashboard);
      t.health.push_back(health);
    }
    const double ref95 = percentile(t.one, 0.95);
    std::printf("2. speed over %zu rounds (p50 / p95)\n", requests);
    std::printf("   GET /healthz           %8.3f / %8.3f ms\n", percentile(t.health, 0.5),
                percentile(t.health, 0.95));
    std::printf("   GET /api/traces/:id    %8.3f / %8.3f ms (reference, %zu bytes)\n",
                percentile(t.one, 0.5), ref95, one_bytes);
    const struct {
      const char* name;
      const std::vector<double>& times;
      std::size_t bytes;
    } routes[] = {{"GET /api/traces   ", t.list, list_bytes},
                  {"GET /api/dashboard", t.dashboard, dashboard_bytes}};
    for (const auto& r : routes) {
      const double p95 = percentile(r.times, 0.95);
      const double ratio = p95 / ref95;
      std::printf(
          "   %s     %8.3f / %8.3f ms (%.2f MiB): p95 ratio %.2f (median %.2f; target "
          "<= %.0f) %s\n",
          r.name, percentile(r.times, 0.5), p95, static_cast<double>(r.bytes) / 1048576.0, ratio,
          percentile(r.times, 0.5) / percentile(t.one, 0.5), kSpeedTarget,
          verdict(ratio <= kSpeedTarget));
      all_met = all_met && ratio <= kSpeedTarget;
    }

    // 3. the same after a change: another connection stores a row before
    // each round, so the server reads the summaries afresh instead of
    // answering the texts it kept.
    auto writer = kf::TraceStore::open(db).wait();
    if (!writer) die("open: " + writer.error().chained());
    Rng more(27);
    const std::size_t changed_rounds = std::max<std::size_t>(10, requests / 5);
    std::vector<double> changed_list, changed_dashboard;
    for (std::size_t round = 0; round < changed_rounds; ++round) {
      kf::bench::store_bench_row(*writer, rows + 2 * round, "agent-" + std::to_string(round % 10),
                                 more);
      changed_list.push_back(server.timed_get("/api/traces"));
      kf::bench::store_bench_row(*writer, rows + 2 * round + 1,
                                 "agent-" + std::to_string(round % 10), more);
      changed_dashboard.push_back(server.timed_get("/api/dashboard"));
    }
    std::printf(
        "3. after a change by another connection, %zu rounds (p50 / p95; for "
        "information)\n",
        changed_rounds);
    for (const auto& [name, times] : {std::pair{"GET /api/traces   ", &changed_list},
                                      std::pair{"GET /api/dashboard", &changed_dashboard}}) {
      std::printf("   %s     %8.3f / %8.3f ms: p95 over the reference's %.2f\n", name,
                  percentile(*times, 0.5), percentile(*times, 0.95),
                  percentile(*times, 0.95) / ref95);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", all_met ? "all targets met" : "some targets missed");
  return 0;
}
