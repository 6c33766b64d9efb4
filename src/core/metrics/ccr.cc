#include "core/metrics/ccr.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/metrics/content_memo.h"
#include "core/metrics/fast_text.h"
#include "core/metrics/text_table.h"
#include "core/metrics/word_lists.h"
#include "core/model/token_math.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kGzipMemLevel = 8;
// zlib ends a block when its buffer of (1 << (memLevel + 6)) - 1 symbols
// fills; the length floor holds only for texts that fit in one block.
static_assert(kGzipFloorMostBytes < (std::size_t{1} << (kGzipMemLevel + 6)) - 1);

// Numbers the words: equal words get equal numbers, different words
// different ones, counted from 0 in order of first appearance. Returns how
// many distinct words there are. An open-addressing table of first positions,
// reused from call to call, stands in for a map of strings.
std::uint32_t number_words(const std::vector<std::string_view>& words,
                           std::vector<std::uint32_t>& ids) {
  thread_local std::vector<std::uint32_t> slots;  // zero marks a free slot, else 1 + first position
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * words.size()));
  const std::size_t mask = capacity - 1;
  slots.assign(capacity, 0);
  ids.resize(words.size());
  std::uint32_t distinct = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    std::size_t slot = static_cast<std::size_t>(text_table_hash(w) >> 20) & mask;
    while (true) {
      const std::uint32_t held = slots[slot];
      if (held == 0) {
        slots[slot] = static_cast<std::uint32_t>(i + 1);
        ids[i] = distinct++;
        break;
      }
      if (words[held - 1] == w) {
        ids[i] = ids[held - 1];
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
  return distinct;
}

// The share of repeated windows of four words among `words` (the words of
// the lower-cased content); 0 below kCcrNgramMinWords words. Words hold no
// white space, so two windows joined by single spaces are equal exactly when
// their four words are: the windows are counted as tuples of word numbers.
double ngram_repetition_of_words(const std::vector<std::string_view>& words) {
  if (words.size() < kCcrNgramMinWords) return 0.0;
  const std::size_t windows = words.size() - 3;
  thread_local std::vector<std::uint32_t> ids;
  const std::uint32_t distinct_words = number_words(words, ids);
  std::size_t distinct = 0;
  if (distinct_words <= 0xFFFF) {
    // Four numbers of 16 bits fit one integer, and the distinct windows are
    // counted in an open-addressing set of those (no number reaches 0xFFFF,
    // so no window is all ones, the free mark).
    constexpr std::uint64_t kFree = ~std::uint64_t{0};
    thread_local std::vector<std::uint64_t> set;
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * windows));
    const std::size_t mask = capacity - 1;
    const int shift = 64 - std::countr_zero(capacity);
    set.assign(capacity, kFree);
    for (std::size_t i = 0; i < windows; ++i) {
      const std::uint64_t window = std::uint64_t{ids[i]} << 48 | std::uint64_t{ids[i + 1]} << 32 |
                                   std::uint64_t{ids[i + 2]} << 16 | ids[i + 3];
      for (auto slot = static_cast<std::size_t>((window * 0x9E3779B97F4A7C15ull) >> shift);;
           slot = (slot + 1) & mask) {
        if (set[slot] == window) break;
        if (set[slot] == kFree) {
          set[slot] = window;
          ++distinct;
          break;
        }
      }
    }
  } else {
    thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> tuples;
    tuples.clear();
    for (std::size_t i = 0; i < windows; ++i) {
      tuples.emplace_back(std::uint64_t{ids[i]} << 32 | ids[i + 1],
                          std::uint64_t{ids[i + 2]} << 32 | ids[i + 3]);
    }
    std::sort(tuples.begin(), tuples.end());
    distinct = static_cast<std::size_t>(std::unique(tuples.begin(), tuples.end()) - tuples.begin());
  }
  return std::clamp(1.0 - static_cast<double>(distinct) / static_cast<double>(windows), 0.0, 1.0);
}

