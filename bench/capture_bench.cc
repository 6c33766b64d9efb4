// Run capture benchmark: the terminal hook of a Codex run over a generated
// rollout of 5,000 steps whose tool outputs fill it to just under 64 MiB
// (the transcript limit; the normaliser cuts each output to 2,000
// characters).
//
// 1. Time: `agent hook --host codex --event stop` of the built executable,
//    against a reference measured in the same run: reading the file's JSON
//    lines with the JSON core in process, plus a hermetic `audit` (the built
//    executable) of the normalised 5,000-step trace written raw. Targets:
//    the hook inside the 60 s hook time-out and within 1.5 times the
//    reference.
// 2. Memory: the hook process's peak resident set (wait4 rusage) against the
//    file size; target under 6 times.
//
// Usage: build/bench/capture_bench [--repeat N]   (medians over N, default 3)
// Not part of the test suite.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_rng.h"
#include "core/json/json_reader.h"
#include "core/model/trace.h"
#include "hosts/host_transcript.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kTurns = 2500;  // a reasoning and a tool step each
constexpr std::size_t kTargetBytes = 67108864 - 65536;

const char* const kWords[] = {"parser", "module", "failed", "line",   "value",  "config",
                              "tests",  "passed", "server", "result", "handle", "buffer",
                              "error",  "struct", "return", "import", "offset", "cache"};

std::string words(kf::bench::Rng& rng, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    if (!s.empty()) s.push_back(rng.below(12) == 0 ? '.' : ' ');
    s += kWords[rng.below(std::size(kWords))];
  }
  s.resize(bytes);
  return s;
}

// The rollout text: session meta, then per turn a reasoning item, a
// function call and its output, with a token count every 50 turns; the
// outputs padded so that the whole text ends just under the target.
std::string make_rollout() {
  kf::bench::Rng rng(7);
  std::string fixed = R"({"type":"session_meta","payload":{"id":"bench-session"}})"
                      "\n"
                      R"({"type":"turn_context","payload":{"model":"bench-model"}})"
                      "\n"
                      R"({"type":"event_msg","payload":{"type":"user_message",)"
                      R"("message":"Make the bench suite pass."}})"
                      "\n";
  std::vector<std::string> before(kTurns), after(kTurns);
  std::size_t overhead = fixed.size();
  for (std::size_t t = 0; t < kTurns; ++t) {
    const std::string id = "call_" + std::to_string(t);
    before[t] = R"({"type":"response_item","payload":{"type":"reasoning","summary":)"
                R"([{"type":"summary_text","text":"Turn )" +
                std::to_string(t) + ": " + words(rng, 90) + R"("}]}})" + "\n" +
                R"({"type":"response_item","payload":{"type":"function_call","name":")" +
                (t % 3 == 0   ? "shell"
                 : t % 3 == 1 ? "read_file"
                              : "apply_patch") +
                R"(","arguments":"{\"path\":\"src/m)" + std::to_string(t % 41) +
                R"(.rs\"}","call_id":")" + id + R"("}})" + "\n" +
                R"({"type":"response_item","payload":{"type":"function_call_output",)"
                R"("call_id":")" +
                id + R"(","output":")";
    after[t] = "\"}}\n";
    if (t % 50 == 49) {
      after[t] += R"({"type":"event_msg","payload":{"type":"token_count","info":)"
                  R"({"total_token_usage":{"input_tokens":)" +
                  std::to_string(4000 * (t + 1)) + R"(,"output_tokens":)" +
                  std::to_string(300 * (t + 1)) + "}}}}\n";
    }
    overhead += before[t].size() + after[t].size();
  }
  const std::size_t per_output = (kTargetBytes - overhead) / kTurns;
  std::string out;
  out.reserve(kTargetBytes);
  out += fixed;
  for (std::size_t t = 0; t < kTurns; ++t) {
    out += before[t];
    out += words(rng, per_output);
    out += after[t];
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  int exit_code = -1;
};

// Runs `args` in `dir` with `input` (a file) on standard input and standard
// output and error discarded.
ChildRun run_child(const std::vector<std::string>& args, const std::string& dir,
                   const std::string& input) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ChildRun run;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(start);
  run.peak_kib = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Reads the file and every JSON line with the JSON core.
