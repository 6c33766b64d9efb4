// The outcome types of report verification: `VerifyError`, why a report
// failed verification or why verification could not be carried through, and
// `SignatureStatus`, the success result of a signature check (of a report or
// of a run receipt).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace kf {

enum class SignatureStatus : std::uint8_t { Valid, Unsigned };

struct VerifyError {
  // The text is not a report; `message` is the reader's message.
  struct MalformedReport {
    std::string message;
  };
  // The report has no run manifest.
  struct MissingManifest {};
  // The signature fields are inconsistent, undecodable or do not verify.
  struct SignatureInvalid {};
  // `is_signed` (the JSON form calls it "signed") is true when the report's
  // signature verified, false when it is unsigned.
  struct TraceHashMismatch {
    bool is_signed = false;
    std::string manifest;
    std::string actual;
  };
  struct RescoreMismatch {
    bool is_signed = false;
    std::string trace_sha256;
    double recomputed_tas = 0.0;
    std::vector<std::string> mismatches;
  };
  // Verification was not carried through; the wrapped error says why.
  struct Operational {
    Error error;
  };

  std::variant<MalformedReport, MissingManifest, SignatureInvalid, TraceHashMismatch,
               RescoreMismatch, Operational>
      value;

  // What the error displays: the variant's message (for Operational the
  // wrapped error's own message, without its causes).
  std::string message() const;
  // The message with the causes of an Operational error after it, as the
  // top of main prints an error chain.
  Error to_error() const;
};

}  // namespace kf
