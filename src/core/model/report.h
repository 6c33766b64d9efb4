// The audit report of one trace: what the analysis returns and every later
// step passes on (printed, signed, stored in a trace-store row, read back for
// verification). Its 21 fields are written, always, in declaration order by
// the compact and pretty writers and in byte order of the key by the value
// tree; absent iar, agf and manifest are written as null. The compact text is
// what store rows hold and what a signature covers, so it is byte-exact.
// Thread-safety: plain values; clone() gives an independent deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/agent_breakdown.h"
#include "core/model/anomaly.h"
#include "core/model/diff.h"
#include "core/model/fix.h"
#include "core/model/fix_adherence.h"
#include "core/model/manifest.h"
#include "core/model/savings.h"
#include "core/model/tas_score.h"
#include "core/results/agf_result.h"
#include "core/results/tpe_result.h"
#include "platform/error.h"

namespace kf {

// "kestrelfin-report/v1": the schema text of every report the analysis builds.
std::string default_report_schema_version();

// The path-entropy record of a report read without one: the not-applicable
// result (focus 1.0, goal origin not_applicable, pass true, target 0.5).
TpeResult default_report_path_entropy();

struct TraceReport {
  std::string schema_version = default_report_schema_version();
  std::string trace_id;
  std::string agent_name;
  std::string framework;
  std::uint64_t total_steps = 0;
  std::uint32_t total_tokens = 0;
  // Monotonic time from the start of the analysis to the end of the TAS.
  std::uint64_t analysis_duration_ms = 0;
  TasScore score;
  std::vector<DiffLine> diff;
  SavingsEstimate savings;
  // Share of the tokens above the minimum viable count, unrounded, 0..1.
  double mvtg = 0.0;
  std::vector<Fix> fixes;
  std::string summary;
  std::string summary_oneliner;
  std::vector<Anomaly> anomalies;
  std::vector<AgentBreakdown> per_agent;
  TpeResult path_entropy = default_report_path_entropy();
  std::optional<IarResult> iar;
  // Named trace features in [0, 1], kept in byte order of the key.
  std::map<std::string, double> features;
  std::optional<AgfResult> agf;
  std::optional<RunManifest> manifest;

  // The reader takes the object form, or an array of at least the first 14
  // values; absent optional keys take their defaults. from_json_text allows
  // only whitespace after the report. The compact and pretty writers write
  // all 21 keys in declaration order; the value tree has all 21 members
  // (printed in byte order of the keys).
  KF_JSON_RECORD_MEMBERS(TraceReport);
  // A deep copy: it shares nothing with this report.
  TraceReport clone() const { return *this; }

  friend bool operator==(const TraceReport&, const TraceReport&) = default;
};

// A deep copy of an optional report; an absent report copies as absent.
std::optional<TraceReport> clone_trace_report(const std::optional<TraceReport>& report);

struct Trace;

// A report of `trace` with the trace's id, agent name, framework and step count
// and the given token total; the analysis fills in the rest.
TraceReport report_of_trace(const Trace& trace, std::uint32_t total_tokens);

}  // namespace kf

namespace kf::json {

// iar, agf and manifest are defaulted optionals: null or absent reads as
// none, and the array form may end before them.
KF_JSON_RECORD(TraceReport, KF_DEFAULTED(schema_version), KF_REQUIRED(trace_id),
               KF_REQUIRED(agent_name), KF_REQUIRED(framework), KF_REQUIRED(total_steps),
               KF_REQUIRED(total_tokens), KF_REQUIRED(analysis_duration_ms), KF_REQUIRED(score),
               KF_REQUIRED(diff), KF_REQUIRED(savings), KF_DEFAULTED(mvtg), KF_DEFAULTED(fixes),
               KF_REQUIRED(summary), KF_REQUIRED(summary_oneliner), KF_DEFAULTED(anomalies),
               KF_DEFAULTED(per_agent), KF_DEFAULTED(path_entropy), KF_DEFAULTED(iar),
               KF_DEFAULTED(features), KF_DEFAULTED(agf), KF_DEFAULTED(manifest));

}  // namespace kf::json
