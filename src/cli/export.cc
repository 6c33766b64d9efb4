#include "cli/export.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/bundle.h"
#include "cli/output.h"
#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/analysis/tas.h"
#include "core/analysis/text_report.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/unicode.h"
#include "ingest/parse_trace.h"
#include "platform/env.h"
#include "platform/files.h"
#include "semantic/bag_of_words.h"
#include "semantic/http_status.h"

namespace kf::cli {
namespace {

// What the manifest of an exported report records.
constexpr std::string_view kExportToolVersion = "1.1.0";
constexpr std::string_view kExportBackend = "bow";
constexpr std::uint64_t kExportMinSteps = 5;

JsonValue attribute(std::string_view key, std::string_view kind, JsonValue value) {
  JsonValue v = JsonValue::object();
  v[std::string(kind)] = std::move(value);
  JsonValue a = JsonValue::object();
  a["key"] = std::string(key);
  a["value"] = std::move(v);
  return a;
}

// A finite number, else null.
JsonValue number(double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(nullptr); }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string otlp_span_id(double tas) {
  if (!(tas > 0.0)) tas = 0.0;  // NaN and negatives
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double: anything at or above it saturates.
  const std::uint64_t whole =
      tas >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(tas);
  const std::uint64_t scaled = whole > kMax / 100 ? kMax : whole * 100;
  return fmt::format("{:016x}", scaled);
}

std::string otlp_trace_id(std::string_view trace_id) {
  std::string digits;
  for (const char c : trace_id) {
    if (digits.size() == 32) break;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) digits += c;
  }
  return std::string(32 - digits.size(), '0') + digits;
}

JsonValue otlp_export_body(const TraceReport& report, const Trace& trace) {
  const TasScore& s = report.score;
  JsonValue attributes = JsonValue::array();
  attributes.push_back(attribute("kestrelfin.tas_score", "doubleValue", number(s.score)));
  attributes.push_back(
      attribute("kestrelfin.grade", "stringValue", std::string(display(s.grade))));
  const std::pair<const char*, double> metrics[] = {
      {"kestrelfin.srr", s.srr.score}, {"kestrelfin.ldi", s.ldi.score},
      {"kestrelfin.tca", s.tca.score}, {"kestrelfin.tur", s.tur.score},
      {"kestrelfin.cce", s.cce.score}, {"kestrelfin.rda", s.rda.score},
      {"kestrelfin.isr", s.isr.score}, {"kestrelfin.dbo", s.dbo.score},
  };
  for (const auto& [key, value] : metrics) {
    attributes.push_back(attribute(key, "doubleValue", number(value)));
  }
  attributes.push_back(
      attribute("kestrelfin.tokens_saved", "intValue", JsonValue(report.savings.tokens_saved)));
  attributes.push_back(attribute("kestrelfin.agent_name", "stringValue", trace.agent_name));
  attributes.push_back(
      attribute("kestrelfin.anomaly", "boolValue", JsonValue(!report.anomalies.empty())));

  JsonValue span = JsonValue::object();
  span["traceId"] = otlp_trace_id(report.trace_id);
  span["spanId"] = otlp_span_id(s.score);
  span["name"] = "kestrelfin.audit." + trace.agent_name;
  span["kind"] = 1u;
  span["attributes"] = std::move(attributes);

  JsonValue scope = JsonValue::object();
  scope["spans"] = JsonValue::array({std::move(span)});
  JsonValue resource = JsonValue::object();
  resource["attributes"] =
      JsonValue::array({attribute("service.name", "stringValue", std::string("kestrelfin"))});
  JsonValue entry = JsonValue::object();
  entry["resource"] = std::move(resource);
  entry["scopeSpans"] = JsonValue::array({std::move(scope)});
  JsonValue body = JsonValue::object();
  body["resourceSpans"] = JsonValue::array({std::move(entry)});
  return body;
}

std::string otlp_traces_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + "/v1/traces";
}

JsonValue webhook_payload(const TraceReport& report) {
  JsonValue anomalies = JsonValue::array();
  for (const auto& a : report.anomalies) anomalies.push_back(json::record_to_value(a));
  JsonValue out = JsonValue::object();
  out["agent_name"] = report.agent_name;
  out["anomalies"] = std::move(anomalies);
  out["grade"] = std::string(display(report.score.grade));
  out["source"] = "kestrelfin";
  out["summary"] = report.summary;
  out["tas_score"] = number(report.score.score);
  out["tokens_saved"] = report.savings.tokens_saved;
  out["trace_id"] = report.trace_id;
  return out;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t authority = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    authority = scheme + 3;
  }
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  out.append(url.substr(0, authority));
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    out += "***";
    out.append(host_part.substr(at));
  } else {
    out.append(host_part);
  }
  const std::string_view rest = url.substr(authority_end);
  const auto query = rest.find('?');
  const auto fragment = rest.find('#');
  if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, query + 1));
  out += "***";
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
  return out;
}

