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

template <>
struct RecordTraits<RunManifest> {
  static constexpr std::string_view name = "RunManifest";
  // ingest_quality, signature and signing_key_pub are optional records with
  // a default of none, which lets the array form end before them; the two
  // history fields are optional without a default and need an element.
  static constexpr auto fields = std::make_tuple(
      required("trace_sha256", &RunManifest::trace_sha256),
      required("tool_version", &RunManifest::tool_version),
      required("created_at", &RunManifest::created_at),
      required("similarity_backend", &RunManifest::similarity_backend),
      required("weights", &RunManifest::weights),
      required("weights_sha256", &RunManifest::weights_sha256),
      required("threshold", &RunManifest::threshold),
      required("cost_per_million_tokens", &RunManifest::cost_per_million_tokens),
      required("min_steps", &RunManifest::min_steps), required("hermetic", &RunManifest::hermetic),
      optional("baseline_tokens", &RunManifest::baseline_tokens),
      optional("historical_median_steps", &RunManifest::historical_median_steps),
      required("n_historical_sequences", &RunManifest::n_historical_sequences),
      defaulted("ingest_quality", &RunManifest::ingest_quality),
      defaulted("signature", &RunManifest::signature),
      defaulted("signing_key_pub", &RunManifest::signing_key_pub));
};

}  // namespace kf::json
