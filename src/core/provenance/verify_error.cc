/*
 * Turns a VerifyError into display text or into a general Error. Both paths visit the variant, but
 * to_error hands an Operational error through whole.
 */
#include "core/provenance/verify_error.h"

#include <fmt/format.h>

namespace kf {
namespace {

// There is one overload per alternative and no catch-all, so a new alternative without a message
// does not compile.
struct MessageOf {
  std::string operator()(const VerifyError::MalformedReport& e) const {
    return "report JSON does not match the TraceReport schema: " + e.message;
  }
  std::string operator()(const VerifyError::MissingManifest&) const {
    return "report carries no run manifest (produced by a pre-provenance KestrelFin version); "
           "re-audit with this version to get one";
  }
  std::string operator()(const VerifyError::SignatureInvalid&) const {
    return "Ed25519 signature verification failed; report has been modified after signing";
  }
  std::string operator()(const VerifyError::TraceHashMismatch& e) const {
    return fmt::format("trace file hash does not match the manifest (manifest {}, on disk {})",
                       e.manifest, e.actual);
  }
  std::string operator()(const VerifyError::RescoreMismatch& e) const {
    // Two mismatches "a" and "b" read as "a; b".
    return fmt::format("re-scored values differ from the report: {}",
                       fmt::join(e.mismatches, "; "));
  }
  std::string operator()(const VerifyError::Operational& e) const { return e.error.message(); }
};

}  // namespace

std::string VerifyError::message() const { return std::visit(MessageOf{}, value); }

Error VerifyError::to_error() const {
  // Going through message() would lose the causes of the wrapped error.
  if (const auto* op = std::get_if<Operational>(&value)) return op->error;
  return Error(message());
}

}  // namespace kf
