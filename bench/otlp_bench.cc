// Throughput and peak memory of OTLP ingest on one export of GenAI spans.
//
// Builds an export deterministically (fixed seed): 50 traces of 1000 spans
// (chat spans with token counts and prompt texts, tool spans with
// arguments and an error status, and plain HTTP spans), written as OTLP JSON
// (about 23 MB) and as a protobuf ExportTraceServiceRequest of the same
// spans. Then times, each as the median of several runs:
//   parse_otlp_json on the JSON         vs  nlohmann::json::parse of the same text
//   parse_otlp_protobuf on the protobuf vs  parse_otlp_json
// and prints spans per second, the ratios, the peak heap growth of each
// reader against its input size, and whether the targets are met: JSON
// within 3 times nlohmann's parse, protobuf faster than JSON, each reader's
// peak memory under 5 times its input.
// nlohmann's parse is the reference only; the product never calls it.
//
// Usage: otlp_bench [--runs N] (default 5) [--only json|protobuf] (times that
// reader alone, for profiling). Exits 1 when the two readers disagree on the
// traces.
#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_rng.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_records.h"
#include "platform/hex.h"

// --- heap accounting -----------------------------------------------------------
// Every allocation of the process goes through these, so the bytes live and
// their peak can be read around one call.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using kf::bench::Rng;

const char* const kWords[] = {"the",  "agent", "searches", "for",   "relevant", "files",
                              "in",   "repo",  "and",      "reads", "config",   "to",
                              "find", "a",     "timeout",  "value", "café",     "Zürich"};

struct Attr {
  std::string key;
  bool is_int = false;
  std::string text;
  std::int64_t number = 0;
};

struct SpanData {
  std::string trace_id, span_id, parent_id;  // raw id bytes
  std::string name;
  std::uint64_t start = 0, end = 0;
  std::vector<Attr> attrs;
  int status = -1;  // -1: none
  std::string status_message;
};

std::string words(Rng& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i != 0) out.push_back(' ');
    out += kWords[rng.below(std::size(kWords))];
  }
  return out;
}

std::string id_bytes(Rng& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(rng.below(256)));
  return out;
}

std::vector<SpanData> make_spans(int traces, int per_trace) {
  Rng rng(42);
  std::vector<SpanData> spans;
  spans.reserve(static_cast<std::size_t>(traces) * per_trace);
  for (int t = 0; t < traces; ++t) {
    const std::string trace_id = id_bytes(rng, 16);
    std::string parent;
    for (int i = 0; i < per_trace; ++i) {
      SpanData s;
      s.trace_id = trace_id;
      s.span_id = id_bytes(rng, 8);
      s.parent_id = parent;
      s.start = 1734250000000000000ull + static_cast<std::uint64_t>(i) * 1000000 + rng.below(1000);
      s.end = s.start + 500000;
      const int kind = i % 5;
      if (kind == 4) {
        s.name = "GET /api";
        s.attrs.push_back({"http.method", false, "GET", 0});
      } else if (kind == 3) {
        s.name = "execute_tool search";
        s.attrs.push_back({"gen_ai.operation.name", false, "execute_tool", 0});
        s.attrs.push_back({"gen_ai.tool.name", false, "search_files", 0});
        s.attrs.push_back(
            {"gen_ai.tool.call.arguments", false, "{\"query\":\"" + words(rng, 2) + "\"}", 0});
        s.attrs.push_back(
            {"llm.usage.total_tokens", true, "", static_cast<std::int64_t>(rng.below(400))});
        s.status = 2;
        s.status_message = "timeout";
      } else {
        s.name = "chat gpt-4o";
        s.attrs.push_back({"gen_ai.operation.name", false, "chat", 0});
        s.attrs.push_back(
            {"gen_ai.usage.input_tokens", true, "", static_cast<std::int64_t>(rng.below(5000))});
        s.attrs.push_back(
            {"gen_ai.usage.output_tokens", true, "", static_cast<std::int64_t>(rng.below(500))});
        if (i % 2 == 0) s.attrs.push_back({"gen_ai.prompt.0.content", false, words(rng, 3), 0});
        s.status = 1;
      }
      parent = s.span_id;
      spans.push_back(std::move(s));
    }
  }
  return spans;
}

// --- OTLP JSON ---------------------------------------------------------------------
void hex(std::string& out, std::string_view bytes) {
  out.push_back('"');
  kf::platform::hex_encode_into(bytes, out);
  out.push_back('"');
}

