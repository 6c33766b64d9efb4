// Fuzz target of the context-policy reader: any input either fails with a
// message or reads into a policy whose pretty text reads back to the same
// policy and the same text; the optimize report and a replay against no
// segments run on whatever was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/trice/policy.h"
#include "core/trice/policy_report.h"
#include "core/trice/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = kf::TricePolicy::read_json(text);
  if (!policy) {
    if (policy.error().message().empty()) std::abort();
    return 0;
  }
  const std::string pretty = policy->write_json_pretty();
  auto back = kf::TricePolicy::read_json(pretty);
  if (!back) std::abort();
  if (back->write_json_pretty() != pretty) std::abort();
  (void)kf::render_trice_policy_markdown("fuzz", *policy);
  (void)kf::evaluate_trice_policy({}, *policy);
  return 0;
}
