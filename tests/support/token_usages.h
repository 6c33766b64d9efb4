// Token usages for tests of the stored forms.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/normalization_record.h"

namespace kf::test {

// Usages whose total is said to be derived from the input and output counts
// but is not their sum: another number, a missing output count, a sum that
// does not fit. Each has the provenance and estimate status its counts give.
inline std::vector<TokenUsage> derived_totals_that_are_no_sum() {
  TokenUsage other_sum;
  other_sum.input_tokens = 100;
  other_sum.output_tokens = 50;
  other_sum.total_tokens = 151;
  TokenUsage no_output = other_sum;
  no_output.output_tokens.reset();
  TokenUsage overflowing = other_sum;
  overflowing.input_tokens = UINT64_MAX;
  overflowing.total_tokens = 49;
  std::vector<TokenUsage> usages = {other_sum, no_output, overflowing};
  for (TokenUsage& usage : usages) {
    usage.total_source = TotalSource::DerivedFromReportedInputOutput;
    usage.estimate_status = UsageStatus::ProviderReported;
    usage.provenance = counted_provenance(usage);
  }
  return usages;
}

}  // namespace kf::test
