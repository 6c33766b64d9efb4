#include "pipeline/audit_trace.h"

#include <future>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/metrics/stage_pool.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "pipeline/audit_options.h"
#include "platform/env.h"
#include "semantic/bag_of_words.h"
#include "semantic/embedding_index.h"
#include "store/default_store.h"
#include "store/history.h"

namespace kf {
namespace {

std::unexpected<AuditFailure> failure(Error error, std::vector<std::string> warnings) {
  return std::unexpected(AuditFailure{std::move(error), std::move(warnings)});
}

// Reads the agent's history from the store once into the options, and
// returns the baseline its anomalies are found against; a failed read changes
// no option and returns none.
std::optional<std::vector<MetricVector>> read_history(const TraceStore& store,
                                                      const std::string& agent,
                                                      bool baseline_tokens,
                                                      AnalysisOptions& options) {
  auto history = store.audit_history(agent).wait();
  if (!history) return std::nullopt;
  if (baseline_tokens) options.baseline_tokens = history->baseline_tokens;
  options.historical_median_steps = history->median_steps;
  options.historical_sequences = std::move(history->tool_sequences);
  return std::move(history->metric_vectors);
}

std::string degraded_warning(const IngestQuality& quality) {
  return "WARNING: degraded ingest - " + text::format_fixed(quality.zero_token_pct * 100.0, 0) +
         "% of steps have zero tokens and " +
         text::format_fixed(quality.placeholder_content_pct * 100.0, 0) +
         "% have placeholder content. Token- and content-derived metrics are unreliable for "
         "this trace; check the trace format (-F) and exporter configuration.";
}

// Signs with KESTRELFIN_SIGNING_KEY when it is set to valid UTF-8; a key
// that cannot sign leaves the report as it was (signing changes nothing on
// failure) and adds a warning.
void sign_with_env_key(TraceReport& report, const std::string& unsigned_consequence,
                       std::vector<std::string>& warnings) {
  auto key = platform::get_env("KESTRELFIN_SIGNING_KEY");
  if (!key || !text::is_valid_utf8(*key)) return;
  if (auto st = sign_report_with_hex_seed(report, *key); !st) {
    warnings.push_back("Warning: could not sign report (" + st.error().message() + "); " +
                       unsigned_consequence);
  }
}

AuditResult audit_with_digest(Trace trace, std::string trace_sha256, AuditSettings settings);

// Texts from this size on are digested beside their parsing: below it the
// digest takes less time than starting a thread saves.
constexpr std::size_t kDigestBesideBytes = std::size_t{1} << 20;

// The ingest quality of `trace`, which reads only the steps' texts and
// tokens (never the flags the analysis appends): taken on a thread of its
// own beside the analysis when `beside` and the analysis may use more than
// one thread, else when asked for.
class QualityAssessment {
 public:
  QualityAssessment(const std::optional<std::string>& label, const Trace& trace, bool beside)
      : label_(label), trace_(trace) {
    if (!beside || stage_thread_count() <= 1) return;
    try {
      pending_ = std::async(std::launch::async, [this] { return assess(); });
    } catch (const std::system_error&) {
    }
  }

  IngestQuality get() { return pending_.valid() ? pending_.get() : assess(); }

 private:
  IngestQuality assess() const {
    return label_ ? assess_ingest_quality(*label_, trace_) : assess_trace_ingest_quality(trace_);
  }