double read_json_lines(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  auto text = kf::platform::read_file(path);
  if (!text) std::exit(1);
  std::size_t values = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      kf::json::Reader reader(line);
      kf::JsonValue value;
      if (reader.read_any_into(value)) ++values;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (values == 0) std::exit(1);
  return seconds_since(start);
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string binary = KF_KESTRELFIN_BINARY;
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("kf-capture-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work / ".git");
  const std::string rollout_path = (work / "rollout.jsonl").string();
  const std::string rollout = make_rollout();
  if (!kf::platform::write_file_atomic(rollout_path, rollout)) return 1;
  const double file_mib = static_cast<double>(rollout.size()) / (1024.0 * 1024.0);

  // The normalised trace, written raw, for the reference audit.
  auto normalised = kf::hosts::normalize_host_transcript(kf::hosts::AgentHost::Codex, rollout);
  if (!normalised) {
    std::fprintf(stderr, "normalisation failed: %s\n", normalised.error().chained().c_str());
    return 1;
  }
  const std::size_t steps = normalised->trace.steps.size();
  std::string trace_text;
  normalised->trace.write_json_pretty(trace_text);
  const std::string trace_path = (work / "trace.json").string();
  if (!kf::platform::write_file_atomic(trace_path, trace_text)) return 1;
  const std::string empty_input = (work / "empty.txt").string();
  if (!kf::platform::write_file_atomic(empty_input, "")) return 1;

  std::vector<double> hook_s, read_s, audit_s;
  std::vector<long> hook_kib;
  for (int i = 0; i < repeat; ++i) {
    const std::string input = (work / ("hook-" + std::to_string(i) + ".json")).string();
    const std::string hook_input = R"({"session_id":"bench-)" + std::to_string(i) +
                                   R"(","transcript_path":")" + rollout_path +
                                   R"(","hook_event_name":"Stop"})";
    if (!kf::platform::write_file_atomic(input, hook_input)) return 1;
    const ChildRun hook = run_child({binary, "agent", "hook", "--host", "codex", "--event", "stop"},
                                    work.string(), input);
    const std::string manifest =
        kf::platform::read_file(
            (work / ".kestrelfin/runs" / ("bench-" + std::to_string(i)) / "manifest.json").string())
            .value_or("");
    if (hook.exit_code != 0 || manifest.find("\"completed\"") == std::string::npos) {
      std::fprintf(stderr, "the hook did not complete the run (exit %d)\n", hook.exit_code);
      return 1;
    }
    hook_s.push_back(hook.seconds);
    hook_kib.push_back(hook.peak_kib);
    read_s.push_back(read_json_lines(rollout_path));
    const ChildRun audit = run_child({binary, "audit", "--hermetic", "-f", "json", trace_path},
                                     work.string(), empty_input);
    if (audit.exit_code != 0 && audit.exit_code != 1) {
      std::fprintf(stderr, "the reference audit failed (exit %d)\n", audit.exit_code);
      return 1;
    }
    audit_s.push_back(audit.seconds);
  }
  std::filesystem::remove_all(work);

  const double hook = median(hook_s), read = median(read_s), audit = median(audit_s);
  const double peak_mib = static_cast<double>(median(hook_kib)) / 1024.0;
  const double time_ratio = hook / (read + audit);
  const double memory_ratio = peak_mib / file_mib;
  std::printf("capture_bench: Codex rollout %.2f MiB, %zu steps, medians of %d runs\n", file_mib,
              steps, repeat);
  std::printf("  hook (agent hook --host codex --event stop)  %8.3f s   target < 60 s: %s\n", hook,
              hook < 60.0 ? "ok" : "MISSED");
  std::printf("  reference: JSON lines read in process        %8.3f s\n", read);
  std::printf("             hermetic audit of the trace       %8.3f s\n", audit);
  std::printf("  ratio hook / (read + audit)                  %8.2f     target <= 1.5: %s\n",
              time_ratio, time_ratio <= 1.5 ? "ok" : "MISSED");
  std::printf("  hook peak RSS %.1f MiB, ratio to file        %8.2f     target < 6: %s\n", peak_mib,
              memory_ratio, memory_ratio < 6.0 ? "ok" : "MISSED");
  return 0;
}
