// Report summaries: the paragraph for people (verdict, weakest metric, issues
// found, projected savings) and the one line for lists and notifications,
// both naming the weakest of the fourteen metrics.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/model/savings.h"
#include "core/model/tas_score.h"
#include "core/model/trace.h"
#include "core/model/weights.h"

namespace kf {

// The label ("SRR (step redundancy)" ...) and value of the weakest metric
// among those `weights` gives a weight above 0 (every metric when none has
// one): each metric mapped onto a value where lower is worse, in the fixed
// metric order, the earliest of equal values winning.
std::pair<std::string_view, double> find_weakest_metric(const TasScore& score,
                                                        const Weights& weights);

// The summary paragraph, trimmed of white space at both ends; its weakest
// metric is find_weakest_metric's under `weights`, the weights of the score.
std::string write_report_summary(const Trace& trace, const TasScore& score,
                                 const SavingsEstimate& savings, const Weights& weights);

// The one-line summary (not trimmed), with the same weakest metric.
std::string write_report_oneliner(const Trace& trace, const TasScore& score,
                                  const SavingsEstimate& savings, const Weights& weights);

}  // namespace kf
