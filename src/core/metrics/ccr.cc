#include "core/metrics/ccr.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/metrics/fast_text.h"
#include "core/metrics/case_map.h"
#include "core/metrics/content_memo.h"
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
// joined by single spaces; 0 below kCcrNgramMinWords words. Words hold no
// white space, so two joined windows are equal exactly when their four words
// are: the windows are counted as tuples of word numbers.
double ngram_repetition(std::string_view content) {
  const std::string lowered = text::lower_case(content);
  thread_local std::vector<std::string_view> words;
  fast_split_words_into(lowered, words);
  if (words.size() < kCcrNgramMinWords) return 0.0;
  const std::size_t windows = words.size() - 3;
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  numbers.reserve(words.size());
  thread_local std::vector<std::uint32_t> ids;
  ids.clear();
  for (std::string_view w : words) {
    ids.push_back(numbers.try_emplace(w, static_cast<std::uint32_t>(numbers.size())).first->second);
  }
  thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> tuples;
  tuples.clear();
  for (std::size_t i = 0; i < windows; ++i) {
    tuples.emplace_back(std::uint64_t{ids[i]} << 32 | ids[i + 1],
                        std::uint64_t{ids[i + 2]} << 32 | ids[i + 3]);
  }
  std::sort(tuples.begin(), tuples.end());
  const auto distinct =
      static_cast<std::size_t>(std::unique(tuples.begin(), tuples.end()) - tuples.begin());
  return std::clamp(
      1.0 - static_cast<double>(distinct) / static_cast<double>(windows), 0.0, 1.0);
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

namespace {

// The memory of one deflate stream, reused from call to call: deflateInit2
// asks for the same few blocks every time (state, window, hash chains,
// pending buffer), so a bump arena per thread hands them out and the stream's
// end gives them all back at once. The stream is still initialised afresh
// each time (deflateReset would keep stale window bytes beyond the new input
// that a fresh stream zeroes, which could change a match choice), so the
// output is the same as with the default allocator. Blocks beyond the arena
// come from malloc.
struct DeflateArena {
  static constexpr std::size_t kBytes = 320 * 1024;
  std::vector<unsigned char> memory = std::vector<unsigned char>(kBytes);
  std::size_t used = 0;
};

voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
  auto* arena = static_cast<DeflateArena*>(opaque);
  const std::size_t bytes = (static_cast<std::size_t>(items) * size + 63) & ~std::size_t{63};
  if (bytes <= arena->memory.size() - arena->used) {
    void* p = arena->memory.data() + arena->used;
    arena->used += bytes;
    return p;
  }
  return std::malloc(static_cast<std::size_t>(items) * size);
}

void arena_free(voidpf opaque, voidpf address) {
  auto* arena = static_cast<DeflateArena*>(opaque);
  const auto* p = static_cast<const unsigned char*>(address);
  const unsigned char* base = arena->memory.data();
  if (p >= base && p < base + arena->memory.size()) return;  // freed with the arena
  std::free(address);
}

}  // namespace

std::optional<std::size_t> gzip_stream_length(std::string_view data) {
  thread_local DeflateArena arena;
  arena.used = 0;
  z_stream stream{};
  stream.zalloc = arena_alloc;
  stream.zfree = arena_free;
  stream.opaque = &arena;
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
      for (std::string_view word : fast_split_words(piece)) {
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

namespace {

using ContentMeasure = CcrContentMeasure;

ContentMeasure measure_content(std::string_view content) {
  ContentMeasure m;
  CcrStepResult& r = m.result;
  m.words = fast_count_words(content);
  m.kept = fast_count_words(compress_step_text(content));
  r.original_tokens = saturate_u32(m.words);
  r.compressed_tokens = saturate_u32(m.kept);
  if (m.words > 0 && m.kept < m.words) {
    r.wordlist_ratio = std::clamp(
        static_cast<double>(m.words - m.kept) / static_cast<double>(m.words), 0.0, 1.0);
  }
  r.gzip_excess = gzip_excess(content);
  r.ngram_repetition = ngram_repetition(content);
  r.ratio = std::clamp(std::max({r.wordlist_ratio, r.gzip_excess, r.ngram_repetition}), 0.0, 1.0);
  return m;
}

}  // namespace

CcrResult compute_ccr(const Trace& trace) {
  CcrResult result;
  result.target = kCcrTarget;
  std::uint64_t original = 0, compressed = 0;
  result.step_results.reserve(trace.steps.size());
  // Every measure is a function of the content alone, so a content met
  // before (re-reads, retries, loops) is measured once.
  // An analysis shares its memo with the analyses nested in it.
  MemoTable<ContentMeasure> local;
  ContentMemo* memo = active_content_memo();
  MemoTable<ContentMeasure>& measured = memo != nullptr ? memo->ccr : local;
  for (const TraceStep& step : trace.steps) {
    auto it = measured.find(std::string_view(step.content));
    if (it == measured.end()) it = measured.emplace(step.content, measure_content(step.content)).first;
    const ContentMeasure& m = it->second;
    CcrStepResult r = m.result;
    r.step_id = step.id;
    original += m.words;
    compressed += m.kept;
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
