// The metrics' faster paths against the plain versions they replace: word
// splitting and trimming, the CCR measures (memoised per content, n-grams
// counted as word numbers, deflate on reused memory), MinHash signatures
// taken over from equal texts, and the per-text memo shared by nested
// analyses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/analysis/agent_breakdown_builder.h"
#include "core/analysis/analyzer.h"
#include "core/metrics/ccr.h"
#include "core/metrics/content_memo.h"
#include "core/metrics/fast_text.h"
#include "core/metrics/minhash.h"
#include "core/metrics/reformulation.h"
#include "core/metrics/shl.h"
#include "core/metrics/srr.h"
#include "core/metrics/step_text.h"
#include "core/metrics/word_lists.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"
#include "support/fake_clock.h"
#include "support/test_rng.h"

namespace kf {
namespace {

using test::Rng;

// Texts built from pieces that stress the splitting: ASCII and Unicode white
// space, invalid and truncated UTF-8, and repeated words.
std::string random_text(Rng& rng, std::size_t max_pieces = 40) {
  static const char* const kPieces[] = {
      " ",        "\t",       "\n",           "\r\n",         "\v",           "\f",
      "\xc2\x85", "\xc2\xa0", "\xe2\x80\x80", "\xe2\x80\xa8", "\xe3\x80\x80", "\xe2\x80\x8b",
      "\xff",     "\xc3",     "\xe2\x80",     "word",         "Word",         "WORD",
      "the",      "a",        "very",         "Let me",       "I will now",   ". ",
      ".",        "!",        "résumé",       "ΟΔΟΣ",         "foo-bar",      "42",
      "perhaps",  "check",    "tests",        "pass",         "Sure,",        "really",
      "Probably", "x"};
  std::string text;
  const std::size_t n = rng.below(max_pieces);
  for (std::size_t k = 0; k < n; ++k) text += kPieces[rng.below(std::size(kPieces))];
  return text;
}

TEST(FastText, SplitsCountsAndTrimsAsTheUnicodeHelpers) {
  Rng rng{7};
  for (int k = 0; k < 5000; ++k) {
    const std::string s = random_text(rng);
    const auto plain = text::split_words(s);
    ASSERT_EQ(fast_split_words(s), plain) << "'" << s << "'";
    ASSERT_EQ(fast_count_words(s), plain.size()) << "'" << s << "'";
    const std::size_t most = rng.below(6);
    ASSERT_EQ(fast_count_words(s, most), std::min(plain.size(), most)) << "'" << s << "'";
    ASSERT_EQ(fast_trim_white_space(s), text::trim_white_space(s)) << "'" << s << "'";
  }
}

TEST(FastText, AsciiLowerCasingMatchesTheAsciiMapping) {
  Rng rng{8};
  for (int k = 0; k < 2000; ++k) {
    std::string s;
    const std::size_t n = rng.below(60);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng.below(128)));
    ASSERT_EQ(text::lower_case(s), text::ascii_lower_case(s)) << "'" << s << "'";
  }
}

// The plain n-gram repetition: a set of the joined, lower-cased windows.
double plain_ngram_repetition(std::string_view content) {
  const std::string lowered = text::lower_case(content);
  const auto words = text::split_words(lowered);
  if (words.size() < 11) return 0.0;
  std::unordered_set<std::string> distinct;
  for (std::size_t i = 0; i + 4 <= words.size(); ++i) {
    std::string w(words[i]);
    for (std::size_t k = 1; k < 4; ++k) (w += ' ') += words[i + k];
    distinct.insert(w);
  }
  const double windows = static_cast<double>(words.size() - 3);
  return std::clamp(1.0 - static_cast<double>(distinct.size()) / windows, 0.0, 1.0);
}

// The plain gzip length: a fresh stream with zlib's own allocator.
std::size_t plain_gzip_length(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  const std::size_t length = out.size() - stream.avail_out;
  deflateEnd(&stream);
  return length;
}

