/*
 * Checks a report against the trace bytes it describes and turns the outcome into a text or JSON
 * verdict with an exit code. run_verify resolves the pinned key first, then reads either two plain
 * files or a bundle, which is turned down on any archive fault before its report is looked at.
 * Both ways end in verify_report_text or verify_report_json, which follow the same order: the
 * unsigned-under-pin refusal, the core verification, then a branch for each kind of failure. The
 * two keep separate branches and messages, so a new kind of failure has to be handled in both.
 */
#include "cli/verify.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "cli/bundle.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "core/model/report.h"
#include "core/provenance/digest.h"
#include "core/provenance/report_signature.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "core/version.h"
#include "ingest/json_access.h"
#include "pipeline/audit_options.h"
#include "pipeline/verify_report.h"
#include "platform/env.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

constexpr std::string_view kUnsignedUnderPin =
    "report is unsigned but KESTRELFIN_VERIFY_KEY pins a signer";
// A signature that verifies against the key inside the report shows that the report is unchanged
// since that key signed it, but says nothing about whose key it is. Only a pinned key settles
// that.
constexpr std::string_view kUnpinnedWarning =
    "Warning: signature checked against the key the report carries; set KESTRELFIN_VERIFY_KEY "
    "to pin the signer";

using CoreOutcome = std::expected<VerifiedReport, VerifyError>;

// Both output formats go through this one call, so they cannot differ in what the core checks.
CoreOutcome run_core(std::string_view report_text, std::string_view trace_bytes,
                     const std::optional<Ed25519PublicKeyBytes>& pinned_key) {
  return verify_report_against_trace(report_text, trace_bytes, pinned_key);
}

// True when a key is pinned and the text is a report with a manifest that
// carries no signature: the pin then refuses it before anything else is
// checked. Texts that are not such a report go on to the full verification,
// which reports them.
bool unsigned_under_pin(std::string_view report_text,
                        const std::optional<Ed25519PublicKeyBytes>& pinned_key) {
  // Without a pin an unsigned report is acceptable at a lower level of assurance, so there is
  // nothing to refuse here.
  if (!pinned_key) return false;
  auto report = TraceReport::from_json_text(ingest::skip_bom(report_text));
  if (!report || !report->manifest) return false;
  auto status = verify_report_signature(*report, pinned_key);
  // A check that fails or finds an invalid signature also gives false: run_core then meets the
  // same report, and the callers have a branch for its signature error.
  return status && *status == SignatureStatus::Unsigned;
}

