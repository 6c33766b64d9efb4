/*
 * Audits one trace with fixed settings and hands the report to the targets the command names.
 * run_export_command checks the target URLs, then reads, parses and audits the file, prints the
 * report on request and lets send_to_targets deliver it. Two builders turn the report into JSON
 * without touching the network, and post_json carries both network deliveries, with run_export
 * wrapping it for the collector. Failures come back as Status values that gain context on the way
 * up, so the URL is redacted where that context is written.
 */
#include "cli/export.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "cli/audit_batch.h"
#include "cli/bundle.h"
#include "cli/output.h"
#include "core/analysis/tas.h"
#include "core/analysis/text_report.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"
#include "pipeline/otlp_export_json.h"
#include "platform/files.h"
#include "platform/http_status.h"

namespace kf::cli {
namespace {

// The minimum step count the manifest of an exported report records.
constexpr std::uint64_t kExportMinSteps = 5;

using platform::redact_url;

// Refuses a target URL that is not an absolute http or https URL before
// anything is read or sent: a URL without a scheme would otherwise go out as
// plain http. The URL is shown as the messages of its target show it.
Status check_export_url(std::string_view option, const std::string& url,
                        platform::UrlSecrets secrets) {
  // Only whether the text parses matters here; the parsed parts are dropped and the senders work
  // from the original string.
  auto parts = platform::parse_http_url(url);
  if (parts) return {};
  const std::string context = fmt::format("Invalid {} URL {}", option, redact_url(url, secrets));
  // A text without "://" that reads as a URL once a scheme is put in front
  // has none ("127.0.0.1:4318", "host/path").
  if (url.find("://") == std::string::npos && platform::parse_http_url("http://" + url)) {
    return fail(
        Error::with_cause(context, Error("it has no scheme; start it with http:// or https://")));
  }
  return fail(Error::with_cause(context, std::move(parts.error())));
}

}  // namespace

// A score of 72.9 is cut to 72, scaled to 7200 and written as "0000000000001c20"; the fraction is
// lost before the scaling, so 72.1 gives the same id.
std::string otlp_span_id(double tas) {
  if (!(tas > 0.0)) tas = 0.0;  // NaN and negatives
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double: anything at or above it saturates.
  const std::uint64_t whole =
      tas >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(tas);
  // The bound is tested before multiplying, because an unsigned product past 64 bits would wrap
  // round to a small id instead of saturating.
  const std::uint64_t scaled = whole > kMax / 100 ? kMax : whole * 100;
  return fmt::format("{:016x}", scaled);
}

// Characters that are not hex digits are dropped rather than refused, so "trace-01" keeps "ace01"
// and gets 27 zeros in front. Different trace ids can therefore end up the same.
std::string otlp_trace_id(std::string_view trace_id) {
  std::string digits;
  for (const char c : trace_id) {
    if (digits.size() == 32) break;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) digits += c;
  }
  // The loop stops at 32 digits, which keeps this unsigned subtraction from going below zero.
  return std::string(32 - digits.size(), '0') + digits;
}

