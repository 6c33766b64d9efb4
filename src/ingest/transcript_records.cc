/*
 * Splits agent transcripts into JSON records and turns them into text, token counts and trace
 * steps. Records reach the caller through a callback, from one whole JSON document or line by
 * line. Block text is gathered on two parallel paths that must agree: over a value tree, and over
 * compact JSON through CompactWalk, whose position and ok flag are the only state of that walk.
 * The step builders append to the caller's vector, number steps by its size and attach the pending
 * user text, so they must be called in transcript order.
 */
#include "ingest/transcript_records.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json/json_document.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"

namespace kf::ingest {
namespace {

// A count member that a usage object may hold: a non-negative integer or a
// digit text, capped at the 32-bit maximum.
std::optional<std::uint64_t> usable_usage_count(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<std::uint64_t> n;
  if (v->is_string()) {
    n = parse_count_text(v->get_ref<const std::string&>());
  } else {
    n = non_negative_integer(*v);
  }
  if (!n) return std::nullopt;
  // The cap makes the callers' narrowing to 32 bits lossless: 5000000000 becomes 4294967295.
  return std::min<std::uint64_t>(*n, UINT32_MAX);
}

}  // namespace

Result<std::size_t> for_each_transcript_record(std::string_view text,
                                               const std::function<void(JsonValue&&)>& each) {
  // Only the line-by-line path goes through this lambda; array elements and a single document are
  // handed to `each` directly.
  return for_each_transcript_record(text, each, [&each](std::string_view line) {
    auto record = json::read_json_document(line);
    if (!record) return false;
    each(std::move(*record));
    return true;
  });
}

Result<std::size_t> for_each_transcript_record(
    std::string_view text, const std::function<void(JsonValue&&)>& each,
    const std::function<bool(std::string_view line)>& read_line) {
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return fail("transcript is empty");
  if (trimmed.front() == '[') {
    auto array = json::read_json_document(trimmed);
    // A leading "[" commits to the array form: there is no fallback to lines, so JSON lines whose
    // first record is an array fail here.
    if (!array) return fail(Error::with_cause("transcript JSON array is invalid", array.error()));
    if (!array->is_array()) return fail("transcript JSON array is invalid");
    for (JsonValue& element : array->get_ref<JsonArray&>()) each(std::move(element));
    return std::size_t{0};
  }
  // A text that is one JSON document is that one record, whatever its line
  // feeds: Gemini CLI before 0.39 pretty-prints its session file. A JSON
  // lines text fails at the end of its first record.
  if (auto single = json::read_json_document(trimmed)) {
    each(std::move(*single));
    return std::size_t{0};
  }
  std::size_t skipped = 0;
  std::size_t parsed = 0;
  std::size_t start = 0;
  // With `<=`, a text ending in a line feed gets one last empty line, which is ignored; `end + 1`
  // then passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (read_line(line)) {
        ++parsed;
      } else {
        ++skipped;
      }
    }
    start = end + 1;
  }
  // One good line is enough to succeed, so a damaged transcript is reported through the skipped
  // count and not as an error.
  if (parsed == 0) return fail("transcript contains no valid JSON records");
  return skipped;
}

Result<TranscriptRecords> read_transcript_records(std::string_view text) {
  TranscriptRecords out;
  auto skipped = for_each_transcript_record(
      text, [&out](JsonValue&& record) { out.records.push_back(std::move(record)); });
  if (!skipped) return fail(std::move(skipped.error()));
  out.skipped = *skipped;
  return out;
}

std::optional<std::uint32_t> extract_token_usage(const JsonValue& usage) {
  // A total wins over the parts, so nothing is counted twice: total_tokens 120 beside input_tokens
  // 100 gives 120. An unusable total, such as a negative one, falls through to the next key.
  for (const std::string_view key : {"total_tokens", "totalTokenCount", "total"}) {
    if (auto n = usable_usage_count(member(usage, key))) return static_cast<std::uint32_t>(*n);
  }
  // Stays empty until a part is usable, which keeps a reported zero apart from no report:
  // input_tokens 0 gives 0, an empty object gives none.
  std::optional<std::uint64_t> sum;
  for (const std::string_view key :
       {"input_tokens", "output_tokens", "cached_input_tokens", "cache_read_input_tokens",
        "cache_creation_input_tokens", "reasoning_output_tokens", "input", "output", "cached",
        "thoughts", "tool"}) {
    if (auto n = usable_usage_count(member(usage, key))) {
      sum = saturating_add(sum.value_or(0), *n);
    }
  }
  if (!sum) return std::nullopt;
  return saturate_u32(*sum);
}