// Rust-style debug form of optional values: Some(1500), Some(12.0), None.
std::string debug_optional(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string debug_optional(const std::optional<double>& v) {
  if (!v) return "None";
  std::string number = text::format_plain(*v);
  // A whole value such as 12, when formatted without a point, becomes "12.0", while 12.5 is left
  // as it is. Infinity and NaN must not get the suffix, hence the finite test.
  if (std::isfinite(*v) && number.find('.') == std::string::npos) number += ".0";
  return "Some(" + number + ")";
}

std::string signature_line(bool is_signed) {
  return is_signed ? "signature       : OK (Ed25519)"
                   : "signature       : none (report is unsigned)";
}

std::string trace_hash_line(std::string_view digest) {
  return fmt::format("trace hash      : OK ({})", digest);
}

std::string tool_ok_line() { return fmt::format("tool version    : OK ({})", kToolVersion); }

constexpr std::string_view kSignatureOnlyLine =
    "verified        : signature-only (Ed25519-authenticated, re-score skipped)";
// Used by each outcome that skips the re-score when the report is unsigned: the matching trace
// hash is then the main thing left to state.
constexpr std::string_view kHashOnlyLine =
    "verified        : hash-only (unsigned - not cryptographically authenticated)";

// Prints the signature and trace hash lines first, since they apply to whichever re-score outcome
// follows, then lines picked by that outcome. The visitor is one generic lambda that chooses its
// branch at compile time, and its last else takes whatever alternative is not named before it. A
// new alternative therefore needs its own branch, or it lands in the store-baselines one. The same
// holds for verified_json.
void print_verified_text(const VerifiedReport& v, Console& console) {
  console.out_line(signature_line(v.is_signed));
  console.out_line(trace_hash_line(v.trace_sha256));
  std::visit(
      [&](const auto& status) {
        using S = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<S, RescoreStatus::Reproduced>) {
          console.out_line(tool_ok_line());
          console.out_line(fmt::format("re-score        : OK (TAS {}; all metrics match)",
                                       text::format_fixed(status.recomputed_tas, 1)));
          console.out_line(
              v.is_signed
                  ? fmt::format("verified        : full (Ed25519-authenticated + reproduced from "
                                "trace, manifest, {})",
                                kToolVersion)
                  : fmt::format("verified        : rescore-only (unsigned - reproduced from "
                                "trace, manifest, {})",
                                kToolVersion));
        } else if constexpr (std::is_same_v<S, RescoreStatus::ToolVersionDiffers>) {
          // This line takes the place of tool_ok_line, which the other branches print: here the
          // versions differ, so an OK line would contradict it.
          console.out_line(
              fmt::format("tool version    : report {} vs current {} (re-score skipped)",
                          status.tool_version, kToolVersion));
          console.out_line(v.is_signed
                               ? "verified        : signature + hash (Ed25519-authenticated)"
                               : std::string(kHashOnlyLine));
        } else if constexpr (std::is_same_v<S, RescoreStatus::BackendDiffers>) {
          console.out_line(tool_ok_line());
          // The score cannot be recomputed here, so a signature is the only thing that can vouch
          // for it. Without one, the text claims the hash and the manifest and says nothing for
          // the score.
          if (v.is_signed) {
            console.out_line(fmt::format(
                "backend         : {} - embedding scores are not locally reproducible; score "
                "verified via Ed25519 signature",
                status.similarity_backend));
            console.out_line(kSignatureOnlyLine);
          } else {
            console.out_line(fmt::format(
                "backend         : {} - embedding scores are not locally reproducible; verified "
                "hash + manifest integrity only",
                status.similarity_backend));
            console.out_line(kHashOnlyLine);
          }
        } else {
          console.out_line(tool_ok_line());
          if (v.is_signed) {
            console.out_line(
                "store baselines : run used local history - re-score skipped; verified via "
                "signature");
            console.out_line(kSignatureOnlyLine);
          } else {
            // The baselines go through debug_optional so that a missing one reads None and cannot
            // be taken for zero, as in baseline_tokens=Some(1500), median_steps=None.
            console.out_line(fmt::format(
                "store baselines : run used local history (baseline_tokens={}, median_steps={}, "
                "sequences={}) - exact re-score requires that state; verified hash + manifest "
                "integrity only. Tip: audit with --hermetic for fully re-verifiable reports.",
                debug_optional(status.baseline_tokens),
                debug_optional(status.historical_median_steps), status.n_historical_sequences));
            console.out_line(kHashOnlyLine);
          }
        }
      },
      v.rescore.value);
}

// The members every JSON verdict carries; the object keeps its keys in
// ascending byte order, which is the order they are printed in.
JsonValue verdict(std::string_view status, std::string_view level, std::string_view signature,
                  std::string_view trace_hash, std::string_view rescore,
                  std::vector<std::string> mismatches, std::string_view report_path,
                  std::string_view trace_path) {
  // Callers add members to the returned object afterwards, such as "tas", "reason" or
  // "bundle_integrity". Since keys are kept sorted, the order of these assignments has no effect
  // on the printed text.
  JsonValue out = JsonValue::object();
  out["status"] = std::string(status);
  out["level"] = std::string(level);
  out["signature"] = std::string(signature);
  out["trace_hash"] = std::string(trace_hash);
  out["rescore"] = std::string(rescore);
  JsonValue list = JsonValue::array();
  for (auto& m : mismatches) list.push_back(std::move(m));
  // Written even when the list is empty, so a consumer finds an array here in each verdict.
  out["mismatches"] = std::move(list);
  out["report_path"] = std::string(report_path);
  out["trace_path"] = std::string(trace_path);
  return out;
}

void print_verdict(const JsonValue& v, Console& console) {
  console.out_line(json::to_pretty_text(v));
}