TEST(CcrFastPaths, StepMeasuresMatchThePlainComputation) {
  Rng rng{9};
  std::vector<std::string> contents;
  for (int k = 0; k < 400; ++k) {
    // Repeats of earlier contents, so the per-content memo is used.
    if (!contents.empty() && rng.below(4) == 0) {
      contents.push_back(contents[rng.below(contents.size())]);
    } else {
      contents.push_back(random_text(rng, 200));
    }
  }
  Trace trace;
  for (std::size_t k = 0; k < contents.size(); ++k) {
    TraceStep step;
    step.id = static_cast<std::uint32_t>(k + 1);
    step.content = contents[k];
    trace.steps.push_back(step);
  }
  const CcrResult r = compute_ccr(trace);
  ASSERT_EQ(r.step_results.size(), contents.size());
  for (std::size_t k = 0; k < contents.size(); ++k) {
    const std::string& c = contents[k];
    const CcrStepResult& s = r.step_results[k];
    EXPECT_EQ(s.step_id, k + 1);
    EXPECT_EQ(s.original_tokens, text::split_words(c).size()) << k;
    EXPECT_EQ(s.compressed_tokens, text::split_words(compress_step_text(c)).size()) << k;
    EXPECT_EQ(s.ngram_repetition, plain_ngram_repetition(c)) << k;
    const double gzip = c.size() < 128
                            ? 0.0
                            : std::clamp(0.45 - static_cast<double>(plain_gzip_length(c)) /
                                                    static_cast<double>(c.size()),
                                         0.0, 1.0);
    EXPECT_EQ(s.gzip_excess, gzip) << k;
  }
}

// Inputs where a byte-wise ASCII test could part from full lower-casing:
// characters that lower-case to ASCII or to more than one character, Unicode
// and ASCII white space before a phrase, invalid bytes, and non-ASCII text
// right after or inside a phrase.
const std::string kCaseEdgeTexts[] = {
    // Preamble phrases.
    "Let me check", "LET ME", "  \t\nlet me", "\xc2\xa0let me", "\xe2\x80\x80Sure, x", "let me\xff",
    "let\xffme", "\xffLet me", "\xc4\xb0 need to", "I\xcc\x87 need to",
    "\xe2\x84\xaa"
    "elvin",
    "Sure,", "sure", "SURE,\xc3\xa9", "I'd be happy to",
    "I\xe2\x80\x99"
    "d be happy to",
    "of cours\xc3\xa9", "Of course\xce\xa3", "\xce\xa3ure,", "", " ", "great question",
    "GREAT QUESTION!", "i would be happy t", "i would be happy to",
    "Certainly\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\x1flet me", "let  me", "Let Me.",
    "let me \xc3\xa9", "\xce\xa3 let me",
    // Listed words.
    "THE", "The,", "\xc3\x84the", "the\xc3\xa9", "Really!", "(Very)", "\xe2\x84\xaaust", "JUST",
    "just\xcc\x87", "P\xc3\xa9rhaps", "Probably", "i think", "a", "A.", "an\xff", "42", "\xcf\x80",
    "x86", "ANd", "MIGHT?", "additionallyy", "ADDITIONALLY", "seemingly\xe2\x80\xa8"};

// The plain word-list compression, with every piece and word lower-cased in
// full.
std::string plain_compress(std::string_view text) {
  std::string out;
  bool first_piece = true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(". ", start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!starts_with_preamble_phrase(text::lower_case(piece))) {
      std::string kept;
      for (std::string_view word : text::split_words(piece)) {
        const std::string norm = normalised_word(word);
        if (is_article(norm) || is_filler_word(norm) || is_single_word_hedge(norm)) continue;
        if (!kept.empty()) kept.push_back(' ');
        kept.append(word);
      }
      if (!kept.empty()) {
        if (!first_piece) out.append(". ");
        out.append(kept);
        first_piece = false;
      }
    }
    if (last) break;
    start = end + 2;
  }
  return out;
}

TEST(CcrFastPaths, WordListTestsMatchFullLowerCasing) {
  // trim_to_letters decides ASCII bytes in place: each must agree with the
  // Alphabetic property.
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(trim_to_letters(one).empty(), !text::is_alphabetic(c)) << static_cast<int>(c);
  }
  std::vector<std::string> texts(std::begin(kCaseEdgeTexts), std::end(kCaseEdgeTexts));
  Rng rng{13};
  for (int k = 0; k < 3000; ++k) texts.push_back(random_text(rng, 12));
  for (const std::string& t : texts) {
    EXPECT_EQ(is_preamble_sentence(t), starts_with_preamble_phrase(text::lower_case(t)))
        << "'" << t << "'";
    const std::string norm = normalised_word(t);
    EXPECT_EQ(is_content_word(t),
              !(is_article(norm) || is_filler_word(norm) || is_single_word_hedge(norm)))
        << "'" << t << "'";
  }
  for (int k = 0; k < 2000; ++k) {
    std::string t = random_text(rng, 60);
    EXPECT_EQ(compress_step_text(t), plain_compress(t)) << "'" << t << "'";
  }
}

