// Fix generation: turns the measurements of one analysed trace into concrete
// patches for the agent's system prompt or tool schema, each with an
// estimated token saving (recorded step by step, no step's share above its
// tokens) and a risk class, in the fixed order of nine rules
// (tool schema, context compression, termination guard, prompt insert,
// verbosity, hedging, concision, reformulation guard, goal anchor). Also
// takes the prompt instruction back out of a patch.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/fix.h"
#include "core/model/tas_score.h"
#include "core/model/trace.h"
#include "core/results/tpe_result.h"
#include "core/results/vdi_result.h"

namespace kf {

// The target of every prompt fix.
inline constexpr std::string_view kSystemPromptTarget = "system_prompt";
// The verbosity, hedging and concision fixes apply only above this avs.
inline constexpr double kVerbosityFixAvs = 0.4;

// The fixes of an analysed trace, its score and its path-entropy result, in
// rule order, neither sorted nor de-duplicated. Token sums saturate at
// 4294967295. Never fails.
std::vector<Fix> generate_fixes(const Trace& trace, const TasScore& score,
                                const TpeResult& path_entropy);

// The instruction a prompt fix asks to add: the text between the first
// `Add to system prompt: "` and the last double quote after it, trimmed of
// white space. The whole patch when there is no marker, no closing quote,
// or nothing between them.
std::string system_prompt_text(const Fix& fix);

// The id of every step that carries REFORMULATION, in step order.
std::vector<std::uint32_t> reformulation_step_ids(std::span<const TraceStep> steps);

// "\"{term}\" ({count}x)" for each of the first `n` entries, in list order.
std::vector<std::string> format_term_counts(std::span<const TextCount> entries, std::size_t n);

}  // namespace kf