// The JSON counterpart of print_verified_text. The status is "verified" in each branch, whether or
// not the re-score ran, so a consumer that needs the score reproduced must look at "level" or
// "rescore" as well: an unsigned report whose re-score was skipped has status "verified", level
// "hash-only (unsigned)" and rescore "skipped".
JsonValue verified_json(const VerifiedReport& v, std::string_view report_path,
                        std::string_view trace_path) {
  const std::string_view signature = v.is_signed ? "ok" : "missing";
  JsonValue out;
  std::visit(
      [&](const auto& status) {
        using S = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<S, RescoreStatus::Reproduced>) {
          out = verdict("verified", v.is_signed ? "full" : "rescore-only (unsigned)", signature,
                        "ok", "ok", {}, report_path, trace_path);
          // JSON has no NaN or infinity, so a score that is not finite becomes null. The value is
          // not rounded here, while the text form shows one decimal.
          out["tas"] = std::isfinite(status.recomputed_tas) ? JsonValue(status.recomputed_tas)
                                                            : JsonValue(nullptr);
        } else if constexpr (std::is_same_v<S, RescoreStatus::ToolVersionDiffers>) {
          out = verdict("verified", v.is_signed ? "signature + hash" : "hash-only (unsigned)",
                        signature, "ok", "skipped", {}, report_path, trace_path);
          out["reason"] =
              fmt::format("report version {} != current {}", status.tool_version, kToolVersion);
        } else if constexpr (std::is_same_v<S, RescoreStatus::BackendDiffers>) {
          out = verdict("verified", v.is_signed ? "signature-only" : "hash-only (unsigned)",
                        signature, "ok", "skipped", {}, report_path, trace_path);
          out["reason"] = fmt::format("embedding backend {} is not locally reproducible",
                                      status.similarity_backend);
        } else {
          out = verdict("verified", v.is_signed ? "signature-only" : "hash-only (unsigned)",
                        signature, "ok", "skipped", {}, report_path, trace_path);
          out["reason"] = "run used local store baselines; exact re-score requires that state";
          JsonValue store = JsonValue::object();
          store["baseline_tokens"] =
              status.baseline_tokens ? JsonValue(*status.baseline_tokens) : JsonValue(nullptr);
          // Null covers two cases, a median that is absent and one that is not finite. The
          // baseline above is an integer and needs only the first test.
          store["historical_median_steps"] =
              status.historical_median_steps && std::isfinite(*status.historical_median_steps)
                  ? JsonValue(*status.historical_median_steps)
                  : JsonValue(nullptr);
          store["n_historical_sequences"] = status.n_historical_sequences;
          out["store"] = std::move(store);
        }
      },
      v.rescore.value);
  return out;
}

// The extension as a path's final component shows it: none without a dot,
// when the only dot is the first character, and for "..".
std::string_view path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only the final component counts: "out.zip/report" has no extension, while "dir/b.zip/" gives
  // "zip" because trailing slashes were dropped first.
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // A name ending in a dot, such as "report.", gives an empty extension, which callers cannot tell
  // from none.
  return name.substr(dot + 1);
}

// The text lines (standard error) and the JSON mismatch text of one fault.
// Names come from the archive: text lines escape their control characters,
// JSON texts replace their invalid UTF-8.
std::vector<std::string> fault_text_lines(const BundleFault& f) {
  const std::string name = text::escape_controls(f.name);
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. fault_json_text lists the same kinds and needs the same new case.
  switch (f.kind) {
    case BundleFault::Kind::repeated_name:
      return {fmt::format("TAMPERED: bundle holds more than one member named {}.", name)};
    case BundleFault::Kind::unsafe_name:
      return {
          fmt::format("TAMPERED: bundle member name {} holds a path separator or \"..\".", name)};
    case BundleFault::Kind::digest_mismatch:
      // The expected digest is text from the archive's SHA256SUMS, so it is escaped like the name.
      return {fmt::format("TAMPERED: {} SHA256 does not match SHA256SUMS in bundle.", name),
              "  expected : " + text::escape_controls(f.expected), "  actual   : " + f.actual};
    case BundleFault::Kind::listed_member_absent:
      return {fmt::format("TAMPERED: SHA256SUMS lists {}, which the bundle does not hold.", name)};
    case BundleFault::Kind::malformed_sums_line:
      // A line that cannot be split into a digest and a name has no member to show, so its line
      // number identifies it.
      return {
          fmt::format("TAMPERED: SHA256SUMS line {} is not a digest and a member name.", f.line)};
  }
  // Reached only for a value outside the listed kinds; the caller then prints no line for that
  // fault but still returns exit code 1.
  return {};
}