std::string collect_block_text(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    bool first = true;
    for (const JsonValue& element : value) {
      std::string part = collect_block_text(element);
      // Dropping blank parts before the separator avoids empty lines: the elements "a", " " and
      // {"text":"b"} give "a", a line feed and "b".
      if (is_blank(part)) continue;
      if (!first) out += '\n';
      out += part;
      first = false;
    }
    return out;
  }
  if (value.is_object()) {
    bool any = false;
    for (const std::string_view key :
         {"text", "summary_text", "output_text", "subject", "description"}) {
      const std::string* part = text_member(value, key);
      if (part == nullptr || is_blank(*part)) continue;
      if (any) out += '\n';
      out += *part;
      any = true;
    }
    if (any) return out;
    // Reached only when every text key is missing or blank, so "content" never adds to a text
    // found beside it.
    if (const JsonValue* content = member(value, "content")) return collect_block_text(*content);
  }
  return out;
}

std::string tool_output_text(const JsonValue& value) {
  std::string text = collect_block_text(value);
  // Tests for empty, not blank: a string of spaces stays as it is, while an empty string becomes
  // its two quote characters and an empty object becomes {}.
  if (text.empty() && !value.is_null()) return json::to_compact_text(value);
  return text;
}

namespace {

// The members of a content object whose texts collect_block_text joins, in
// the order it joins them.
constexpr std::array<std::string_view, 5> kBlockTextKeys = {"text", "summary_text", "output_text",
                                                            "subject", "description"};

// collect_block_text of the value at `walk`; `level` 1 marks the elements
// of the top-level array, whose other members go to `hook`.
std::string compact_block_text(CompactWalk& walk, const CompactMemberHook* hook, int level) {
  const char c = walk.peek();
  // A failed read yields empty text here; the failure stays in the walk and
  // collect_compact_block_text checks it at the end.
  if (c == '"') return walk.read_string().value_or(std::string());
  std::string out;
  if (c == '[') {
    bool any = false;
    walk.each_element([&] {
      // Only elements of the outermost array get level 1; anything nested deeper gets 2 and is
      // never offered to the hook.
      std::string part = compact_block_text(walk, hook, level == 0 ? 1 : 2);
      if (is_blank(part)) return;
      if (any) out += '\n';
      out += part;
      any = true;
    });
    return out;
  }
  if (c != '{') {
    walk.skip();
    return out;
  }
  // The keys of a compact text are unique: each member is met once.
  std::array<std::optional<std::string>, kBlockTextKeys.size()> parts;
  // Members arrive in text order, so "content" is gathered whenever it is met and used only if all
  // the parts turn out blank.
  std::optional<std::string> content;
  walk.each_member([&](std::string_view key) {
    const auto known = std::find(kBlockTextKeys.begin(), kBlockTextKeys.end(), key);
    if (known != kBlockTextKeys.end()) {
      // A text key with a non-string value contributes nothing, but must still be passed over so
      // that each_member finds the comma or brace after it.
      if (walk.peek() != '"') return walk.skip();
      // Storing by key index restores the fixed order: {"description":"b","text":"a"} still gives
      // "a" before "b".
      parts[static_cast<std::size_t>(known - kBlockTextKeys.begin())] = walk.read_string();
    } else if (key == "content") {
      content = compact_block_text(walk, nullptr, 2);
    } else if (level != 1 || hook == nullptr || !(*hook)(key, walk)) {
      // Also reached when the hook returns false, so a declining hook must leave the walk at the
      // value; otherwise this would pass over something else.
      walk.skip();
    }
  });
  bool any = false;
  for (const std::optional<std::string>& part : parts) {
    if (!part || is_blank(*part)) continue;
    if (any) out += '\n';
    out += *part;
    any = true;
  }
  if (any) return out;
  return content ? std::move(*content) : std::string();
}

}  // namespace