// Texts of ASCII words only, with sentence ends, so that the ASCII paths of
// the CCR and SHL measures are taken.
std::string random_ascii_text(Rng& rng, std::size_t max_words) {
  static const char* const kWords[] = {"Let me",  "the",       "A",     "very",     "Really,",
                                       "perhaps", "Might",     "could", "it seems", "I think",
                                       "word",    "WORD",      "check", "x86",      "42",
                                       "Sure,",   "of course", ".",     "end."};
  static const char* const kJoins[] = {" ", " ", " ", ". ", "! ", "? ", "\t", "\n", ".", "  "};
  std::string text;
  const std::size_t n = rng.below(max_words);
  for (std::size_t k = 0; k < n; ++k) {
    text += kWords[rng.below(std::size(kWords))];
    text += kJoins[rng.below(std::size(kJoins))];
  }
  return text;
}

// SHL's counts with each sentence lower-cased on its own.
ShlResult plain_shl(const Trace& trace) {
  ShlResult r;
  for (const TraceStep& step : trace.steps) {
    const std::string_view content = step.content;
    std::size_t start = 0;
    while (start <= content.size()) {
      std::size_t end = content.find_first_of(".!?", start);
      if (end == std::string_view::npos) end = content.size();
      const std::string_view sentence = text::trim_white_space(content.substr(start, end - start));
      if (!sentence.empty()) {
        ++r.total_sentences;
        const std::string lowered = text::lower_case(sentence);
        const auto hedges =
            std::count_if(HEDGE_EXPRESSIONS.begin(), HEDGE_EXPRESSIONS.end(),
                          [&](std::string_view e) { return lowered.find(e) != std::string::npos; });
        if (starts_with_preamble_phrase(lowered) || hedges >= 2) ++r.flagged_sentences;
      }
      start = end + 1;
    }
  }
  return r;
}

TEST(ShlFastPaths, CountsMatchLowerCasingEachSentence) {
  Rng rng{14};
  Trace trace;
  for (const std::string& t : kCaseEdgeTexts) {
    TraceStep step;
    step.content.append(t).append(". ").append(t).append(" it seems, I think.");
    trace.steps.push_back(step);
  }
  for (int k = 0; k < 600; ++k) {
    TraceStep step;
    step.content = k % 2 == 0 ? random_ascii_text(rng, 80) : random_text(rng, 80);
    trace.steps.push_back(step);
  }
  const ShlResult fast = compute_shl(trace);
  const ShlResult plain = plain_shl(trace);
  EXPECT_EQ(fast.total_sentences, plain.total_sentences);
  EXPECT_EQ(fast.flagged_sentences, plain.flagged_sentences);
  EXPECT_GT(plain.flagged_sentences, 0u);
}

TEST(CcrFastPaths, AsciiAndManyWordContentsMatchThePlainComputation) {
  Rng rng{15};
  Trace trace;
  for (int k = 0; k < 300; ++k) {
    TraceStep step;
    step.id = static_cast<std::uint32_t>(k + 1);
    step.content = random_ascii_text(rng, 150);
    trace.steps.push_back(step);
  }
  // More distinct words than 16-bit word numbers can tell apart, then
  // repeated.
  TraceStep many;
  many.id = 301;
  for (int k = 0; k < 70000; ++k) many.content.append("w").append(std::to_string(k)).append(" ");
  for (int k = 0; k < 100; ++k) many.content.append("w").append(std::to_string(k % 20)).append(" ");
  trace.steps.push_back(many);
  const CcrResult r = compute_ccr(trace);
  ASSERT_EQ(r.step_results.size(), trace.steps.size());
  for (std::size_t k = 0; k < trace.steps.size(); ++k) {
    const std::string& c = trace.steps[k].content;
    const CcrStepResult& s = r.step_results[k];
    EXPECT_EQ(s.original_tokens, text::split_words(c).size()) << k;
    EXPECT_EQ(s.compressed_tokens, text::split_words(plain_compress(c)).size()) << k;
    EXPECT_EQ(s.ngram_repetition, plain_ngram_repetition(c)) << k;
  }
  EXPECT_GT(r.step_results.back().ngram_repetition, 0.0);
}

