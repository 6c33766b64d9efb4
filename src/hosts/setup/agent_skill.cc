/*
 * Supplies the text of the KestrelFin skill document, front matter included, with every line ended
 * by CR LF. One function measures the converted text, and a second fills an array of exactly that
 * size; both run during compilation, so a call does no conversion and no allocation. The accessor
 * hands out a view of that one constant array. An edit to the raw literal needs no other change
 * here, because the size is derived from it.
 */
#include "hosts/setup/agent_skill.h"

#include <array>
#include <cstddef>

namespace kf::hosts {

namespace {

// Kept with line feeds here so the source stays readable; the CR LF form is
// built at compile time.
constexpr std::string_view kSkillSource = R"skill(---
name: kestrelfin
description: Audit and improve AI-agent token efficiency locally. Use when someone asks why an agent burns tokens, wants an agent-run or trace audit, needs same-workload efficiency regression checks, wants to diagnose tool loops or context bloat, or needs verified before/after savings.
license: MIT
---

# KestrelFin agent efficiency supervisor

KestrelFin captures and audits agent runs locally. It diagnoses
structural waste such as tool loops, repeated steps and context
bloat, proposes fixes labelled by risk, and treats savings as
measured only after a rerun that preserves task quality.

## Non-negotiable reporting rules

- The TAS (0 to 100) is an ordinal heuristic, not a percentage.
  Compare it only for the same project or workload over time.
- `savings` and `estimated_token_savings` values are estimates
  until a before/after rerun is measured with `kestrelfin bench`.
- Say "estimated" whenever you quote projected tokens or dollars.
- Check `manifest.ingest_quality` and the token provenance first.
  Never let degraded or estimated usage drive enforcement.
- Preserve task success: a cheaper run that fails the task is a
  regression, whatever its score.

## Resolve and diagnose

```sh
kestrelfin --version
kestrelfin agent doctor --format json
```

- If the binary is missing, install a supported platform package
  or a signed standalone binary; never build one from a guess.
- Treat the JSON output as the source of truth for hosts, policy
  and installation health.

## Trusted setup

Install the integration only when the user explicitly asks for it.
Preview every change first, then repeat the command without
`--dry-run`:

```sh
kestrelfin agent install --host auto --scope project --mode coach --dry-run
kestrelfin agent install --host auto --scope project --mode coach
```

- Coach mode captures runs and gives advice, but edits nothing.
- Do not enable `--mode enforce` without exact or approved usage
  data and a verifier of task quality.

Lifecycle commands for the installed integration:

```sh
kestrelfin agent status --format json
kestrelfin agent uninstall --host auto --scope project
kestrelfin agent run -- <agent command and arguments>
```

## Find an input

1. Prefer the newest completed run artifact,
   `.kestrelfin/runs/<run-id>/trace.json`.
2. Otherwise convert a Claude Code JSONL transcript:
   `kestrelfin claude convert <transcript.jsonl> --out trace.json`.
3. Or import a LangSmith, Langfuse, Phoenix or OpenTelemetry
   export with `kestrelfin import <export file>`.
4. Or use native JSON that conforms to
   `schemas/trace.schema.json`.
5. When the MCP server is available, use `latest_findings`,
   `audit_current_run` or `audit_trace` first.

## Audit

```sh
kestrelfin audit trace.json --hermetic --format json
```

- Add `--min-steps 2` only for traces that are intentionally short.
- Add `--threshold N` only for an explicit same-workload gate.
- Exit codes: 0 the audit ran or the gate passed, 1 the gate
  failed, 2 invalid input or another error.

Report these items, in order, and be brief:

- the ingest quality;
- the TAS together with its caveat;
- the strongest waste signals, with the steps that show them;
- the fixes with their risk labels and estimated savings;
- the next measurement that is needed to confirm any saving.

## Preview and verify changes

```sh
kestrelfin apply report.json --to prompt.md --dry-run
```

- Apply nothing automatically: `needs_review` fixes require
  `--all`, and `dangerous` fixes require `--all --force`.
- After a rerun, compare the two runs and check the evidence:

```sh
kestrelfin bench --before before.json --after after.json
kestrelfin verify report.json trace.json
```

- Call savings measured only when usage improves and quality is
  non-inferior on the same workload.

## MCP workflow

Prefer the read-oriented tools of the `kestrelfin-mcp` server:

- `doctor`
- `audit_trace` or `audit_current_run`
- `latest_findings`
- `compare_runs` and `explain_signal`
- `preview_fix` and `check_policy`
- `verify_evidence`, before any claim of a verified saving

`record_validation` is an explicit write to an existing run
artifact; call it only when the user asks to record a result.
)skill";

// Must count exactly what skill_crlf_text writes, since the result is its array length. The two
// loops have to change together: too small a count makes the fill index past the array, which
// constant evaluation rejects, and too large a count leaves zero bytes at the end of the text.
constexpr std::size_t skill_crlf_size() {
  std::size_t n = kSkillSource.size();
  for (char c : kSkillSource) {
    // One extra byte for the CR that goes before each line feed. For example, "a\nb\n" has 4
    // characters and 2 line feeds, so the size is 6.
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

// The length has to be a template argument, so it comes from a separate constexpr pass before this
// one copies the text.
constexpr std::array<char, skill_crlf_size()> skill_crlf_text() {
  // The braces zero the array, as constexpr functions before C++20 may not leave a local
  // uninitialized; the loop then overwrites every byte.
  std::array<char, skill_crlf_size()> out{};
  std::size_t at = 0;
  for (char c : kSkillSource) {
    // Adds a CR without looking at the character before, so the source must hold bare line feeds:
    // an existing CR LF would become CR CR LF.
    if (c == '\n') {
      out[at++] = '\r';
    }
    // Runs for line feeds too, which completes the pair: "a\nb" is stored as a, CR, LF, b.
    out[at++] = c;
  }
  return out;
}

// Being constexpr, it is ready before any dynamic initialization, so other static initializers can
// use it.
constexpr auto kSkillText = skill_crlf_text();

}  // namespace

// The view stays valid for the whole program, as the array has static storage. The array has no
// terminating zero, so callers must go by the view's size and not treat data() as a C string.
std::string_view agent_skill_text() { return {kSkillText.data(), kSkillText.size()}; }

}  // namespace kf::hosts