// Builds the attributes first, then the span that takes them over, then the scope around it.
// Scores pass through finite_or_null because JSON has no notation for NaN or infinity.
JsonValue otlp_export_body(const TraceReport& report, const Trace& trace) {
  const TasScore& s = report.score;
  JsonValue attributes = JsonValue::array();
  attributes.push_back(
      otlp_attribute("kestrelfin.tas_score", "doubleValue", finite_or_null(s.score)));
  attributes.push_back(
      otlp_attribute("kestrelfin.grade", "stringValue", std::string(display(s.grade))));
  const std::pair<const char*, double> metrics[] = {
      {"kestrelfin.srr", s.srr.score}, {"kestrelfin.ldi", s.ldi.score},
      {"kestrelfin.tca", s.tca.score}, {"kestrelfin.tur", s.tur.score},
      {"kestrelfin.cce", s.cce.score}, {"kestrelfin.rda", s.rda.score},
      {"kestrelfin.isr", s.isr.score}, {"kestrelfin.dbo", s.dbo.score},
  };
  for (const auto& [key, value] : metrics) {
    attributes.push_back(otlp_attribute(key, "doubleValue", finite_or_null(value)));
  }
  // Unlike the scores, this is sent as an integer, so the type key has to change along with the
  // value.
  attributes.push_back(otlp_attribute("kestrelfin.tokens_saved", "intValue",
                                      JsonValue(report.savings.tokens_saved)));
  attributes.push_back(otlp_attribute("kestrelfin.agent_name", "stringValue", trace.agent_name));
  // Only whether there are anomalies is sent here; webhook_payload carries the records themselves.
  attributes.push_back(
      otlp_attribute("kestrelfin.anomaly", "boolValue", JsonValue(!report.anomalies.empty())));

  JsonValue span = JsonValue::object();
  // Both ids are computed from the report with nothing random in them, so exporting an unchanged
  // report again sends the same pair.
  span["traceId"] = otlp_trace_id(report.trace_id);
  span["spanId"] = otlp_span_id(s.score);
  span["name"] = "kestrelfin.audit." + trace.agent_name;
  span["kind"] = 1u;
  span["attributes"] = std::move(attributes);

  JsonValue scope = JsonValue::object();
  scope["spans"] = JsonValue::array({std::move(span)});
  return otlp_traces_request(
      JsonValue::array({otlp_attribute("service.name", "stringValue", std::string("kestrelfin"))}),
      std::move(scope));
}

// The anomalies key is present even when there are none, holding an empty array, and a score that
// is not finite becomes null, so a receiver finds the same keys in every payload.
JsonValue webhook_payload(const TraceReport& report) {
  JsonValue anomalies = JsonValue::array();
  for (const auto& a : report.anomalies) anomalies.push_back(json::record_to_value(a));
  JsonValue out = JsonValue::object();
  out["agent_name"] = report.agent_name;
  out["anomalies"] = std::move(anomalies);
  out["grade"] = std::string(display(report.score.grade));
  out["source"] = "kestrelfin";
  out["summary"] = report.summary;
  out["tas_score"] = finite_or_null(report.score.score);
  out["tokens_saved"] = report.savings.tokens_saved;
  out["trace_id"] = report.trace_id;
  return out;
}

Status post_json(const std::string& url, const std::string& body,
                 const platform::HttpTimeouts& timeouts) {
  platform::HttpPost post;
  post.url = url;
  post.body = body;
  post.timeouts = timeouts;
  auto reply = platform::http_post(post);
  // No reply at all ends here with the client's own error; the check below is for a server that
  // answered but did not accept. A 204 passes, while a 302 fails because redirects are not
  // followed.
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return fail("HTTP " + platform::status_text(reply->status));
  }
  return {};
}

Status run_export(const TraceReport& report, const Trace& trace, std::string_view endpoint,
                  const platform::HttpTimeouts& timeouts) {
  // The endpoint is turned into the traces URL before use, and the failure message names that
  // derived URL, so it can differ from the text given to --otel.
  const std::string url = otlp_traces_url(endpoint);
  const std::string body = json::to_compact_text(otlp_export_body(report, trace));
  if (auto st = post_json(url, body, timeouts); !st) {
    return fail(Error::with_cause(fmt::format("OTEL export to {} failed", redact_url(url)),
                                  std::move(st.error())));
  }
  return {};
}

namespace {

// Writes the bundle, sends the spans and posts the webhook the command
// names, in that order, each with its line on standard error; the first
// failure ends it.
Status send_to_targets(const CliCommand::Export& command, const TraceReport& report,
                       const Trace& trace, const Weights& weights, Console& console,
                       const platform::HttpTimeouts& timeouts) {
  // The bundle comes before the network targets, so a collector or webhook that fails later still
  // leaves it on disk. Its error is passed on as it is, without a prefix from here.
  if (command.bundle) {
    if (auto st = write_evidence_bundle(command.file, report, weights, *command.bundle); !st) {
      return st;
    }
    // Escaped once for both lines below, so that a line feed in the file name cannot break either
    // of them.
    const std::string shown = text::escape_controls(*command.bundle);
    console.err_line("Evidence bundle written to " + shown);
    console.err_line("Verify with: kestrelfin verify " + shown);
  }
  if (command.otel) {
    if (auto st = run_export(report, trace, *command.otel, timeouts); !st) return st;
    console.err_line("Exported OTEL spans to " + redact_url(*command.otel));
  }
  if (command.webhook) {
    const std::string body = json::to_compact_text(webhook_payload(report));
    if (auto st = post_json(*command.webhook, body, timeouts); !st) {
      // Both webhook messages hide the path as well as the credentials. The default redaction used
      // for the collector would not be enough here, so keep the second argument in any new
      // message.
      return fail(Error::with_cause(
          fmt::format("Webhook POST to {} failed",
                      redact_url(*command.webhook, platform::UrlSecrets::credentials_and_path)),
          std::move(st.error())));
    }
    console.err_line("Posted report to " +
                     redact_url(*command.webhook, platform::UrlSecrets::credentials_and_path));
  }
  return {};
}

}  // namespace