TEST(ReformulationFastPaths, OverlapMatchesTheBigramSets) {
  Rng rng{16};
  int detected = 0;
  for (int k = 0; k < 1500; ++k) {
    const bool ascii = k % 2 == 0;
    const std::string context = ascii ? random_ascii_text(rng, 12) : random_text(rng, 12);
    TraceStep step;
    step.id = static_cast<std::uint32_t>(k + 1);
    step.input_context = context;
    // Often the step restates its context, so that overlaps reach the bound.
    step.content =
        rng.below(2) == 0 ? context : (ascii ? random_ascii_text(rng, 12) : random_text(rng, 12));
    const std::string_view c = step.content;
    const std::string_view sentence = text::trim_white_space(c.substr(0, c.find_first_of(".!?")));
    std::optional<double> plain;
    if (!sentence.empty() && !context.empty()) {
      const WordBigramSet a = word_bigram_set(sentence), b = word_bigram_set(context);
      std::size_t common = 0;
      for (const auto& pair : a) common += b.count(pair);
      const std::size_t all = a.size() + b.size() - common;
      if (all > 0) {
        const double ratio = static_cast<double>(common) / static_cast<double>(all);
        if (ratio >= kReformulationJaccard) plain = ratio;
      }
    }
    const auto fast = reformulation_of_step(step);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << "'" << c << "' / '" << context << "'";
    if (fast) {
      EXPECT_EQ(fast->first, *plain) << "'" << c << "' / '" << context << "'";
      ++detected;
    }
  }
  EXPECT_GT(detected, 0);
}

TEST(CcrFastPaths, GzipLengthOnReusedMemoryEqualsAFreshStream) {
  // Long inputs first, then shorter ones, so stale bytes of an earlier
  // stream lie behind each new input in the reused window.
  Rng rng{10};
  std::vector<std::string> inputs;
  for (int k = 0; k < 60; ++k) {
    std::string s;
    const std::size_t n = 20000 / (k + 1);
    while (s.size() < n) s += random_text(rng, 12);
    inputs.push_back(s);
  }
  inputs.push_back(std::string(70000, 'a'));  // beyond one 32 KiB window
  inputs.push_back("");
  for (const std::string& s : inputs) {
    const auto length = gzip_stream_length(s);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, plain_gzip_length(s)) << s.size() << " bytes";
  }
}

TEST(MinHashFastPaths, TakenOverSignaturesGiveTheSamePairs) {
  Rng rng{11};
  std::vector<std::string> texts;
  for (int k = 0; k < 300; ++k) {
    if (!texts.empty() && rng.below(3) == 0) {
      texts.push_back(texts[texts.size() - 1 - rng.below(std::min<std::size_t>(texts.size(), 20))]);
    } else {
      texts.push_back(random_text(rng, 8));
    }
  }
  MinHashIndex plain(kSrrMinHashThreshold), reused(kSrrMinHashThreshold);
  std::deque<MinHashSignature> lent;  // the index refers to these, so they stay put
  for (std::size_t p = 0; p < texts.size(); ++p) {
    plain.insert(texts[p]);
    const auto first = std::find(texts.begin(), texts.end(), texts[p]) - texts.begin();
    if (static_cast<std::size_t>(first) < p) {
      reused.insert_same_as(static_cast<std::size_t>(first));
    } else if (p % 2 == 0) {
      reused.insert_signature(lent.emplace_back(minhash_signature(minhash_shingles(texts[p]))));
    } else {
      reused.insert(texts[p]);
    }
    ASSERT_EQ(reused.signature(p), plain.signature(p)) << p;
  }
  EXPECT_EQ(reused.candidate_pairs(kSrrMinHashWindow), plain.candidate_pairs(kSrrMinHashWindow));

  // srr_candidate_pairs, which takes over repeated texts' signatures, gives
  // the lists of a plain index over every step's compare text.
  std::vector<TraceStep> steps;
  for (const std::string& t : texts) {
    TraceStep step;
    step.content = t;
    steps.push_back(step);
  }
  std::vector<std::vector<std::size_t>> expected(steps.size());
  for (const auto& [i, j] : plain.candidate_pairs(kSrrMinHashWindow)) expected[j].push_back(i);
  for (auto& list : expected) std::sort(list.begin(), list.end());
  EXPECT_EQ(srr_candidate_pairs(steps), expected);
}