std::string fault_json_text(const BundleFault& f) {
  const std::string name = text::utf8_lossy(f.name);
  switch (f.kind) {
    case BundleFault::Kind::repeated_name:
      return fmt::format("bundle member {}: more than one member of this name", name);
    case BundleFault::Kind::unsafe_name:
      return fmt::format("bundle member {}: name holds a path separator or \"..\"", name);
    case BundleFault::Kind::digest_mismatch:
      return fmt::format("{} SHA256: SHA256SUMS {} != actual {}", name,
                         text::utf8_lossy(f.expected), f.actual);
    case BundleFault::Kind::listed_member_absent:
      return fmt::format("SHA256SUMS lists {}, which the bundle does not hold", name);
    case BundleFault::Kind::malformed_sums_line:
      return fmt::format("SHA256SUMS line {} is not a digest and a member name", f.line);
  }
  return {};
}

// What to do instead, for a report whose trace hash does not match the
// given file, when the report has the trace it was made from beside it:
// import --audit writes "X.json" beside "X.report.json", and when those
// bytes are the ones the manifest covers, that is the file to verify it
// against. An agent run writes "trace.json" beside "report.json" in redacted
// form, which no report hash covers: its receipt is what checks it.
std::optional<std::string> converted_trace_hint(const std::string& report_path,
                                                const std::string& manifest_sha256) {
  static constexpr std::string_view kReportSuffix = ".report.json";
  const std::size_t slash = report_path.rfind('/');
  // A view into report_path, not a copy. With no slash the whole path is the name.
  const std::string_view name =
      std::string_view(report_path).substr(slash == std::string::npos ? 0 : slash + 1);
  // Keeps its trailing slash, and is empty for a bare file name, so a sibling's name can be
  // appended directly in both cases.
  const std::string dir = report_path.substr(0, report_path.size() - name.size());
  std::string trace;
  if (name == "report.json") {
    trace = dir + "trace.json";
  } else if (name.size() > kReportSuffix.size() && name.ends_with(kReportSuffix)) {
    // "out/run.report.json" loses its last 12 characters to become "out/run", giving
    // "out/run.json". The size test above keeps out a file named just ".report.json", which has no
    // stem to build on.
    trace = report_path.substr(0, report_path.size() - kReportSuffix.size()) + ".json";
  } else {
    // The empty path that verify_bundle passes ends here too, so a bundle gets no hint.
    return std::nullopt;
  }
  // A matching name is not enough: the hint is given only when the file's bytes have the
  // manifest's digest, so that following it gets past the hash mismatch. A file that is absent or
  // unreadable simply gives no such hint.
  if (auto bytes = platform::read_input_file(trace);
      bytes && sha256_hex(*bytes) == manifest_sha256) {
    return "This report was made from the converted trace written beside it, not from the "
           "original export: verify it against " +
           text::utf8_lossy(trace);
  }
  const std::string receipt = dir + "run-receipt.json";
  // Tried only after trace.json has failed the digest test. An existence check that itself fails
  // counts as no receipt, since a hint is optional and must not replace the verdict.
  if (name == "report.json" && platform::path_exists(receipt).value_or(false)) {
    return "This report was made by an agent run from the converted trace written beside it (" +
           text::utf8_lossy(trace) +
           "), which is kept in redacted form: check the run with kestrelfin agent "
           "verify-receipt " +
           text::utf8_lossy(receipt);
  }
  return std::nullopt;
}

// The pinned key of KESTRELFIN_VERIFY_KEY: none when unset or empty, the
// decoding error when it is not 64 hex digits.
Result<std::optional<Ed25519PublicKeyBytes>> pinned_verify_key() {
  const auto value = platform::get_env("KESTRELFIN_VERIFY_KEY");
  // An empty variable counts as unset rather than as a malformed key.
  if (!value || value->empty()) return std::optional<Ed25519PublicKeyBytes>();
  auto key = parse_hex_32(*value);
  // A malformed key stops the command. Treating it as no pin would accept any signer while the
  // user believes that one is enforced.
  if (!key) return fail(std::move(key.error()));
  return std::optional<Ed25519PublicKeyBytes>(*key);
}