CommandOutcome run_export_command(const CliCommand::Export& command, Console& console,
                                  const platform::HttpTimeouts& timeouts) {
  // --print does not count as a target: given alone it ends here too, before the file is read. An
  // empty outcome makes run_main return 0.
  if (!command.otel && !command.webhook && !command.bundle) {
    console.err_line(
        "Specify at least one export target: --otel <url>, --webhook <url>, or --bundle "
        "<file.zip>");
    console.err_line("Example: kestrelfin export trace.json --bundle bundle.zip");
    return std::nullopt;
  }
  // Both URLs are checked before the first target is served, so a mistyped --webhook stops the
  // command before a bundle is written or a span is sent.
  if (command.otel) {
    auto st = check_export_url("--otel", *command.otel, platform::UrlSecrets::credentials);
    if (!st) return fail(std::move(st.error()));
  }
  if (command.webhook) {
    auto st =
        check_export_url("--webhook", *command.webhook, platform::UrlSecrets::credentials_and_path);
    if (!st) return fail(std::move(st.error()));
  }
  auto text = platform::read_input_file(command.file);
  if (!text) return fail(Error::with_cause("Cannot read " + command.file, std::move(text.error())));

  // The hermetic audit with the built-in settings (weights, threshold 70, 3.0
  // per million), its manifest and, when a key is configured, its signature.
  // A trace below the manifest's floor is skipped as audit skips it: a
  // bundle of it would be one that verify cannot re-score.
  AuditSettings settings;
  settings.gate = MinStepsGate::Skip;
  settings.min_steps = kExportMinSteps;
  settings.sign = true;
  settings.unsigned_consequence = "bundle will be unsigned";
  // Copied now because settings is moved into audit_trace below, and the bundle needs the weights
  // the report was scored with.
  const Weights weights = settings.analysis.weights;
  auto parsed = parse_audit_trace(std::move(*text), settings);
  if (!parsed) return fail(std::move(parsed.error()));
  auto audited = audit_trace(std::move(*parsed), std::move(settings));
  if (!audited) return fail(std::move(audited.error().error));
  // Printed before the report is looked at, so a trace that is skipped still shows its warnings.
  for (const std::string& warning : audited->warnings) console.err_line(warning);
  const Trace& trace = audited->trace;
  // A missing report is a skip and not an error: a trace of 4 steps, under the floor of 5, ends
  // here with exit status 0 and no target touched.
  if (!audited->report) {
    const std::uint64_t steps = trace.steps.size();
    // The skip record goes to standard output only when JSON was asked for there; otherwise the
    // notice goes to standard error and standard output stays empty.
    if (command.print && command.format == OutputFormat::Json) {
      print_json(console, write_json_value_pretty(
                              below_min_steps_object(command.file, steps, kExportMinSteps)));
    } else {
      console.err_line(below_min_steps_notice(trace.trace_id, steps, kExportMinSteps) +
                       " Nothing was exported.");
    }
    return std::nullopt;
  }
  // This and trace are references into audited, which has to stay alive and unmoved until the
  // targets are done.
  const TraceReport& report = *audited->report;

  // Printing comes before delivery, so the report is still shown when a target fails afterwards.
  if (command.print) {
    if (command.format == OutputFormat::Json) {
      print_json(console, write_report_pretty(report));
    } else {
      console.out_line(render_text_report(report));
    }
  }
  if (auto st = send_to_targets(command, report, trace, weights, console, timeouts); !st) {
    return fail(std::move(st.error()));
  }
  return std::nullopt;
}

}  // namespace kf::cli