std::string to_json(const std::vector<SpanData>& spans) {
  std::string out =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"bench-agent"}}]},"scopeSpans":[{"scope":{"name":"bench"},"spans":[)";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const SpanData& s = spans[i];
    if (i != 0) out.push_back(',');
    out += R"({"traceId":)";
    hex(out, s.trace_id);
    out += R"(,"spanId":)";
    hex(out, s.span_id);
    out += R"(,"parentSpanId":)";
    hex(out, s.parent_id);
    out += R"(,"name":)";
    kf::json::append_escaped(out, s.name);
    out += R"(,"startTimeUnixNano":")" + std::to_string(s.start) + R"(","endTimeUnixNano":")" +
           std::to_string(s.end) + R"(","attributes":[)";
    for (std::size_t a = 0; a < s.attrs.size(); ++a) {
      if (a != 0) out.push_back(',');
      out += R"({"key":)";
      kf::json::append_escaped(out, s.attrs[a].key);
      if (s.attrs[a].is_int) {
        out += R"(,"value":{"intValue":")" + std::to_string(s.attrs[a].number) + "\"}}";
      } else {
        out += R"(,"value":{"stringValue":)";
        kf::json::append_escaped(out, s.attrs[a].text);
        out += "}}";
      }
    }
    out += "]";
    if (s.status >= 0) {
      // A decoded status always has its message, the empty text included.
      out += R"(,"status":{"code":)" + std::to_string(s.status) + R"(,"message":)";
      kf::json::append_escaped(out, s.status_message);
      out += "}";
    }
    out += "}";
  }
  out += "]}]}]}";
  return out;
}