double gzip_excess(std::string_view content) {
  if (content.size() < kCcrGzipMinBytes) return 0.0;
  // Most wording compresses to well above the baseline, which a bound
  // found in one pass proves without running the encoder (its set-up alone
  // clears 64 KiB). The byte of margin keeps the bound's rounding from
  // deciding: the exact length then gives a negative excess too, clamped to
  // the same 0.
  const std::optional<double> floor = gzip_stream_length_floor(content);
  if (floor && *floor >= kCcrGzipBaseline * static_cast<double>(content.size()) + 1.0) return 0.0;
  const std::optional<std::size_t> length = gzip_stream_length(content);
  if (!length) return 0.0;
  return std::clamp(
      kCcrGzipBaseline - static_cast<double>(*length) / static_cast<double>(content.size()), 0.0,
      1.0);
}

}  // namespace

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

namespace {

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

struct GzipStreamLength::State {
  z_stream stream{};
  bool ok = false;
  std::size_t total = 0;     // output bytes so far
  std::size_t buffered = 0;  // input bytes waiting in `input`
  // Only the length matters, so the output goes through one scratch buffer.
  std::array<unsigned char, 16384> scratch;
  std::array<unsigned char, 65536> input;

  // Runs the encoder over `data` with `flush`; false when it fails.
  bool deflate_all(const unsigned char* data, std::size_t size, int flush) {
    std::size_t offset = 0;
    int status = Z_OK;
    while (true) {
      if (stream.avail_in == 0 && offset < size) {
        const std::size_t chunk = std::min<std::size_t>(size - offset, UINT_MAX);
        // zlib's input pointer is not const-qualified; it never writes through it.
        stream.next_in = const_cast<Bytef*>(data + offset);
        stream.avail_in = static_cast<uInt>(chunk);
        offset += chunk;
      }
      stream.next_out = scratch.data();
      stream.avail_out = static_cast<uInt>(scratch.size());
      const int now = offset == size ? flush : Z_NO_FLUSH;
      status = deflate(&stream, now);
      total += scratch.size() - stream.avail_out;
      if (status == Z_STREAM_END) return true;
      if (status == Z_BUF_ERROR) status = Z_OK;  // no progress possible yet; feed more
      if (status != Z_OK) return false;
      // Without finishing, the call is done once the input is taken and the
      // output had room to spare (nothing more is pending).
      if (now == Z_NO_FLUSH && offset == size && stream.avail_in == 0 && stream.avail_out != 0) {
        return true;
      }
    }
  }
};

namespace {

// The thread's encoder state and memory, reused from stream to stream; a
// stream begun while the thread's is open has its own.
struct ThreadGzip {
  GzipStreamLength::State state;
  DeflateArena arena;
  bool in_use = false;
};

ThreadGzip& thread_gzip() {
  thread_local ThreadGzip gzip;
  return gzip;
}

}  // namespace

struct GzipStreamLength::Owned {
  State state;
  DeflateArena arena;
};

GzipStreamLength::GzipStreamLength() {
  ThreadGzip& shared = thread_gzip();
  DeflateArena* arena = nullptr;
  if (!shared.in_use) {
    shared.in_use = true;
    state_ = &shared.state;
    arena = &shared.arena;
    arena->used = 0;
  } else {
    owned_ = std::make_unique<Owned>();
    state_ = &owned_->state;
    arena = &owned_->arena;
  }
  state_->stream = z_stream{};
  state_->total = 0;
  state_->buffered = 0;
  z_stream& stream = state_->stream;
  stream.zalloc = arena_alloc;
  stream.zfree = arena_free;
  stream.opaque = arena;
  state_->ok = deflateInit2(&stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                            Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStreamLength::~GzipStreamLength() {
  if (state_->ok) deflateEnd(&state_->stream);
  if (!owned_) thread_gzip().in_use = false;
}

void GzipStreamLength::add(std::string_view text) {
  State& s = *state_;
  while (s.ok && !text.empty()) {
    const std::size_t n = std::min(text.size(), s.input.size() - s.buffered);
    std::memcpy(s.input.data() + s.buffered, text.data(), n);
    s.buffered += n;
    text.remove_prefix(n);
    if (s.buffered == s.input.size()) {
      s.ok = s.deflate_all(s.input.data(), s.buffered, Z_NO_FLUSH);
      s.buffered = 0;
    }
  }
}

std::optional<std::size_t> GzipStreamLength::finish() {
  State& s = *state_;
  if (!s.ok || !s.deflate_all(s.input.data(), s.buffered, Z_FINISH)) return std::nullopt;
  return s.total;
}

std::optional<double> gzip_stream_length_floor(std::string_view data) {
  const std::size_t n = data.size();
  if (n > kGzipFloorMostBytes) return std::nullopt;
  constexpr double kHeaderAndTrailer = 18.0;
  // The 3-byte windows met so far, as 24-bit keys plus one (0 marks a free
  // slot) in an open-addressing set sized for all of them.
  thread_local std::vector<std::uint32_t> seen;
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(64, 2 * n));
  const std::size_t mask = capacity - 1;
  const int shift = 32 - std::countr_zero(capacity);
  seen.assign(capacity, 0);
  const auto byte_at = [data](std::size_t p) { return static_cast<unsigned char>(data[p]); };
  // Whether the window at p occurred at an earlier position (recording it).
  const auto repeated_at = [&](std::size_t p) {
    if (p + 3 > n) return false;
    const std::uint32_t key =
        (std::uint32_t{byte_at(p)} << 16 | std::uint32_t{byte_at(p + 1)} << 8 | byte_at(p + 2)) + 1;
    for (std::size_t at = (key * 0x9E3779B1u) >> shift;; at = (at + 1) & mask) {
      if (seen[at] == key) return true;
      if (seen[at] == 0) {
        seen[at] = key;
        return false;
      }
    }
  };
  std::array<std::uint32_t, 256> literals{};
  std::uint32_t total = 0;
  bool before_last = false, last = false;  // the windows at p - 2 and p - 1
  for (std::size_t p = 0; p < n; ++p) {
    const bool here = repeated_at(p);
    if (!before_last && !last && !here) {
      ++literals[byte_at(p)];
      ++total;
    }
    before_last = last;
    last = here;
  }
  // The entropy in bits: total * log2(total) - sum of c * log2(c).
  double bits = total == 0 ? 0.0 : total * std::log2(static_cast<double>(total));
  for (const std::uint32_t c : literals) {
    if (c > 1) bits -= c * std::log2(static_cast<double>(c));
  }
  return kHeaderAndTrailer + std::max(0.0, bits) / 8.0;
}

std::optional<std::size_t> gzip_stream_length(std::string_view data) {
  GzipStreamLength length;
  length.add(data);
  return length.finish();
}

namespace {

constexpr std::size_t kLongestPreamble =
    std::max_element(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size();

// Whether the ASCII `s` equals the lower-case `entry` after ASCII
// lower-casing.
bool ascii_equals_lowered(std::string_view s, std::string_view entry) {
  if (s.size() != entry.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (text::ascii_lower(s[i]) != entry[i]) return false;
  }
  return true;
}

template <std::size_t N>
constexpr std::size_t longest(const std::array<std::string_view, N>& list) {
  std::size_t n = 0;
  for (std::string_view entry : list) n = std::max(n, entry.size());
  return n;
}

constexpr std::size_t kLongestListedWord =
    std::max({longest(ARTICLES), longest(FILLER_WORDS), longest(HEDGE_EXPRESSIONS)});

// Whether the ASCII `letters`, lower-cased, is an article, a filler word or
// a single-word hedge.
bool is_listed_ascii(std::string_view letters) {
  const std::size_t n = letters.size();
  if (n > kLongestListedWord) return false;
  std::array<char, kLongestListedWord> buffer;
  for (std::size_t i = 0; i < std::min(n, buffer.size()); ++i) {
    buffer[i] = text::ascii_lower(letters[i]);
  }
  const std::string_view lowered(buffer.data(), n);
  return is_article(lowered) || is_filler_word(lowered) || is_single_word_hedge(lowered);
}

// The word-list compression as a walk: calls `keep(word, first_in_piece)`
// for each word it keeps, in order, telling whether the word opens the kept
// words of its piece.
template <class Keep>
void for_each_kept_word(std::string_view text, Keep&& keep) {
  constexpr std::string_view kSeparator = ". ";
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(kSeparator, start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!is_preamble_sentence(piece)) {
      bool first_in_piece = true;
      for_each_word(piece, [&](std::string_view word) {
        if (!is_content_word(word)) return;
        keep(word, first_in_piece);
        first_in_piece = false;
      });
    }
    if (last) break;
    start = end + kSeparator.size();
  }
}

// trim_to_letters of an ASCII word: its ASCII letters are its only letters.
std::string_view ascii_letters(std::string_view w) {
  const auto letter = [](char ch) {
    return static_cast<unsigned char>((static_cast<unsigned char>(ch) | 0x20) - 'a') < 26;
  };
  std::size_t first = 0, last = w.size();
  while (first < last && !letter(w[first])) ++first;
  while (last > first && !letter(w[last - 1])) --last;
  return w.substr(first, last - first);
}

// fast_split_words_into for ASCII text, whose white space is ASCII.
void split_ascii_words_into(std::string_view s, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t pos = 0;
  while (true) {
    while (pos < s.size() && text::is_ascii_space(s[pos])) ++pos;
    if (pos == s.size()) return;
    const std::size_t start = pos;
    while (pos < s.size() && !text::is_ascii_space(s[pos])) ++pos;
    words.push_back(s.substr(start, pos - start));
  }
}

// Whether the lower-cased ASCII `lowered`, from `pos` on and after any white
// space, starts with a preamble phrase.
bool ascii_preamble_at(std::string_view lowered, std::size_t pos) {
  while (pos < lowered.size() && text::is_ascii_space(lowered[pos])) ++pos;
  const std::string_view rest = lowered.substr(pos);
  return std::any_of(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                     [rest](std::string_view phrase) { return rest.starts_with(phrase); });
}

// compressed_word_count of an ASCII text, from its lower-casing `lowered`
// and the words of that, in one walk over the words. Every ". " ends a piece
// where a word ends in '.' and a space follows; that word without its '.' is
// the piece's last word, or no word when nothing is left. Dropping the '.'
// changes no letter a word is judged by. A piece's preamble test may read on
// past the piece's end: no phrase holds a '.', so a match never crosses it.
std::size_t ascii_compressed_word_count(std::string_view lowered,
                                        const std::vector<std::string_view>& words) {
  std::size_t count = 0;
  bool preamble = ascii_preamble_at(lowered, 0);
  for (std::string_view w : words) {
    const auto end = static_cast<std::size_t>(w.data() - lowered.data()) + w.size();
    const bool ends_piece = w.back() == '.' && end < lowered.size() && lowered[end] == ' ';
    if (!preamble && !(ends_piece && w.size() == 1) && !is_listed_ascii(ascii_letters(w))) {
      ++count;
    }
    if (ends_piece) preamble = ascii_preamble_at(lowered, end + 1);
  }
  return count;
}

// fast_count_words(compress_step_text(text)): kept words hold no white space
// and the joins (" ", ". ") add none inside a word, so each kept word is one
// word of the compressed text.
std::size_t compressed_word_count(std::string_view text) {
  std::size_t count = 0;
  for_each_kept_word(text, [&count](std::string_view, bool) { ++count; });
  return count;
}

}  // namespace

bool is_preamble_sentence(std::string_view piece) {
  // Lower-casing maps each ASCII character to one ASCII character whatever
  // surrounds it, so when the leading white space and the longest phrase's
  // worth of bytes after it are ASCII, the lower-cased piece begins with
  // their ASCII lower-casing and the phrases can be matched on the piece
  // itself. Otherwise the piece is lower-cased in full.
  std::size_t lead = 0;
  while (lead < piece.size() && text::is_ascii_space(piece[lead])) ++lead;
  const std::string_view head = piece.substr(lead, kLongestPreamble);
  if (!text::is_ascii(head)) return starts_with_preamble_phrase(text::lower_case(piece));
  // Every phrase ends in a character that is not white space, so trailing
  // white space never cuts into a match.
  return std::any_of(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                     [head](std::string_view phrase) {
                       return head.size() >= phrase.size() &&
                              ascii_equals_lowered(head.substr(0, phrase.size()), phrase);
                     });
}

bool is_content_word(std::string_view word) {
  const std::string_view letters = trim_to_letters(word);
  // ASCII letters lower-case byte for byte; the lists are ASCII lower case.
  if (text::is_ascii(letters)) return !is_listed_ascii(letters);
  const std::string norm = text::lower_case(letters);
  return !(is_article(norm) || is_filler_word(norm) || is_single_word_hedge(norm));
}

std::string compress_step_text(std::string_view text) {
  std::string out;
  for_each_kept_word(text, [&out](std::string_view word, bool first_in_piece) {
    if (!first_in_piece) {
      out.push_back(' ');
    } else if (!out.empty()) {
      out.append(". ");  // the pieces kept so far all hold a word
    }
    out.append(word);
  });
  return out;
}

namespace {

using ContentMeasure = CcrContentMeasure;

ContentMeasure measure_content(std::string_view content) {
  ContentMeasure m;
  CcrStepResult& r = m.result;
  if (text::is_ascii(content)) {
    // One lower-casing and one split serve every measure: ASCII lower-cases
    // byte for byte, so the lower-cased text has the same words in the same
    // places.
    thread_local std::string lowered;
    thread_local std::vector<std::string_view> words;
    text::ascii_lower_case_into(content, lowered);
    split_ascii_words_into(lowered, words);
    m.words = words.size();
    m.kept = ascii_compressed_word_count(lowered, words);
    r.ngram_repetition = ngram_repetition_of_words(words);
  } else {
    m.words = fast_count_words(content);
    m.kept = compressed_word_count(content);
    const std::string lowered = text::lower_case(content);
    r.ngram_repetition = ngram_repetition_of_words(fast_split_words(lowered));
  }
  r.original_tokens = tokens::from_u64(m.words);
  r.compressed_tokens = tokens::from_u64(m.kept);
  if (m.words > 0 && m.kept < m.words) {
    r.wordlist_ratio =
        std::clamp(static_cast<double>(m.words - m.kept) / static_cast<double>(m.words), 0.0, 1.0);
  }
  r.gzip_excess = gzip_excess(content);
  r.ratio = std::clamp(std::max({r.wordlist_ratio, r.gzip_excess, r.ngram_repetition}), 0.0, 1.0);
  return m;
}

}  // namespace

CcrResult compute_ccr(const Trace& trace) {
  CcrResult result;
  result.target = kCcrTarget;
  std::uint64_t original = 0, compressed = 0;
  result.step_results.reserve(trace.steps.size());
  const auto add = [&](const TraceStep& step, const ContentMeasure& m) {
    CcrStepResult r = m.result;
    r.step_id = step.id;
    original += m.words;
    compressed += m.kept;
    result.step_results.push_back(r);
  };
  // Every measure is a function of the content alone, so a content met
  // before (re-reads, retries, loops) is measured once. An analysis that
  // nests others shares its memo with them; otherwise the call keys a table
  // of its own by the trace's contents, freed when it returns.
  if (ContentMemo* memo = active_content_memo(); memo && memo->nested_analyses) {
    for (const TraceStep& step : trace.steps) {
      add(step, memo_value(*memo, memo->ccr, step.content,
                           [&step] { return measure_content(step.content); }));
    }
  } else {
    TextTable<ContentMeasure> measured(trace.steps.size());
    for (const TraceStep& step : trace.steps) {
      add(step, measured.get(step.content, [&step] { return measure_content(step.content); }));
    }
  }
  const std::uint64_t cut = original > compressed ? original - compressed : 0;
  result.total_cuttable_tokens = tokens::from_u64(cut);
  if (original > 0) {
    result.score = std::min(1.0, static_cast<double>(cut) / static_cast<double>(original));
  }
  result.pass = result.score < kCcrTarget;
  return result;
}

}  // namespace kf