std::optional<std::string> CompactWalk::read_string() {
  if (peek() != '"') {
    fail();
    return std::nullopt;
  }
  // Kept because skip() moves the position past the closing quote; the raw literal is cut out
  // between the two, quotes included.
  const std::size_t begin = pos_;
  skip();
  const std::string_view raw = text_.substr(begin, pos_ - begin);
  // Without a backslash the bytes between the quotes are already the decoded text, so the JSON
  // reader is needed only for escapes.
  if (raw.size() >= 2 && raw.back() == '"' && raw.find('\\') == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  json::Reader r(raw);
  auto text = r.read_string();
  if (!text || !r.end_of_text()) {
    fail();
    return std::nullopt;
  }
  return std::move(*text);
}

std::size_t CompactWalk::string_end(std::size_t open) const {
  // In the writer's form a quote inside a string follows an odd run of
  // backslashes; the opening quote bounds the run.
  for (std::size_t q = open + 1;; ++q) {
    q = text_.find('"', q);
    // An unclosed string gives the text size, which is also a valid end for a string that closes
    // the text; value_end tells the two apart.
    if (q == std::string_view::npos) return text_.size();
    std::size_t slashes = 0;
    while (text_[q - 1 - slashes] == '\\') ++slashes;
    // An even run consists of escaped backslashes, so the quote closes the string: two backslashes
    // before it end the string, one or three do not.
    if (slashes % 2 == 0) return q + 1;
  }
}

// Gives the offset just past the value at `at`. On failure it returns the text size, so the
// assignment in skip() leaves the walk at the end, where fail() put it.
std::size_t CompactWalk::value_end(std::size_t at) {
  if (at >= text_.size()) {
    fail();
    return text_.size();
  }
  const char c = text_[at];
  if (c == '"') {
    const std::size_t end = string_end(at);
    // Catches an unclosed string, whose last byte is no quote, and a lone opening quote, which
    // would otherwise pass as its own closing one.
    if (end > text_.size() || text_[end - 1] != '"' || end == at + 1) fail();
    return ok_ ? end : text_.size();
  }
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    for (std::size_t p = at; p < text_.size();) {
      const char d = text_[p];
      if (d == '"') {
        // Strings are jumped whole so that brackets inside them do not change the depth: in ["]"]
        // only the last byte closes the array.
        p = string_end(p);
        continue;
      }
      if (d == '[' || d == '{') {
        // The opening bracket itself raises the depth to 1, so the matching close brings it back
        // to 0 and ends the value.
        ++depth;
      } else if ((d == ']' || d == '}') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    fail();
    return text_.size();
  }
  std::size_t p = at;
  while (p < text_.size() && text_[p] != ',' && text_[p] != ']' && text_[p] != '}' &&
         text_[p] != ':') {
    ++p;
  }
  // No bytes before a delimiter means there is no value here, as after the colon in {"a":}.
  if (p == at) fail();
  return ok_ ? p : text_.size();
}

namespace {

// `head` followed by the mark of `cut` characters cut off.
std::string with_cut_mark(std::string_view head, std::size_t cut) {
  std::string out(head);
  out += "...[+";
  out += std::to_string(cut);
  out += " chars]";
  return out;
}

// Writes a value's compact JSON (as json::write_value does) into `buf`
// until it holds `budget` bytes; from there on it only counts the
// characters it would have written into `rest`.
class CompactHeadWriter {
 public:
  explicit CompactHeadWriter(std::size_t budget) : budget_(budget) {}

  void value(const JsonValue& v) {
    if (v.is_string()) {
      string(v.get_ref<const std::string&>());
    } else if (v.is_array()) {
      punct('[');
      bool first = true;
      for (const JsonValue& element : v) {
        if (!first) punct(',');
        first = false;
        value(element);
      }
      punct(']');
    } else if (v.is_object()) {
      punct('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const JsonObject&>()) {
        if (!first) punct(',');
        first = false;
        string(key);
        punct(':');
        value(member);
      }
      punct('}');
    } else {
      scratch_.clear();
      // Goes through a scratch buffer because the length is known only after writing. A scalar
      // begun within the budget is stored whole and may run past it.
      json::write_value(json::Out{scratch_}, v);
      if (full()) {
        rest_ += scratch_.size();  // numbers, true, false, null: ASCII
      } else {
        buf_ += scratch_;
      }
    }
  }

  std::string& buf() { return buf_; }
  std::size_t rest() const { return rest_; }

 private:
  // The buffer never shrinks below the budget once it is reached, so stored text is one unbroken
  // head and everything counted comes after it.
  bool full() const { return buf_.size() >= budget_; }

  void punct(char c) {
    if (full()) {
      ++rest_;
    } else {
      buf_.push_back(c);
    }
  }

  void string(std::string_view s) {
    if (full()) {
      rest_ += json::escaped_scalar_count(s);
      return;
    }
    const std::size_t room = budget_ - buf_.size();
    // Compares unescaped bytes, so escapes and quotes may push the buffer past the budget, which
    // is a threshold and not a hard limit.
    if (s.size() <= room) {
      json::append_escaped(buf_, s);
      return;
    }
    // The first `room` characters (at least `room` bytes) fill the budget;
    // the rest, and the closing quote, are counted.
    const std::string_view head = text::cut_scalars(s, room);
    json::append_escaped(buf_, head);
    // Drops the closing quote that append_escaped wrote, since the uncut string goes on; the
    // opening quote keeps the buffer above the budget.
    buf_.pop_back();
    // The count includes two quotes, but the opening one is already stored. With budget 4,
    // "abcdefgh" stores the quote and abcd, then counts 4 + 2 - 1 = 5, making the literal's 10
    // characters.
    rest_ += json::escaped_scalar_count(s.substr(head.size())) - 1;
  }

  // Measured in bytes of buf_, while rest_ counts characters; the two must not be compared or
  // added directly.
  std::size_t budget_;
  std::string buf_;
  std::string scratch_;
  std::size_t rest_ = 0;
};

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
  // A text of at most `max` bytes has at most `max` characters.
  if (text.size() <= max) return std::string(text);
  const std::string_view head = text::cut_scalars(text, max);
  // More bytes than `max` need not mean more characters: two 2-byte letters with a `max` of 3 come
  // back uncut.
  if (head.size() == text.size()) return std::string(text);
  return with_cut_mark(head, text::count_scalars(text.substr(head.size())));
}

std::string tool_output_text_cut(const JsonValue& value, std::size_t max) {
  std::string text = collect_block_text(value);
  if (!text.empty() || value.is_null()) return truncate_chars(text, max);
  // A full budget of ASCII holds more than `max` characters, so whatever was
  // only counted lies past the cut; a head of multi-byte characters that
  // holds no more than `max` is written whole and cut as a text.
  CompactHeadWriter writer(max + 1);
  writer.value(value);
  // Nothing was only counted, so the buffer holds the complete JSON.
  if (writer.rest() == 0) return truncate_chars(writer.buf(), max);
  const std::string_view written = writer.buf();
  const std::string_view head = text::cut_scalars(written, max);
  if (head.size() == written.size()) return truncate_chars(json::to_compact_text(value), max);
  // Adds the stored characters past the cut to those only counted. For [1,2,3,4] with `max` 3 the
  // buffer holds "[1,2" and rest is 5, so the result is "[1," with a mark of 1 + 5 = 6.
  return with_cut_mark(head, text::count_scalars(written.substr(head.size())) + writer.rest());
}

std::optional<std::string> collect_compact_block_text(std::string_view compact,
                                                      const CompactMemberHook* element_member) {
  CompactWalk walk(compact);
  std::string text = compact_block_text(walk, element_member, 0);
  // ok() catches a malformed value and at_end() catches bytes left after a complete one; in either
  // case the text gathered so far is discarded.
  if (!walk.ok() || !walk.at_end()) return std::nullopt;
  return text;
}

std::string tool_output_text_cut_compact(std::string_view compact, const std::string& block_text,
                                         std::size_t max) {
  // A null value yields the empty block text, not the word null, as in tool_output_text_cut.
  if (!block_text.empty() || compact == "null") return truncate_chars(block_text, max);
  return truncate_chars(compact, max);
}

void push_text_step(std::vector<TraceStep>& steps, std::string_view text,
                    const std::optional<std::string>& pending_user,
                    const std::optional<std::string>& agent_id) {
  TraceStep step;
  // Ids start at 1 and follow the vector's size, so removing or reordering steps between calls
  // would break the numbering.
  step.id = static_cast<std::uint32_t>(steps.size() + 1);
  step.step_type = StepType::Reasoning;
  step.content = truncate_chars(text, kTranscriptStepChars);
  step.agent_id = agent_id;
  // The pending text is only read here, so a caller that passes it again gives the next step the
  // same context.
  if (pending_user) step.input_context = truncate_chars(*pending_user, kTranscriptContextChars);
  steps.push_back(std::move(step));
}

void distribute_step_tokens(std::vector<TraceStep>& steps, std::size_t first, std::size_t count,
                            std::uint32_t total) {
  // Guards the division below; with no steps the total is recorded nowhere. Otherwise the caller
  // must ensure that first + count stays within the vector.
  if (count == 0) return;
  const std::uint32_t share = static_cast<std::uint32_t>(total / count);
  const std::size_t extra = total % count;
  for (std::size_t i = 0; i < count; ++i) {
    // The shares add up to exactly `total`: 10 over 4 steps gives 3, 3, 2, 2. Earlier token values
    // of these steps are overwritten.
    steps[first + i].tokens = share + (i < extra ? 1u : 0u);
  }
}

TraceStep& push_tool_step(std::vector<TraceStep>& steps, const std::string& name,
                          std::optional<JsonText> params,
                          std::optional<std::string>& pending_user) {
  TraceStep step;
  step.id = static_cast<std::uint32_t>(steps.size() + 1);
  step.step_type = StepType::ToolCall;
  step.content = truncate_chars("Call " + name + " with provided arguments", kTranscriptStepChars);
  step.tool_name = name;
  step.tool_params = std::move(params);
  if (pending_user) {
    step.input_context = truncate_chars(*pending_user, kTranscriptContextChars);
    // Cleared so that only the first step after a user message carries it as context.
    pending_user.reset();
  }
  steps.push_back(std::move(step));
  // The reference lets the caller fill in the result, but the next append to `steps` may
  // invalidate it.
  return steps.back();
}

void push_pending_text_step(std::vector<TraceStep>& steps, std::string_view text,
                            std::optional<std::string>& pending_user) {
  push_text_step(steps, text, pending_user, std::nullopt);
  pending_user.reset();
}

std::optional<bool> printed_code_failed(std::string_view code) {
  code = trim_space(code);
  if (code.starts_with('-')) code.remove_prefix(1);
  // The empty check is needed because all_of holds for an empty range; without it a lone "-" would
  // count as a code of zero.
  if (code.empty() ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Looks for a nonzero digit instead of converting, so a long code cannot overflow: "-0" and
  // "000" give false, "137" gives true.
  return code.find_first_not_of('0') != std::string_view::npos;
}

std::string joined_with_content(std::string first, const std::string& second) {
  // A blank `second` leaves `first` untouched, without a trailing line feed; otherwise it is
  // appended untrimmed.
  if (!is_blank(second)) {
    if (!first.empty()) first += '\n';
    first += second;
  }
  return first;
}

void set_transcript_metadata(Trace& trace, std::string_view source, std::string_view accounting,
                             const std::optional<std::string>& model,
                             std::optional<std::string> first_user) {
  trace.metadata["source"] = std::string(source);
  trace.metadata["token_accounting"] = std::string(accounting);
  // An absent model or task leaves its key unset instead of storing an empty text.
  if (model) trace.metadata["model"] = *model;
  if (first_user) trace.metadata["task"] = std::move(*first_user);
}

}  // namespace kf::ingest
