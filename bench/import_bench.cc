// Cost of `import` over what it cannot avoid.
//
// Generates a folder of native traces (default 200 traces of 50 steps, fixed
// seed) in a fresh temporary folder, then, in rounds that interleave the four
// measurements so that machine noise falls on all of them alike:
//   1. `import DIR --out OUT` run in process through run_main with an
//      in-memory console;
//   2. the reference: each file read, parsed with the JSON core, written
//      pretty and saved through write_output_file;
//   3. `import DIR --audit --out OUT`, in process as above;
//   4. the reference: the same read, parse and write, then audit_trace_signed
//      and the report, fixes, coach and summary files, again through
//      write_output_file.
// Every round writes into fresh folders, so both sides create their files;
// both sides pay the same flushes to disk. The two sides of a measurement
// take turns at going first. Prints the median time of each
// measurement, each round's times, and the median over the rounds of
// import / reference (targets: at most 1.5 without --audit, at most 1.3
// with it).
//
// Then the memory of one large import: `import FILE --out OUT` of a native
// trace of about 16 MB, run as its own process (the built executable, and
// with --against another build side by side, in turns) under child_peak,
// which reports the command's own peak resident set. Prints the median peak
// over the rounds against the file's size (target: at most 3).
//
// Usage: import_bench [--traces N] [--steps S] [--rounds R] [--no-audit]
//                     [--peak-mb M] [--against PATH]
// (defaults 200, 50, 5, 16; --no-audit times only the first two; --peak-mb 0
// leaves out the peak).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_rng.h"
#include "cli/console.h"
#include "cli/entry.h"
#include "cli/output.h"
#include "core/analysis/artifacts.h"
#include "core/model/trace.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_signed.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using kf::bench::Rng;

const char* const kWords[] = {"the", "agent",  "looks",  "up",     "order",  "status",
                              "and", "checks", "refund", "policy", "before", "replying",
                              "to",  "the",    "user",   "with",   "a",      "summary",
                              "of",  "what",   "was",    "found",  "next",   "step"};
const char* const kTools[] = {"lookup_order", "search_docs", "issue_refund", "send_email",
                              "read_file"};

std::string bench_prose(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

// One native trace file of `steps` steps: reasoning with prose, tool calls
// with parameters, an occasional failure and repeated calls.
std::string make_trace_text(std::size_t index, std::size_t steps, Rng& rng) {
  kf::Trace t;
  t.trace_id = "bench-" + std::to_string(index);
  t.agent_name = "agent-" + std::to_string(index % 7);
  t.framework = "native";
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.tokens = static_cast<std::uint32_t>(40 + rng.below(400));
    if (rng.below(3) == 0) {
      s.step_type = kf::StepType::ToolCall;
      s.tool_name = kTools[rng.below(std::size(kTools))];
      s.content = "call " + *s.tool_name + " for order " + std::to_string(rng.below(50));
      s.tool_success = rng.below(10) != 0;
      s.output = bench_prose(rng, 10 + rng.below(30));
    } else {
      s.step_type = kf::StepType::Reasoning;
      s.content = bench_prose(rng, 15 + rng.below(60));
    }
    t.steps.push_back(std::move(s));
  }
  std::string out;
  t.write_json_pretty(out);
  return out;
}

void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(2);
}

void check(const kf::Status& st, const std::string& what) {
  if (!st) die(what + ": " + st.error().chained());
}

// Reads, parses and writes one trace the shortest way; returns the parsed
// trace and its pretty text.
struct Converted {
  kf::Trace trace;
  std::string text;
};
Converted convert_one(const std::string& input, const std::string& target) {
  auto content = kf::platform::read_utf8_file(input);
  if (!content) die("read " + input);
  auto trace = kf::Trace::from_json_text(*content);
  if (!trace) die("parse " + input + ": " + trace.error().chained());
  std::string text = kf::write_trace_pretty(*trace);
  check(kf::write_output_file(target, text), "write " + target);
  return {std::move(*trace), std::move(text)};
}