// Runs the verification and prints the text verdict. A trace hash mismatch
// of a report at `report_path` (empty for none) that has the converted trace
// it was made from beside it names that file (for an agent run, whose trace
// is kept redacted, the run receipt that checks it).
CommandOutcome verify_report_text(std::string_view report_text, std::string_view trace_bytes,
                                  const std::optional<Ed25519PublicKeyBytes>& pinned_key,
                                  const std::string& report_path, Console& console) {
  if (unsigned_under_pin(report_text, pinned_key)) {
    console.err_line(fmt::format("TAMPERED: {}", kUnsignedUnderPin));
    // A number is the exit code of a run that has already printed its verdict, std::nullopt is
    // plain success, and fail hands an error on to the caller.
    return 1;
  }
  const CoreOutcome outcome = run_core(report_text, trace_bytes, pinned_key);
  if (outcome) {
    print_verified_text(*outcome, console);
    if (outcome->is_signed && !pinned_key) console.err_line(kUnpinnedWarning);
    return std::nullopt;
  }
  const VerifyError& error = outcome.error();
  if (std::holds_alternative<VerifyError::SignatureInvalid>(error.value)) {
    console.err_line(
        "TAMPERED: Ed25519 signature verification failed. Report has been modified after "
        "signing.");
    return 1;
  }
  if (const auto* e = std::get_if<VerifyError::TraceHashMismatch>(&error.value)) {
    // The signature can be valid while the trace is the wrong file, so its state is reported
    // before the hash failure.
    console.out_line(signature_line(e->is_signed));
    console.err_line("TAMPERED: trace file hash does not match the manifest.");
    console.err_line("  manifest : " + e->manifest);
    console.err_line("  on disk  : " + e->actual);
    if (auto hint = converted_trace_hint(report_path, e->manifest)) console.err_line(*hint);
    if (e->is_signed && !pinned_key) console.err_line(kUnpinnedWarning);
    return 1;
  }
  if (const auto* e = std::get_if<VerifyError::RescoreMismatch>(&error.value)) {
    // The checks that passed before the re-score go to standard output and the differences to
    // standard error, so a reader can see how far the verification got.
    console.out_line(signature_line(e->is_signed));
    console.out_line(trace_hash_line(e->trace_sha256));
    console.out_line(tool_ok_line());
    console.err_line("MISMATCH: re-scored values differ from the report:");
    for (const auto& line : e->mismatches) console.err_line("  " + line);
    if (e->is_signed && !pinned_key) console.err_line(kUnpinnedWarning);
    return 1;
  }
  // What remains is not a verdict on the report, so the text form returns it as an error. The JSON
  // form prints an "error" verdict and returns 2 instead.
  return fail(error.to_error());
}

// Runs the verification and prints the JSON verdict, with the two path texts
// written into it unchanged; `report_file` is the report's path as
// verify_report_text takes it.
CommandOutcome verify_report_json(std::string_view report_text, std::string_view trace_bytes,
                                  std::string_view report_path, std::string_view trace_path,
                                  const std::optional<Ed25519PublicKeyBytes>& pinned_key,
                                  const std::string& report_file, Console& console) {
  if (unsigned_under_pin(report_text, pinned_key)) {
    print_verdict(verdict("tampered", "tampered", "missing", "unchecked", "skipped",
                          {std::string(kUnsignedUnderPin)}, report_path, trace_path),
                  console);
    return 1;
  }
  const CoreOutcome outcome = run_core(report_text, trace_bytes, pinned_key);
  if (outcome) {
    print_verdict(verified_json(*outcome, report_path, trace_path), console);
    if (outcome->is_signed && !pinned_key) console.err_line(kUnpinnedWarning);
    return std::nullopt;
  }
  const VerifyError& error = outcome.error();
  if (std::holds_alternative<VerifyError::SignatureInvalid>(error.value)) {
    // The trace hash is "unchecked" rather than "ok" or "mismatch", because this error carries no
    // result for it.
    print_verdict(verdict("tampered", "tampered", "invalid", "unchecked", "skipped",
                          {"Ed25519 signature verification failed; report modified after signing"},
                          report_path, trace_path),
                  console);
    return 1;
  }
  if (const auto* e = std::get_if<VerifyError::TraceHashMismatch>(&error.value)) {
    std::vector<std::string> reasons = {
        fmt::format("trace hash: manifest {} != on-disk {}", e->manifest, e->actual)};
    if (auto hint = converted_trace_hint(report_file, e->manifest)) {
      // The hint travels as a second entry of "mismatches", so that array can hold advice as well
      // as differences.
      reasons.push_back(std::move(*hint));
    }
    print_verdict(verdict("tampered", "tampered", e->is_signed ? "ok" : "missing", "mismatch",
                          "skipped", reasons, report_path, trace_path),
                  console);
    return 1;
  }
  if (const auto* e = std::get_if<VerifyError::RescoreMismatch>(&error.value)) {
    print_verdict(verdict("mismatch", "rescore-mismatch", e->is_signed ? "ok" : "missing", "ok",
                          "mismatch", e->mismatches, report_path, trace_path),
                  console);
    return 1;
  }
  // Printed rather than returned as an error, so that standard output still holds one JSON object
  // when the verification could not reach a verdict.
  print_verdict(verdict("error", "error", "unchecked", "unchecked", "skipped", {error.message()},
                        report_path, trace_path),
                console);
  return 2;
}