TEST(ContentMemo, OpensOnceSharesInsideAndClosesWithTheOutermostScope) {
  EXPECT_EQ(active_content_memo(), nullptr);
  {
    const ContentMemoScope outer;
    ContentMemo* memo = active_content_memo();
    ASSERT_NE(memo, nullptr);
    {
      const ContentMemoScope inner;
      EXPECT_EQ(active_content_memo(), memo);
    }
    EXPECT_EQ(active_content_memo(), memo);
  }
  EXPECT_EQ(active_content_memo(), nullptr);

  // An inner scope's release leaves the memo; the owner's ends it early.
  ContentMemoScope outer;
  EXPECT_TRUE(outer.owns());
  {
    ContentMemoScope inner;
    EXPECT_FALSE(inner.owns());
    inner.release();
    EXPECT_NE(active_content_memo(), nullptr);
  }
  outer.release();
  EXPECT_EQ(active_content_memo(), nullptr);
}

// An open memo keeps what it measures, keyed by a view of the caller's
// text; a closed one still answers what it holds and measures the rest
// without keeping it (the text may be a nested analysis's copy).
TEST(ContentMemo, AClosedMemoAnswersButKeepsNothingNew) {
  ContentMemo memo;
  int measured = 0;
  const auto count = [&measured](std::string_view text) {
    return [&measured, text] {
      ++measured;
      return ShlContentCounts{text.size(), 1};
    };
  };
  const std::string kept = "kept text";
  EXPECT_EQ(memo_value(memo, memo.shl, kept, count(kept)).total, kept.size());
  EXPECT_EQ(memo_value(memo, memo.shl, std::string(kept), count(kept)).total, kept.size());
  EXPECT_EQ(measured, 1);
  ASSERT_EQ(memo.shl.size(), 1u);
  EXPECT_EQ(memo.shl.begin()->first.data(), kept.data());

  memo.closed = true;
  const std::string copy = kept;
  const std::string other = "another text";
  EXPECT_EQ(memo_value(memo, memo.shl, copy, count(copy)).total, kept.size());
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(memo_value(memo, memo.shl, other, count(other)).total, other.size());
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(memo.shl.size(), 1u);
}

TEST(ContentMemo, PerAgentRowsEqualSeparateAnalysesOfTheSubTraces) {
  // The nested per-agent analyses reuse the outer analysis's memo; each row
  // must equal an analysis of that agent's sub-trace on its own.
  Rng rng{12};
  Trace trace;
  trace.trace_id = "memo";
  for (std::uint32_t k = 0; k < 120; ++k) {
    TraceStep step;
    step.id = k + 1;
    step.step_type = k % 3 == 0 ? StepType::ToolCall : StepType::Reasoning;
    if (step.step_type == StepType::ToolCall) {
      step.tool_name = "search";
      step.output = random_text(rng, 30);
    }
    step.content = k > 10 && k % 5 == 0 ? trace.steps[k - 7].content : random_text(rng, 120);
    step.tokens = 50 + k;
    step.agent_id = k % 4 == 0 ? "reviewer" : "coder";
    trace.steps.push_back(step);
  }
  struct Sim {
    double operator()(std::string_view a, std::string_view b) const {
      return a == b ? 1.0 : (a.size() % 7 == b.size() % 7 ? 0.7 : 0.2);
    }
  };
  const SimilarityFn sim = Sim{};
  Trace whole = trace;
  const auto report = analyze_trace(whole, sim, AnalysisOptions{});
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->per_agent.size(), 2u);
  EXPECT_EQ(active_content_memo(), nullptr);
  for (const AgentBreakdown& row : report->per_agent) {
    Trace sub = agent_sub_trace(trace, row.agent_id);
    test::FakeClock clock;
    const auto alone = analyze_trace(sub, sim, AnalysisOptions{}, clock);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(row.tas_score, std::optional<double>(alone->score.score)) << row.agent_id;
    EXPECT_EQ(row.grade, std::optional<std::string>(display(alone->score.grade))) << row.agent_id;

    // The whole report of the sub-trace, analysed inside a scope whose memo
    // the whole trace filled, has the same bytes as the one analysed alone.
    std::string alone_text, shared_text;
    alone->write_json(alone_text);
    {
      const ContentMemoScope scope;
      Trace outer = trace;
      ASSERT_TRUE(analyze_trace(outer, sim, AnalysisOptions{}, clock).has_value());
      Trace again = agent_sub_trace(trace, row.agent_id);
      const auto shared = analyze_trace(again, sim, AnalysisOptions{}, clock);
      ASSERT_TRUE(shared.has_value());
      shared->write_json(shared_text);
    }
    EXPECT_EQ(shared_text, alone_text) << row.agent_id;
  }
}

}  // namespace
}  // namespace kf
