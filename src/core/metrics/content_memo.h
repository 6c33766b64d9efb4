// Measures that depend on one text alone, remembered for the length of an
// outermost analysis, so that the analyses nested in it reuse them: the
// per-agent breakdown analyses each agent's steps again, and every one of
// those steps' texts was already measured by the analysis of the whole trace.
//
// An analysis opens a ContentMemoScope; the first scope opened on a thread
// creates the memo and closing it releases the memo, scopes opened inside it
// share it. Metrics called outside any scope find no memo and measure every
// text themselves. Entries are keyed by the exact text, each value is what
// the metric would compute from that text, so a value taken from the memo is
// the value the metric would have computed. Only the outermost analysis
// makes entries, keyed by views of its own trace's texts (which outlive the
// memo and are never changed by an analysis); once its own stages are done
// the memo is closed, and the nested analyses, whose sub-traces are copies
// of its steps, only look texts up (a text they miss they measure without
// keeping it).
// Thread-safety: one memo per thread, except where a SharedContentMemoScope
// lends a thread another thread's memo: the stages that run concurrently in an
// analysis each use their own table of it (CCR, SHL), never the same
// one on two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/results/ccr_result.h"

namespace kf {

// Hash of texts for the tables' views.
struct MemoTextHash {
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using MemoTable = std::unordered_map<std::string_view, V, MemoTextHash>;

// The CCR measures of one content (without the step id) and its word counts.
struct CcrContentMeasure {
  CcrStepResult result;
  std::uint64_t words = 0;
  std::uint64_t kept = 0;
};

// SHL's sentence counts of one content.
struct ShlContentCounts {
  std::uint64_t total = 0;
  std::uint64_t flagged = 0;
};

struct ContentMemo {
  MemoTable<CcrContentMeasure> ccr;  // by step content
  MemoTable<ShlContentCounts> shl;   // by step content
  // Whether analyses nested in the outermost one may follow. The tables
  // serve only them (one analysis finds its repeated texts itself), so
  // without them nothing is remembered.
  bool nested_analyses = true;
  // Set once the outermost analysis's own stages are done: from then on the
  // tables are only read.
  bool closed = false;
};

// The value for `text` in `table`: the one remembered, else `measure()`,
// kept unless the memo is closed (`text` must then outlive the memo).
template <class V, class Measure>
V memo_value(const ContentMemo& memo, MemoTable<V>& table, std::string_view text,
             Measure&& measure) {
  if (const auto it = table.find(text); it != table.end()) return it->second;
  if (memo.closed) return measure();
  return table.emplace(text, measure()).first->second;
}

// The memo of the innermost open scope on this thread, or null.
ContentMemo* active_content_memo();

class ContentMemoScope {
 public:
  ContentMemoScope();
  ~ContentMemoScope();
  ContentMemoScope(const ContentMemoScope&) = delete;
  ContentMemoScope& operator=(const ContentMemoScope&) = delete;

  // Whether this scope created the memo (the outermost scope on its thread).
  bool owns() const { return owner_; }

  // Releases the memo now when this scope created it (else does nothing):
  // an analysis that nests no other calls it once its metrics are done, so
  // the tables are not held for the rest of it.
  // Metrics on this thread then find no memo until a new scope opens.
  void release();

 private:
  bool owner_ = false;
};

// Makes `memo` (possibly null) this thread's memo for the scope's lifetime,
// without owning it: a worker running one stage of an analysis uses the
// analysing thread's memo, so the stage reads and fills the same entries as
// when it runs on that thread. The previous memo comes back at the end.
class SharedContentMemoScope {
 public:
  explicit SharedContentMemoScope(ContentMemo* memo);
  ~SharedContentMemoScope();
  SharedContentMemoScope(const SharedContentMemoScope&) = delete;
  SharedContentMemoScope& operator=(const SharedContentMemoScope&) = delete;

 private:
  ContentMemo* previous_;
};

}  // namespace kf