// Opens the archive, reads the report, the trace and the list of faults from it, and goes on to
// the report only if that list is empty. An archive that cannot be opened or read is an error
// without a verdict, in both formats.
CommandOutcome verify_bundle(const std::string& bundle_path, TextJson format,
                             const std::optional<Ed25519PublicKeyBytes>& pinned_key,
                             Console& console) {
  auto archive = BundleArchive::open(bundle_path);
  if (!archive) return fail(std::move(archive.error()));
  auto bundle = read_evidence_bundle(*archive);
  if (!bundle) return fail(std::move(bundle.error()));
  const std::string shown_path = text::utf8_lossy(bundle_path);
  if (!bundle->faults.empty()) {
    if (format == TextJson::Json) {
      std::vector<std::string> mismatches;
      // Each fault is listed, not just the first, so one run shows all that was found in the
      // archive.
      for (const BundleFault& f : bundle->faults) mismatches.push_back(fault_json_text(f));
      JsonValue out = verdict("tampered", "tampered", "unchecked", "unchecked", "skipped",
                              std::move(mismatches), shown_path, "(bundle)");
      // Only this verdict carries the member; a bundle without faults gets the ordinary report
      // verdict, with no "bundle_integrity" in it.
      out["bundle_integrity"] = "mismatch";
      print_verdict(out, console);
    } else {
      for (const BundleFault& f : bundle->faults) {
        for (const std::string& line : fault_text_lines(f)) console.err_line(line);
      }
    }
    return 1;
  }
  // A plain report file is read through read_utf8_file, but a bundle member arrives as bytes, so
  // the same condition is tested here before the text is parsed.
  if (!text::is_valid_utf8(bundle->report)) return fail("report.json is not valid UTF-8");
  if (format == TextJson::Json) {
    // A bundle holds its own trace: there is no converted trace beside it.
    return verify_report_json(bundle->report, bundle->trace, shown_path, "(bundle)", pinned_key,
                              std::string(), console);
  }
  // Printed before the report itself is verified, so it can stand above a TAMPERED verdict. It
  // speaks for the archive's digests, not for the signature or the scores.
  console.out_line("bundle integrity: OK (SHA256SUMS verified)");
  return verify_report_text(bundle->report, bundle->trace, pinned_key, std::string(), console);
}

}  // namespace

CommandOutcome run_verify(const std::string& report_path,
                          const std::optional<std::string>& trace_path, TextJson format,
                          Console& console) {
  // Resolved before any file is opened, so a malformed key fails the same way for bundles and
  // plain reports.
  auto pinned_key = pinned_verify_key();
  if (!pinned_key) return fail(std::move(pinned_key.error()));

  // The comparison is case-sensitive: "x.ZIP" is handled as a JSON report and needs a trace path.
  if (path_extension(report_path) == "zip") {
    return verify_bundle(report_path, format, *pinned_key, console);
  }
  if (!trace_path) {
    return fail("<TRACE> is required when verifying a JSON report (not needed for .zip bundles)");
  }
  auto report = platform::read_utf8_file(report_path);
  if (!report) {
    return fail(Error::with_cause("Cannot read report: " + report_path, std::move(report.error())));
  }
  // Read as bytes, not as checked text: the manifest's hash is compared with the hash of these
  // bytes, so they must reach the verification unchanged.
  auto trace = platform::read_input_file(*trace_path);
  if (!trace) {
    return fail(Error::with_cause("Cannot read trace: " + *trace_path, std::move(trace.error())));
  }
  if (format == TextJson::Json) {
    // The two converted paths are for display only. The original report path is passed as well,
    // because the hint opens files beside it and a path with replaced bytes could name a different
    // file.
    return verify_report_json(*report, *trace, text::utf8_lossy(report_path),
                              text::utf8_lossy(*trace_path), *pinned_key, report_path, console);
  }
  return verify_report_text(*report, *trace, *pinned_key, report_path, console);
}

}  // namespace kf::cli