  const std::optional<std::string>& label_;
  const Trace& trace_;
  std::future<IngestQuality> pending_;
};

}  // namespace

Result<ParsedAuditTrace> parse_audit_trace(std::string text, const AuditSettings& settings) {
  // A long text's digest is taken on a thread of its own while it is parsed
  // (both only read it), when the analysis may use more than one thread.
  std::string digest;
  std::future<std::string> digesting;
  if (settings.record_manifest) {
    if (text.size() >= kDigestBesideBytes && stage_thread_count() > 1) {
      try {
        digesting = std::async(std::launch::async, [&text] { return sha256_hex(text); });
      } catch (const std::system_error&) {
      }
    }
    if (!digesting.valid()) digest = sha256_hex(text);
  }
  auto parsed = parse_trace_with_warnings(text, settings.format);
  if (digesting.valid()) digest = digesting.get();
  // The text is not needed past parsing.
  std::string().swap(text);
  if (!parsed) return fail(std::move(parsed.error()));
  return ParsedAuditTrace{std::move(parsed->trace), std::move(digest), std::move(parsed->warnings)};
}

AuditResult audit_trace(ParsedAuditTrace parsed, AuditSettings settings) {
  AuditResult audited =
      audit_with_digest(std::move(parsed.trace), std::move(parsed.sha256), std::move(settings));
  // The reader's warnings come first: they arose first.
  std::vector<std::string>& warnings = audited ? audited->warnings : audited.error().warnings;
  warnings.insert(warnings.begin(), std::make_move_iterator(parsed.warnings.begin()),
                  std::make_move_iterator(parsed.warnings.end()));
  return audited;
}

AuditResult audit_parsed_trace(Trace trace, std::string_view source, AuditSettings settings) {
  std::string digest = settings.record_manifest ? sha256_hex(source) : std::string();
  return audit_with_digest(std::move(trace), std::move(digest), std::move(settings));
}

AuditResult audit_digested_trace(Trace trace, std::string source_sha256, AuditSettings settings) {
  return audit_with_digest(std::move(trace), std::move(source_sha256), std::move(settings));
}

namespace {

// The store the audit reads history from: the default store, opened into
// `out` (its notices among the warnings), the one the settings give, or
// none for a hermetic audit.
Result<const TraceStore*> history_store(const AuditSettings& settings, AuditOutcome& out) {
  if (settings.history == AuditHistory::GivenStore) return settings.store;
  if (settings.history != AuditHistory::DefaultStore) return nullptr;
  auto opened = open_default_store();
  if (!opened) return fail(std::move(opened.error()));
  for (std::string& warning : opened->warnings) out.warnings.push_back(std::move(warning));
  out.store = std::move(opened->store);
  return &*out.store;
}

// Analyses `trace` with the similarity the settings choose: the caller's,
// the enhanced one (its warnings added to `warnings`) or bag-of-words;
// `backend` gets its name.
Result<TraceReport> analyse_with_chosen_similarity(Trace& trace, AuditSettings& settings,
                                                   std::string& backend,
                                                   std::vector<std::string>& warnings) {
  const AnalysisOptions& options = settings.analysis;
  if (settings.similarity) {
    backend = std::move(settings.similarity_backend);
    return analyze_trace_with_backend(trace, std::move(*settings.similarity), options);
  }
  if (settings.enhanced) {
    EnhancedSimilarity similarity = build_enhanced_similarity(trace);
    for (std::string& warning : similarity.warnings) warnings.push_back(std::move(warning));
    backend = std::move(similarity.backend);
    return analyze_trace_with_backend(trace, std::move(similarity.similarity), options);
  }
  backend = std::string(kBowBackend);
  return analyze_trace_with_backend(trace, owned_bow_similarity(), options);
}

AuditResult audit_with_digest(Trace trace, std::string trace_sha256, AuditSettings settings) {
  AuditOutcome out;
  out.trace = std::move(trace);
  Trace& t = out.trace;

  // The gate comes before anything else is read or opened.
  if (settings.gate == MinStepsGate::Skip && t.steps.size() < settings.min_steps) return out;

  AnalysisOptions& options = settings.analysis;
  if (settings.weights_file) {
    auto weights = load_weights_file(*settings.weights_file);
    if (!weights) {
      return failure(std::move(weights.error()), std::move(out.warnings));
    }
    options.weights = *weights;
    out.warnings.push_back("Using calibrated weights from " + *settings.weights_file);
  }

  // History is read before the analysis; the caller saves the new audit only
  // after its output, so an earlier audit of the same trace counts as history.
  auto store = history_store(settings, out);
  if (!store) return failure(std::move(store.error()), std::move(out.warnings));
  std::optional<std::vector<MetricVector>> anomaly_baseline;
  if (*store != nullptr) {
    anomaly_baseline =
        read_history(**store, t.agent_name, settings.history_baseline_tokens, options);
  }

  // An analysis that frees the step texts as it goes has nothing read them
  // beside it: the quality is then taken first (one quick pass).
  const bool texts_released = options.release_step_texts;
  std::optional<QualityAssessment> assessing;
  std::optional<IngestQuality> assessed;
  if (settings.record_manifest || settings.warn_degraded) {
    assessing.emplace(settings.ingest_label, t, !texts_released);
    if (texts_released) assessed = assessing->get();
  }

  std::string backend;
  Result<TraceReport> analysed = analyse_with_chosen_similarity(t, settings, backend, out.warnings);
  if (!analysed) {
    return failure(std::move(analysed.error()), std::move(out.warnings));
  }
  out.report = std::move(*analysed);
  TraceReport& report = *out.report;

  if (anomaly_baseline) report.anomalies = find_anomalies(*anomaly_baseline, report.score);

  if (assessing) {
    IngestQuality quality = assessed ? std::move(*assessed) : assessing->get();
    if (settings.warn_degraded && quality.degraded) {
      out.warnings.push_back(degraded_warning(quality));
    }
    if (settings.record_manifest) {
      auto manifest = build_run_manifest(
          std::move(trace_sha256), kToolVersion, std::move(backend), options, settings.min_steps,
          settings.history == AuditHistory::Hermetic, std::move(quality));
      if (!manifest) {
        return failure(std::move(manifest.error()), std::move(out.warnings));
      }
      report.manifest = std::move(*manifest);
    }
  }

  if (settings.sign) sign_with_env_key(report, settings.unsigned_consequence, out.warnings);
  return out;
}

}  // namespace
}  // namespace kf