double reference_convert(const std::vector<std::string>& inputs, const std::string& out) {
  const auto start = Clock::now();
  check(kf::platform::create_dirs(out), "mkdir " + out);
  for (const std::string& input : inputs) {
    convert_one(input, kf::path_join(out, kf::artifact_stem(input) + ".trace.json"));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double reference_audit(const std::vector<std::string>& inputs, const std::string& out) {
  using namespace kf;
  const auto start = Clock::now();
  check(platform::create_dirs(out), "mkdir " + out);
  std::vector<std::string> warnings;
  for (const std::string& input : inputs) {
    const std::string trace_path = path_join(out, artifact_stem(input) + ".trace.json");
    Converted c = convert_one(input, trace_path);
    auto report = audit_trace_signed(std::move(c.trace), c.text, "auto", warnings);
    if (!report) die("audit " + input + ": " + report.error().chained());
    const std::string report_path = artifact_path_for(trace_path, kReportArtifactSuffix);
    const std::string fixes_path = artifact_path_for(trace_path, kFixesArtifactSuffix);
    const std::string coach_path = artifact_path_for(trace_path, kCoachArtifactSuffix);
    const std::string summary_path = artifact_path_for(trace_path, kSummaryArtifactSuffix);
    check(write_output_file(report_path, write_report_pretty(*report)), report_path);
    check(write_output_file(fixes_path, write_fixes_pretty(report->fixes)), fixes_path);
    check(write_output_file(coach_path,
                            write_coach_markdown(*report, trace_path, fixes_path, "Coach")),
          coach_path);
    check(write_output_file(summary_path,
                            write_json_value_pretty(build_artifact_summary(
                                *report, trace_path, report_path, fixes_path, coach_path))),
          summary_path);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_import(std::vector<std::string> args) {
  const auto start = Clock::now();
  kf::cli::Console console;
  const int status = kf::cli::run_main(args, console);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) die("import failed: " + console.captured_err());
  return seconds;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::size_t arg_count(int argc, char** argv, const char* name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

// The peak resident set in KiB of `binary import input --out output`, run
// under child_peak; dies when the command fails.
long import_peak_kib(const std::string& binary, const std::string& input,
                     const std::string& output) {
  const std::string command = std::string("'") + KF_CHILD_PEAK_BINARY + "' '" + binary +
                              "' import '" + input + "' --out '" + output + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("cannot run " + binary);
  double wall = 0, cpu = 0;
  long peak = 0;
  int status = -1;
  const int read = std::fscanf(pipe, "%lf %lf %ld %d", &wall, &cpu, &peak, &status);
  ::pclose(pipe);
  if (read != 4 || status != 0) die("import of " + input + " by " + binary + " failed");
  return peak;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

}  // namespace

const char* arg_text(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

int main(int argc, char** argv) {
  const std::size_t n_traces = arg_count(argc, argv, "--traces", 200);
  const std::size_t peak_mb = arg_count(argc, argv, "--peak-mb", 16);
  const char* against = arg_text(argc, argv, "--against");
  const std::size_t n_steps = arg_count(argc, argv, "--steps", 50);
  const std::size_t rounds = std::max<std::size_t>(1, arg_count(argc, argv, "--rounds", 5));
  const bool audit = std::none_of(argv + 1, argv + argc,
                                  [](const char* a) { return std::strcmp(a, "--no-audit") == 0; });

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/import_bench.XXXXXX";
  if (mkdtemp(base.data()) == nullptr) die("mkdtemp failed");
  // No signature (the same on both sides) and no store under the real home.
  (void)kf::platform::unset_env("KESTRELFIN_SIGNING_KEY");
  (void)kf::platform::set_env("HOME", base + "/home");

  const std::string in = base + "/in";
  check(kf::platform::create_dirs(in), "mkdir " + in);
  Rng rng(0x1a2b3c4d);
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < n_traces; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "trace-%04zu.json", i);
    inputs.push_back(in + "/" + name);
    check(kf::platform::write_file_atomic(inputs.back(), make_trace_text(i, n_steps, rng)),
          inputs.back());
  }
  std::printf("import_bench: %zu native traces of %zu steps, %zu rounds\n", n_traces, n_steps,
              rounds);

  // One large trace for the peak, written now so that the timed rounds
  // leave it in the page cache like their own inputs.
  const std::string large = base + "/large.json";
  std::size_t large_bytes = 0;
  if (peak_mb != 0) {
    Rng large_rng(0x5eed);
    const std::size_t per_step = make_trace_text(0, 1000, large_rng).size() / 1000 + 1;
    const std::string text = make_trace_text(0, (peak_mb << 20) / per_step, large_rng);
    large_bytes = text.size();
    check(kf::platform::write_file_atomic(large, text), large);
  }

  std::vector<double> imp, ref, imp_audit, ref_audit;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::string round = base + "/r" + std::to_string(r);
    // Odd rounds run the reference first, so that neither side always
    // follows the other's burst of writes.
    const bool import_first = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == import_first) {
        imp.push_back(run_import({"import", in, "--out", round + "/import"}));
      } else {
        ref.push_back(reference_convert(inputs, round + "/reference"));
      }
    }
    for (int side = 0; audit && side < 2; ++side) {
      if ((side == 0) == import_first) {
        imp_audit.push_back(
            run_import({"import", in, "--audit", "--out", round + "/import-audit"}));
      } else {
        ref_audit.push_back(reference_audit(inputs, round + "/reference-audit"));
      }
    }
  }
  std::vector<long> peak_this, peak_other;
  for (std::size_t r = 0; peak_mb != 0 && r < rounds; ++r) {
    const std::string out = base + "/large-r" + std::to_string(r);
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        peak_this.push_back(import_peak_kib(KF_KESTRELFIN_BINARY, large, out + "/this.json"));
      } else if (against != nullptr) {
        peak_other.push_back(import_peak_kib(against, large, out + "/other.json"));
      }
    }
  }
  remove_tree(base);
  const auto median_kib = [](std::vector<long> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : static_cast<double>(v[v.size() / 2]);
  };
  const auto samples = [](const char* name, const std::vector<double>& v) {
    std::string line;
    for (double x : v) line += " " + std::to_string(static_cast<long>(x * 1e3));
    std::printf("  %-22s ms:%s\n", name, line.c_str());
  };
  samples("import", imp);
  samples("reference", ref);
  samples("import --audit", imp_audit);
  samples("reference audit", ref_audit);

  // The ratio is the median of the rounds' ratios: the two sides of a round
  // run next to each other, so a slow stretch of the machine weighs on both.
  const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    return median(std::move(r));
  };
  const double m_imp = median(imp), m_ref = median(ref);
  std::printf(
      "import --out:          median %8.1f ms   reference (read, parse, write) %8.1f ms"
      "   ratio %.2f (target <= 1.5)\n",
      m_imp * 1e3, m_ref * 1e3, ratio(imp, ref));
  if (peak_mb != 0) {
    const double file_kib = static_cast<double>(large_bytes) / 1024.0;
    const double this_kib = median_kib(peak_this);
    std::printf(
        "import of one %.1f MB native trace: peak %.1f MiB = %.2fx the file "
        "(target <= 3)\n",
        static_cast<double>(large_bytes) / 1e6, this_kib / 1024.0, this_kib / file_kib);
    if (!peak_other.empty()) {
      const double other_kib = median_kib(peak_other);
      std::printf("  against %s: peak %.1f MiB = %.2fx the file; this / other %.2f\n", against,
                  other_kib / 1024.0, other_kib / file_kib, this_kib / other_kib);
    }
  }
  if (!audit) return 0;
  const double m_ia = median(imp_audit), m_ra = median(ref_audit);
  std::printf(
      "import --audit --out:  median %8.1f ms   reference (audit_trace_signed, 5 files) "
      "%8.1f ms   ratio %.2f (target <= 1.3)\n",
      m_ia * 1e3, m_ra * 1e3, ratio(imp_audit, ref_audit));
  return 0;
}
