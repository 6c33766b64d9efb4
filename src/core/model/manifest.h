// How one report was produced, so that it can be verified and scored again
// later: the trace hash, tool version, time, similarity backend, weights and
// their hash, threshold, price, minimum steps, the hermetic flag, the history
// baselines, the ingest quality, and the report's Ed25519 signature with the
// signer's public key.
//
// Every writer writes all sixteen keys; an absent optional is null. The bytes a
// report signature covers are the report's compact text with signature and
// signing_key_pub absent, so those two stand as null at the end of the
// manifest there.
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/ingest_quality.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf {

struct RunManifest {
  std::string trace_sha256;
  std::string tool_version;
  // RFC 3339 in UTC with the offset +00:00; any text on read.
  std::string created_at;
  // "bow" or "embeddings:{model}"; any text on read.
  std::string similarity_backend;
  Weights weights;
  // SHA-256 of the compact text of `weights`.
  std::string weights_sha256;
  double threshold = 0.0;
  double cost_per_million_tokens = 0.0;
  std::uint64_t min_steps = 0;
  bool hermetic = false;
  std::optional<std::uint32_t> baseline_tokens;
  std::optional<double> historical_median_steps;
  std::uint64_t n_historical_sequences = 0;
  std::optional<IngestQuality> ingest_quality;
  // Lowercase hexadecimal; set together by signing.
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_pub;

  // The reader's array form needs the first thirteen values
  // (baseline_tokens and historical_median_steps as null for none); the last
  // three may be left off.
  KF_JSON_RECORD_MEMBERS(RunManifest);
  // A deep copy: it shares nothing with this manifest.
  RunManifest clone() const { return *this; }

  friend bool operator==(const RunManifest&, const RunManifest&) = default;
};

}  // namespace kf

namespace kf::json {

// ingest_quality, signature and signing_key_pub are optional records with
// a default of none, which lets the array form end before them; the two
// history fields are optional without a default and need an element.
KF_JSON_RECORD(RunManifest, KF_REQUIRED(trace_sha256), KF_REQUIRED(tool_version),
               KF_REQUIRED(created_at), KF_REQUIRED(similarity_backend), KF_REQUIRED(weights),
               KF_REQUIRED(weights_sha256), KF_REQUIRED(threshold),
               KF_REQUIRED(cost_per_million_tokens), KF_REQUIRED(min_steps), KF_REQUIRED(hermetic),
               KF_OPTIONAL(baseline_tokens), KF_OPTIONAL(historical_median_steps),
               KF_REQUIRED(n_historical_sequences), KF_DEFAULTED(ingest_quality),
               KF_DEFAULTED(signature), KF_DEFAULTED(signing_key_pub));

}  // namespace kf::json
