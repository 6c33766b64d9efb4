// Result records of the compression ratio metric (CCR): how much of the steps'
// wording a word-list compression cuts away (lower is better), with one step
// result per step. Their JSON forms come from the declarations below; every
// key is always written. A step result may lack its three measures
// (wordlist_ratio, gzip_excess, ngram_repetition), which then read as 0.0.
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct CcrStepResult {
  std::uint32_t step_id = 0;
  std::uint32_t original_tokens = 0;    // words of the content, despite the name
  std::uint32_t compressed_tokens = 0;  // words left after compression
  double ratio = 0.0;                   // the largest measure below, in [0, 1]
  double wordlist_ratio = 0.0;
  double gzip_excess = 0.0;
  double ngram_repetition = 0.0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(CcrStepResult);

  friend bool operator==(const CcrStepResult&, const CcrStepResult&) = default;
};

struct CcrResult {
  double score = 0.0;  // cuttable over original words, at most 1, unrounded
  std::vector<CcrStepResult> step_results;
  std::uint32_t total_cuttable_tokens = 0;
  bool pass = false;  // score strictly under the target
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(CcrResult);

  friend bool operator==(const CcrResult&, const CcrResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(CcrStepResult, KF_REQUIRED(step_id), KF_REQUIRED(original_tokens),
               KF_REQUIRED(compressed_tokens), KF_REQUIRED(ratio), KF_DEFAULTED(wordlist_ratio),
               KF_DEFAULTED(gzip_excess), KF_DEFAULTED(ngram_repetition));

KF_JSON_RECORD(CcrResult, KF_REQUIRED(score), KF_REQUIRED(step_results),
               KF_REQUIRED(total_cuttable_tokens), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
