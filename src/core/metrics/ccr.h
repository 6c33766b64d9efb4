// Compressibility (CCR): how much of the steps' wording a fixed word-list
// compression (drop preamble sentences, articles, filler words, one-word
// hedges) cuts away, compared by word counts. Per step it also reports the
// gzip excess and the repetition of word 4-grams. Lower is better.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/ccr_result.h"

namespace kf {

inline constexpr double kCcrTarget = metric::Ccr::info.target;
// Contents shorter than this many bytes get no gzip excess.
inline constexpr std::size_t kCcrGzipMinBytes = 128;
// Compressed length share below which gzip shows excess.
inline constexpr double kCcrGzipBaseline = 0.45;
// Contents with fewer words get no 4-gram repetition.
inline constexpr std::size_t kCcrNgramMinWords = 11;

// The length in bytes of `data` as one complete gzip stream (10-byte header
// without optional fields, DEFLATE at level 6, CRC-32 and length trailer);
// none when the encoder fails.
std::optional<std::size_t> gzip_stream_length(std::string_view data);

// A lower bound of gzip_stream_length(data) found without the encoder, for
// data of at most kGzipFloorMostBytes bytes (none for longer data): 18 bytes
// of header and trailer, plus the empirical entropy, in bytes, of the bytes
// that can only be literals. A DEFLATE match copies at least three bytes
// from earlier in the input, so a byte none of whose three 3-byte windows
// (starting two, one or no bytes before it) occurred earlier is a literal,
// and any prefix code (fixed, dynamic, or a stored block's 8 bits) spends on
// a multiset of symbols at least its entropy. Up to that many bytes the
// encoder writes one block, so one code covers every literal.
inline constexpr std::size_t kGzipFloorMostBytes = 16000;
std::optional<double> gzip_stream_length_floor(std::string_view data);

// The same length for the concatenation of the texts passed to add, in
// order, without the concatenation being held: the texts are copied through
// a small buffer into the encoder, whose output does not depend on how its
// input is cut. The first open on a thread uses the thread's encoder memory,
// any other its own.
class GzipStreamLength {
 public:
  GzipStreamLength();
  ~GzipStreamLength();
  GzipStreamLength(const GzipStreamLength&) = delete;
  GzipStreamLength& operator=(const GzipStreamLength&) = delete;

  void add(std::string_view text);
  // The stream's length; none when the encoder fails. Call once, last.
  std::optional<std::size_t> finish();

  struct State;

 private:
  struct Owned;
  State* state_ = nullptr;
  std::unique_ptr<Owned> owned_;  // when the thread's state was taken
};

// True when `piece`, lower-cased and with leading white space skipped,
// starts with one of PREAMBLE_PHRASES.
bool is_preamble_sentence(std::string_view piece);

// False when the word's normalised form is an article, a filler word or a
// one-word hedge; true otherwise (also when the form is empty).
bool is_content_word(std::string_view word);

// The word-list compression: cut at ". ", drop preamble pieces, keep the
// content words of the others (joined by single spaces), drop pieces left
// empty, and join what remains with ". ".
std::string compress_step_text(std::string_view text);

// The CCR result of the trace: one step result per step; the score is the
// share of words the compression cuts over all contents (0 without words,
// unrounded), passing strictly under the target. An encoder failure sets
// that step's gzip excess to 0. Never fails.
CcrResult compute_ccr(const Trace& trace);

}  // namespace kf
