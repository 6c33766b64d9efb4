#include "core/metrics/ccr.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/metrics/case_map.h"
#include "core/metrics/word_lists.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kGzipMemLevel = 8;

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The share of repeated windows of four words, compared lower-cased and
// joined by single spaces; 0 below kCcrNgramMinWords words.
double ngram_repetition(std::string_view content) {
  const std::string lowered = text::lower_case(content);
  const auto words = text::split_words(lowered);
  if (words.size() < kCcrNgramMinWords) return 0.0;
  const std::size_t windows = words.size() - 3;
  std::unordered_set<std::string> distinct;
  distinct.reserve(windows);
  std::string window;
  for (std::size_t i = 0; i < windows; ++i) {
    window.assign(words[i]);
    for (std::size_t k = 1; k < 4; ++k) {
      window.push_back(' ');
      window.append(words[i + k]);
    }
    distinct.insert(window);
  }
  return std::clamp(
      1.0 - static_cast<double>(distinct.size()) / static_cast<double>(windows), 0.0, 1.0);
}

double gzip_excess(std::string_view content) {
  if (content.size() < kCcrGzipMinBytes) return 0.0;
  const std::optional<std::size_t> length = gzip_stream_length(content);
  if (!length) return 0.0;
  return std::clamp(
      kCcrGzipBaseline - static_cast<double>(*length) / static_cast<double>(content.size()), 0.0,
      1.0);
}

}  // namespace

std::optional<std::size_t> gzip_stream_length(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Only the length matters, so the output goes through one scratch buffer.
  std::array<unsigned char, 16384> scratch;
  std::size_t total = 0;
  std::size_t offset = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0 && offset < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - offset, UINT_MAX);
      // zlib's input pointer is not const-qualified; it never writes through it.
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      stream.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    status = deflate(&stream, flush);
    total += scratch.size() - stream.avail_out;
    if (status == Z_BUF_ERROR) status = Z_OK;  // no progress possible yet; feed more
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return total;
}

bool is_preamble_sentence(std::string_view piece) {
  return starts_with_preamble_phrase(text::lower_case(piece));
}

bool is_content_word(std::string_view word) {
  const std::string norm = normalised_word(word);
  return !(is_article(norm) || is_filler_word(norm) || is_single_word_hedge(norm));
}

std::string compress_step_text(std::string_view text) {
  constexpr std::string_view kSeparator = ". ";
  std::string out;
  bool first_piece = true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(kSeparator, start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!is_preamble_sentence(piece)) {
      std::string kept;
      for (std::string_view word : text::split_words(piece)) {
        if (!is_content_word(word)) continue;
        if (!kept.empty()) kept.push_back(' ');
        kept.append(word);
      }
      if (!kept.empty()) {
        if (!first_piece) out.append(kSeparator);
        out.append(kept);
        first_piece = false;
      }
    }
    if (last) break;
    start = end + kSeparator.size();
  }
  return out;
}

CcrResult compute_ccr(const Trace& trace) {
  CcrResult result;
  result.target = kCcrTarget;
  std::uint64_t original = 0, compressed = 0;
  result.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    CcrStepResult r;
    r.step_id = step.id;
    const std::uint64_t words = text::split_words(step.content).size();
    const std::uint64_t kept = text::split_words(compress_step_text(step.content)).size();
    r.original_tokens = saturate_u32(words);
    r.compressed_tokens = saturate_u32(kept);
    if (words > 0 && kept < words) {
      r.wordlist_ratio = std::clamp(
          static_cast<double>(words - kept) / static_cast<double>(words), 0.0, 1.0);
    }
    r.gzip_excess = gzip_excess(step.content);
    r.ngram_repetition = ngram_repetition(step.content);
    r.ratio = std::clamp(std::max({r.wordlist_ratio, r.gzip_excess, r.ngram_repetition}), 0.0, 1.0);
    original += words;
    compressed += kept;
    result.step_results.push_back(r);
  }
  const std::uint64_t cut = original > compressed ? original - compressed : 0;
  result.total_cuttable_tokens = saturate_u32(cut);
  if (original > 0) {
    result.score =
        std::min(1.0, static_cast<double>(cut) / static_cast<double>(original));
  }
  result.pass = result.score < kCcrTarget;
  return result;
}

}  // namespace kf