// --- protobuf wire format (the OTLP field numbers) -----------------------------------
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void tag(std::string& out, int field, int wire) {
  varint(out, static_cast<std::uint64_t>(field) << 3 | wire);
}
void bytes_field(std::string& out, int field, std::string_view v) {
  tag(out, field, 2);
  varint(out, v.size());
  out.append(v);
}
void varint_field(std::string& out, int field, std::uint64_t v) {
  tag(out, field, 0);
  varint(out, v);
}
void fixed64_field(std::string& out, int field, std::uint64_t v) {
  tag(out, field, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string key_value(const Attr& a) {
  std::string any;
  if (a.is_int) {
    varint_field(any, 3, static_cast<std::uint64_t>(a.number));
  } else {
    bytes_field(any, 1, a.text);
  }
  std::string kv;
  bytes_field(kv, 1, a.key);
  bytes_field(kv, 2, any);
  return kv;
}

std::string to_protobuf(const std::vector<SpanData>& spans) {
  std::string scope_spans;
  std::string scope;
  bytes_field(scope, 1, "bench");
  bytes_field(scope_spans, 1, scope);
  for (const SpanData& s : spans) {
    std::string span;
    bytes_field(span, 1, s.trace_id);
    bytes_field(span, 2, s.span_id);
    bytes_field(span, 4, s.parent_id);
    bytes_field(span, 5, s.name);
    fixed64_field(span, 7, s.start);
    fixed64_field(span, 8, s.end);
    for (const Attr& a : s.attrs) bytes_field(span, 9, key_value(a));
    if (s.status >= 0) {
      std::string status;
      if (!s.status_message.empty()) bytes_field(status, 2, s.status_message);
      varint_field(status, 3, static_cast<std::uint64_t>(s.status));
      bytes_field(span, 15, status);
    }
    bytes_field(scope_spans, 2, span);
  }
  std::string resource;
  bytes_field(resource, 1, key_value({"service.name", false, "bench-agent", 0}));
  std::string resource_spans;
  bytes_field(resource_spans, 1, resource);
  bytes_field(resource_spans, 2, scope_spans);
  std::string request;
  bytes_field(request, 1, resource_spans);
  return request;
}

// --- timing --------------------------------------------------------------------------
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Measure {
  double seconds = 0;    // median
  std::size_t peak = 0;  // largest heap growth over a run, in bytes
};

// One reader under test: `run` returns what it built, which is dropped
// outside the timed part.
struct Subject {
  std::function<std::any()> run;
  std::vector<double> times;
  Measure m;
};

// Runs every subject `runs` times, one after another within each round, so
// that a change in the machine's load falls on all of them alike.
void measure(int runs, std::vector<Subject*> subjects) {
  for (int i = 0; i < runs; ++i) {
    for (Subject* s : subjects) {
      const std::size_t base = g_live.load();
      g_peak.store(base);
      const auto t0 = std::chrono::steady_clock::now();
      std::any result = s->run();
      const auto t1 = std::chrono::steady_clock::now();
      s->times.push_back(std::chrono::duration<double>(t1 - t0).count());
      s->m.peak = std::max(s->m.peak, g_peak.load() - base);
    }
  }
  for (Subject* s : subjects) s->m.seconds = median(s->times);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  int runs = 5;
  std::string only;  // for profiling: "json" or "protobuf" runs that reader alone
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  constexpr int kTraces = 50;
  constexpr int kPerTrace = 1000;
  const auto spans = make_spans(kTraces, kPerTrace);
  const std::string json = to_json(spans);
  const std::string pb = to_protobuf(spans);
  const double n_spans = static_cast<double>(spans.size());
  std::printf(
      "input: %zu spans in %d traces; JSON %zu bytes (%.1f MB), protobuf %zu bytes "
      "(%.1f MB); median of %d runs\n",
      spans.size(), kTraces, json.size(), json.size() / 1e6, pb.size(), pb.size() / 1e6, runs);

  auto from_json = kf::parse_otlp_json(json);
  auto from_pb = kf::parse_otlp_protobuf(pb);
  if (!from_json || !from_pb || from_json->size() != static_cast<std::size_t>(kTraces) ||
      from_pb->size() != from_json->size()) {
    std::printf("readers failed or disagree: %s / %s\n",
                from_json ? "ok" : from_json.error().chained().c_str(),
                from_pb ? "ok" : from_pb.error().chained().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < from_json->size(); ++i) {
    if ((*from_json)[i].steps != (*from_pb)[i].steps) {
      std::string a, b;
      (*from_json)[i].write_json(a);
      (*from_pb)[i].write_json(b);
      std::size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      std::printf("trace %zu: JSON and protobuf steps differ at %zu: %s | %s\n", i, at,
                  a.substr(at > 80 ? at - 80 : 0, 160).c_str(),
                  b.substr(at > 80 ? at - 80 : 0, 160).c_str());
      return 1;
    }
  }
  double retained = 0;  // bytes held by the traces
  {
    const std::size_t before = g_live.load();
    from_json->clear();
    retained = static_cast<double>(before - g_live.load());
    std::printf("retained by the traces of the JSON export: %.1f MB\n", retained / 1e6);
  }
  from_pb->clear();

  Subject s_ref{[&] { return std::any(kf::JsonValue::parse(json)); }, {}, {}};
  Subject s_ours{[&] { return std::any(kf::parse_otlp_json(json)); }, {}, {}};
  Subject s_proto{[&] { return std::any(kf::parse_otlp_protobuf(pb)); }, {}, {}};
  // Where the time goes: the records alone, and the whole-request decode with
  // the canonical JSON that requests the wire reader declines take.
  Subject s_records{[&] { return std::any(kf::parse_otel_export_json(json)); }, {}, {}};
  Subject s_bridge{[&] { return std::any(kf::otlp_protobuf_to_canonical_json(pb)); }, {}, {}};
  if (!only.empty()) {
    Subject* alone = only == "json" ? &s_ours : only == "protobuf" ? &s_proto : nullptr;
    if (alone == nullptr) {
      std::printf("--only takes json or protobuf\n");
      return 2;
    }
    measure(runs, {alone});
    std::printf("%s alone: %.1f ms, peak heap %.1f MB\n", only.c_str(), alone->m.seconds * 1e3,
                alone->m.peak / 1e6);
    return 0;
  }
  measure(runs, {&s_ref, &s_ours, &s_proto, &s_records, &s_bridge});
  const Measure& ref = s_ref.m;
  const Measure& ours = s_ours.m;
  const Measure& proto = s_proto.m;
  const Measure& records = s_records.m;
  const Measure& bridge = s_bridge.m;

  const auto row = [&](const char* name, const Measure& m, std::size_t input) {
    std::printf("  %-34s %8.1f ms  %10.0f spans/s  peak heap %7.1f MB (%.2fx input)\n", name,
                m.seconds * 1e3, n_spans / m.seconds, m.peak / 1e6,
                static_cast<double>(m.peak) / static_cast<double>(input));
  };
  row("nlohmann::json::parse (reference)", ref, json.size());
  row("parse_otlp_json", ours, json.size());
  row("parse_otlp_protobuf", proto, pb.size());
  row("  of JSON: export records only", records, json.size());
  row("  of protobuf: decode + canonical JSON", bridge, pb.size());

  const double json_ratio = ours.seconds / ref.seconds;
  const double pb_ratio = proto.seconds / ours.seconds;
  const double json_mem = static_cast<double>(ours.peak) / static_cast<double>(json.size());
  const double pb_mem = static_cast<double>(proto.peak) / static_cast<double>(pb.size());
  const double pb_mem_json = static_cast<double>(proto.peak) / static_cast<double>(json.size());
  std::printf("JSON to traces / nlohmann parse: %.2fx (target <= 3.0): %s\n", json_ratio,
              json_ratio <= 3.0 ? "met" : "NOT met");
  std::printf("protobuf / JSON time: %.2fx (target < 1.0): %s\n", pb_ratio,
              pb_ratio < 1.0 ? "met" : "NOT met");
  std::printf("JSON peak heap / JSON input: %.2fx (target < 5.0): %s\n", json_mem,
              json_mem < 5.0 ? "met" : "NOT met");
  std::printf(
      "protobuf peak heap / protobuf input: %.2fx (target < 5.0): %s (%.2fx the JSON "
      "input; the traces alone are %.2fx the protobuf input)\n",
      pb_mem, pb_mem < 5.0 ? "met" : "NOT met", pb_mem_json,
      retained / static_cast<double>(pb.size()));
  return 0;
}