Status post_json(const std::string& url, const std::string& body, const ExportTimeouts& timeouts) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("could not create an HTTP client");
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return fail("could not build the request headers");
  // No "Expect: 100-continue" round trip.
  if (curl_slist* more = curl_slist_append(headers.get(), "Expect:"); more == nullptr) {
    return fail("could not build the request headers");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return fail("HTTP " + status_text(static_cast<unsigned>(status)));
  }
  return {};
}

Status run_export(const TraceReport& report, const Trace& trace, std::string_view endpoint,
                  const ExportTimeouts& timeouts) {
  const std::string url = otlp_traces_url(endpoint);
  const std::string body = json::to_compact_text(otlp_export_body(report, trace));
  if (auto st = post_json(url, body, timeouts); !st) {
    return fail(Error::with_cause(fmt::format("OTEL export to {} failed", redact_url(url)),
                                  std::move(st.error())));
  }
  return {};
}

namespace {

// The hermetic audit of the export with the built-in settings, its manifest
// and, when a key is configured, its signature.
Result<TraceReport> audit_for_export(Trace& trace, const std::string& text,
                                     const AnalysisOptions& options, Console& console) {
  auto report = analyze_trace_with_backend(trace, owned_bow_similarity(), options);
  if (!report) return report;
  auto manifest = build_run_manifest(sha256_hex(text), kExportToolVersion,
                                     std::string(kExportBackend), options, kExportMinSteps, true,
                                     assess_trace_ingest_quality(trace));
  if (!manifest) return fail(std::move(manifest.error()));
  report->manifest = std::move(*manifest);

  const auto key = platform::get_env("KESTRELFIN_SIGNING_KEY");
  if (key && text::is_valid_utf8(*key)) {
    TraceReport signed_report = *report;
    if (auto st = sign_report_with_hex_seed(signed_report, *key); !st) {
      console.err_line(fmt::format(
          "Warning: could not sign report ({}); bundle will be unsigned", st.error().message()));
    } else {
      report = std::move(signed_report);
    }
  }
  return report;
}

}  // namespace

CommandOutcome run_export_command(const CliCommand::Export& command, Console& console,
                                  const ExportTimeouts& timeouts) {
  if (!command.otel && !command.webhook && !command.bundle) {
    console.err_line(
        "Specify at least one export target: --otel <url>, --webhook <url>, or --bundle "
        "<file.zip>");
    console.err_line("Example: kestrelfin export trace.json --bundle bundle.zip");
    return std::nullopt;
  }
  auto text = platform::read_file(command.file);
  if (text && !text::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(Error::with_cause("Cannot read " + command.file, std::move(text.error())));

  auto trace = parse_trace(*text, TraceFormat::Auto);
  if (!trace) return fail(std::move(trace.error()));
  const AnalysisOptions options;  // built-in weights, threshold 70, 3.0 per million
  auto report = audit_for_export(*trace, *text, options, console);
  if (!report) return fail(std::move(report.error()));

  if (command.print) {
    if (command.format == OutputFormat::Json) {
      print_json(console, write_report_pretty(*report));
    } else {
      console.out_line(render_text_report(*report));
    }
  }
  if (command.bundle) {
    if (auto st = write_evidence_bundle(command.file, *report, options.weights, *command.bundle);
        !st) {
      return fail(std::move(st.error()));
    }
    console.err_line("Evidence bundle written to " + *command.bundle);
    console.err_line("Verify with: kestrelfin verify " + *command.bundle);
  }
  if (command.otel) {
    if (auto st = run_export(*report, *trace, *command.otel, timeouts); !st) {
      return fail(std::move(st.error()));
    }
    console.err_line("Exported OTEL spans to " + redact_url(*command.otel));
  }
  if (command.webhook) {
    const std::string body = json::to_compact_text(webhook_payload(*report));
    if (auto st = post_json(*command.webhook, body, timeouts); !st) {
      return fail(Error::with_cause(
          fmt::format("Webhook POST to {} failed", redact_url(*command.webhook)),
          std::move(st.error())));
    }
    console.err_line("Posted report to " + redact_url(*command.webhook));
  }
  return std::nullopt;
}

}  // namespace kf::cli
