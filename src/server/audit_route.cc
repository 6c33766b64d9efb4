#include "server/audit_route.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/tas.h"
#include "core/analysis/text_report.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/parse_trace.h"
#include "pipeline/audit_trace.h"
#include "semantic/bag_of_words.h"
#include "server/json_body.h"
#include "server/runtime.h"
#include "store/kb_match.h"
#include "store/store_awaitable.h"

namespace kf::server {

// The analysed half of an audit: the marked trace, its report and the text
// report. Outside the anonymous namespace: coroutine frames hold it.
struct AnalysedAudit {
  Trace trace;
  TraceReport report;
  std::string report_markdown;
};

using AnalysedOrError = std::expected<AnalysedAudit, ApiError>;
using ImportOrError = std::expected<ImportResponse, ApiError>;

// The blocking halves of the two routes, run on the blocking pool; named
// types: coroutine frames hold them.
struct AuditAnalysisJob {
  const AppState* state;
  JsonText trace;
  bool hermetic;
  AnalysedOrError operator()() const;
};

struct ImportJob {
  ImportRequest request;
  TraceFormat format;
  ImportOrError operator()() const;
};

namespace {

ApiError step_limit_error(std::size_t steps) {
  return ApiError{fmt::format("Trace has {} steps; maximum is {}", steps, kMaxAuditSteps), 400};
}

// A trace id longer than any route can address, or none.
std::optional<ApiError> trace_id_limit_error(const Trace& trace) {
  if (trace.trace_id.size() <= kMaxTraceIdBytes) return std::nullopt;
  return ApiError{
      fmt::format("Trace id has {} bytes; maximum is {}", trace.trace_id.size(), kMaxTraceIdBytes),
      400};
}

ApiError ingest_error(const Error& error) {
  // The whole chain: the outermost context alone ("Failed to parse raw JSON
  // trace") would not say what is wrong.
  return ApiError{"Ingest error: " + error.chained(), 400};
}

// The settings of the service's audits: built-in weights, threshold and
// price, a fresh bag-of-words similarity, no minimum-steps gate, and no
// baseline tokens from history.
AuditSettings service_audit_settings(const AppState& state, bool hermetic) {
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  settings.history_baseline_tokens = false;
  if (!hermetic) {
    settings.history = AuditHistory::GivenStore;
    settings.store = &state.store;
  }
  return settings;
}

// Runs the pipeline on a parsed trace within the step limit. The
// pipeline fails only in the analysis or the manifest (500 with the
// outermost message).
AnalysedOrError analyse_for_service(Trace trace, std::string_view source, AuditSettings settings) {
  if (auto too_long = trace_id_limit_error(trace)) return std::unexpected(std::move(*too_long));
  if (trace.steps.size() > kMaxAuditSteps)
    return std::unexpected(step_limit_error(trace.steps.size()));
  AuditResult audited = audit_parsed_trace(std::move(trace), source, std::move(settings));
  if (!audited) return std::unexpected(ApiError::from_error(audited.error().error));
  return AnalysedAudit{std::move(audited->trace), std::move(*audited->report), {}};
}

// The steps of the audit route up to the anomalies: the value's sorted
// compact text (what is parsed and hashed) parsed with detection, bounded
// and analysed.
AnalysedOrError analyse_posted_trace(const AppState& state, const JsonText& value, bool hermetic) {
  const std::string_view text = value.compact();
  auto parsed = parse_trace(text, TraceFormat::Auto);
  if (!parsed) return std::unexpected(ingest_error(parsed.error()));
  auto analysed =
      analyse_for_service(std::move(*parsed), text, service_audit_settings(state, hermetic));
  if (analysed) analysed->report_markdown = render_text_report(analysed->report);
  return analysed;
}

}  // namespace

AnalysedOrError AuditAnalysisJob::operator()() const {
  return analyse_posted_trace(*state, trace, hermetic);
}

ImportOrError ImportJob::operator()() const {
  auto parsed = parse_trace(request.data, format);
  if (!parsed) return std::unexpected(ingest_error(parsed.error()));
  ImportResponse out;
  out.ingest_quality = assess_ingest_quality(request.format, *parsed);
  if (!request.audit) {
    if (auto too_long = trace_id_limit_error(*parsed)) return std::unexpected(std::move(*too_long));
    out.trace = std::move(*parsed);
    return out;
  }
  // A dry run: no history, nothing stored, the manifest hermetic, the digest
  // over the data text as received.
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  settings.ingest_label = request.format;
  auto analysed = analyse_for_service(std::move(*parsed), request.data, std::move(settings));
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  out.trace = std::move(analysed->trace);
  out.report = std::move(analysed->report);
  return out;
}

namespace {

// The format named by an import request's text, matched exactly; the text
// itself when it names none.
std::expected<TraceFormat, std::string> parse_import_format(std::string_view text) {
  if (auto format = trace_format_from_name(text)) return *format;
  return std::unexpected(json::echoed_input(text));
}

}  // namespace

boost::asio::awaitable<std::expected<KbOutcome, ApiError>> save_and_match_audit(
    const AppState& state, const Trace& trace, const TraceReport& report) {
  auto saved = co_await async_wait(state.store.save_trace(trace, report));
  if (!saved) co_return std::unexpected(ApiError::from_error(saved.error()));

  KbOutcome out;
  // The match sees the knowledge base as it was before this audit's capture;
  // the store reads only the agent's entries, and the similarity runs there.
  // Named first: g++ 12 destroys the temporaries of a co_await expression
  // twice.
  auto stop_words = std::make_shared<const StopWordSet>(stop_word_set());
  SimilarityFn similarity = [stop_words](std::string_view a, std::string_view b) {
    return bow_similarity(*stop_words, a, b);
  };
  StoreCall<std::optional<KbMatch>> matching =
      state.store.best_kb_match(trace.trace_id, trace.agent_name, kb_task_hint(trace), similarity);
  auto match = co_await async_wait(std::move(matching));
  if (match) out.match = std::move(*match);
  if (report.score.score >= kKbCaptureTas) {
    auto entry = build_kb_entry(trace, report);
    if (!entry) co_return std::unexpected(ApiError::from_error(entry.error()));
    auto stored = co_await async_wait(state.store.save_kb_entry(*entry));
    if (!stored) co_return std::unexpected(ApiError::from_error(stored.error()));
    out.captured = true;
  }
  co_return out;
}

namespace {

// The whole audit of one request; an ApiError carries the reply's status and
// message.
boost::asio::awaitable<std::expected<AuditResponse, ApiError>> run_api_audit(const AppState& state,
                                                                             AuditRequest request) {
  const bool hermetic = request.hermetic;
  // A named job: g++ 12 destroys an aggregate temporary of a co_await
  // expression twice.
  AuditAnalysisJob job{&state, std::move(request.trace), hermetic};
  AnalysedOrError analysed = co_await run_blocking(state.blocking, std::move(job));
  if (!analysed) co_return std::unexpected(std::move(analysed.error()));
  const Trace& trace = analysed->trace;
  const TraceReport& report = analysed->report;

  KbOutcome kb;
  if (!hermetic) {
    auto stored = co_await save_and_match_audit(state, trace, report);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    kb = std::move(*stored);
  }

  const std::string grade(display(report.score.grade));
  // Nobody listening is no failure: the event is then dropped.
  state.events.send(ServerEvent{TraceAnalysedEvent{
      trace.trace_id, trace.agent_name, report.score.score, grade, report.savings.tokens_saved}});

  AuditResponse out;
  out.trace_id = trace.trace_id;
  out.agent_name = trace.agent_name;
  out.framework = trace.framework;
  out.total_steps = trace.steps.size();
  out.total_tokens = report.total_tokens;
  out.tas_score = report.score.score;
  out.grade = grade;
  out.tokens_saved = report.savings.tokens_saved;
  out.report_markdown = std::move(analysed->report_markdown);
  out.captured_to_kb = kb.captured;
  out.kb_match = std::move(kb.match);
  out.anomalies = report.anomalies;
  out.avs = report.score.avs;
  out.fixes = report.fixes;
  out.manifest = report.manifest;
  co_return out;
}

}  // namespace

boost::asio::awaitable<Response> audit_handler(RouteContext ctx) {
  // Held from the body's parse to the reply: the parsed trace, not the
  // analysis alone, is what a large audit's memory is made of.
  const AsyncSlots::Permit slot = co_await ctx.state.audit_slots->acquire();
  auto request = read_json_body<AuditRequest>(ctx.request);
  if (!request) co_return std::move(request.error());
  co_return record_or_error_reply(co_await run_api_audit(ctx.state, std::move(*request)));
}

boost::asio::awaitable<Response> import_handler(RouteContext ctx) {
  const AsyncSlots::Permit slot = co_await ctx.state.audit_slots->acquire();
  auto request = read_json_body<ImportRequest>(ctx.request);
  if (!request) co_return std::move(request.error());
  auto format = parse_import_format(request->format);
  if (!format)
    co_return ApiError{"Unsupported import format: " + format.error(), 400}.into_response();

  ImportJob job{std::move(*request), *format};
  co_return record_or_error_reply(co_await run_blocking(ctx.state.blocking, std::move(job)));
}

}  // namespace kf::server
