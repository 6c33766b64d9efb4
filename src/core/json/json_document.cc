#include "core/json/json_document.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace kf::json {
namespace {

// One member or element of a container, as byte offsets into the document.
struct TextChild {
  std::size_t start = 0;  // the key's opening quote, or the element's first byte
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::string key;  // objects only
};

struct TextContainer {
  std::size_t open = 0;   // the '{' or '['
  std::size_t close = 0;  // the '}' or ']'
  std::vector<TextChild> children;
};

// Child texts to add before the child of an index (the end at the count).
using Insertion = std::pair<std::size_t, std::vector<std::string>>;

// Replaces [begin, end) of the text by `text`.
struct TextEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The document being edited: its text, the same text with comments blanked
// (which the scans read), the comment ranges, and the edits gathered.
class TextEditor {
 public:
  TextEditor(std::string_view text, JsonSyntax syntax) : text_(text) {
    if (syntax == JsonSyntax::JsonWithComments) {
      blank_ = blank_json_comments(text, &comments_);
    } else {
      blank_ = std::string(text);
    }
    unit_ = detect_unit();
  }

  Status diff(const JsonValue& old_value, const JsonValue& new_value) {
    return diff_value(skip_space(0), old_value, new_value);
  }

  std::string apply() {
    std::stable_sort(edits_.begin(), edits_.end(), [](const TextEdit& a, const TextEdit& b) {
      return a.begin != b.begin ? a.begin > b.begin : a.end > b.end;
    });
    std::string out(text_);
    for (const TextEdit& e : edits_) out.replace(e.begin, e.end - e.begin, e.text);
    return out;
  }

 private:
  std::size_t skip_space(std::size_t p) const {
    while (p < blank_.size() && is_json_space(blank_[p])) ++p;
    return p;
  }
  std::size_t skip_blanks(std::size_t p) const {
    while (p < blank_.size() && (blank_[p] == ' ' || blank_[p] == '\t')) ++p;
    return p;
  }
  // Spaces and tabs of the text itself (a comment is no blank here).
  std::size_t skip_text_blanks(std::size_t p) const {
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    return p;
  }
  std::size_t line_begin(std::size_t p) const {
    while (p > 0 && blank_[p - 1] != '\n') --p;
    return p;
  }
  // Only spaces, tabs and comments before `p` on its line.
  bool starts_line(std::size_t p) const {
    for (std::size_t i = line_begin(p); i < p; ++i) {
      if (blank_[i] != ' ' && blank_[i] != '\t') return false;
    }
    return true;
  }
  std::string indent_of(std::size_t p) const {
    const std::size_t b = line_begin(p);
    std::size_t e = b;
    while (e < text_.size() && (text_[e] == ' ' || text_[e] == '\t')) ++e;
    return std::string(text_.substr(b, e - b));
  }
  // Whether `p` lies strictly inside a comment, where no cut may fall.
  bool inside_comment(std::size_t p) const {
    for (const auto& [b, e] : comments_) {
      if (b < p && p < e) return true;
    }
    return false;
  }
  bool has_line_break(std::size_t from, std::size_t to) const {
    return blank_.find('\n', from) < to;
  }

  // One level of indentation: that of the root's first member when it
  // starts a line, else two spaces.
  std::string detect_unit() const {
    const std::size_t root = skip_space(0);
    if (root >= blank_.size() || blank_[root] != '{') return "  ";
    const std::size_t first = skip_space(root + 1);
    if (first >= blank_.size() || blank_[first] == '}' || !starts_line(first)) return "  ";
    std::string indent = indent_of(first);
    return indent.empty() ? "  " : indent;
  }

  Result<std::size_t> value_end(std::size_t at) const {
    Reader r(std::string_view(blank_).substr(at));
    if (auto st = r.skip_value(); !st) return fail(std::move(st.error()));
    return at + r.index();
  }

  Result<TextContainer> scan(std::size_t open) const {
    const std::string_view rest = std::string_view(blank_).substr(open);
    Reader r(rest);
    TextContainer c;
    c.open = open;
    const bool object = blank_[open] == '{';
    r.eat();
    bool first = true;
    std::string scratch;
    for (;;) {
      TextChild child;
      std::size_t q = skip_space(open + r.index());
      if (q < blank_.size() && blank_[q] == ',') q = skip_space(q + 1);
      if (object) {
        auto key = r.next_key(first, scratch);
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        child.key = std::string(**key);
        if (auto st = r.read_colon(); !st) return fail(std::move(st.error()));
      } else {
        auto more = r.next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
      }
      child.start = q;
      child.value_begin = skip_space(open + r.index());
      if (auto st = r.skip_value(); !st) return fail(std::move(st.error()));
      child.value_end = open + r.index();
      c.children.push_back(std::move(child));
    }
    c.close = open + r.index();
    return c;
  }

  // `value` as pretty text whose lines after the first begin with `indent`,
  // one file unit per level.
  std::string render(const JsonValue& value, const std::string& indent) const {
    const std::string pretty = to_pretty_text(value);
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = pretty.find('\n', start);
      const std::string_view line(pretty.data() + start,
                                  (end == std::string::npos ? pretty.size() : end) - start);
      if (start > 0) {
        std::size_t spaces = 0;
        while (spaces < line.size() && line[spaces] == ' ') ++spaces;
        out += '\n';
        out += indent;
        for (std::size_t i = 0; i < spaces / 2; ++i) out += unit_;
        out += line.substr(spaces);
      } else {
        out += line;
      }
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  }

  Status diff_value(std::size_t at, const JsonValue& old_value, const JsonValue& new_value) {
    if (old_value == new_value) return {};
    if (old_value.is_object() && new_value.is_object()) {
      return diff_object(at, old_value, new_value);
    }
    if (old_value.is_array() && new_value.is_array()) return diff_array(at, old_value, new_value);
    auto end = value_end(at);
    if (!end) return fail(std::move(end.error()));
    edits_.push_back({at, *end, render(new_value, indent_of(at))});
    return {};
  }

  Status diff_object(std::size_t at, const JsonValue& old_value, const JsonValue& new_value) {
    auto c = scan(at);
    if (!c) return fail(std::move(c.error()));
    std::vector<bool> erased(c->children.size(), false);
    for (std::size_t i = 0; i < c->children.size(); ++i) {
      const TextChild& child = c->children[i];
      const auto now = new_value.find(child.key);
      if (now == new_value.end()) {
        erased[i] = true;
        continue;
      }
      // A repeated key reads as its last value, so only that one is edited.
      bool last = true;
      for (std::size_t j = i + 1; j < c->children.size(); ++j) {
        last = last && c->children[j].key != child.key;
      }
      if (!last) continue;
      if (auto st = diff_value(child.value_begin, old_value.at(child.key), *now); !st) return st;
    }
    std::vector<std::string> added;
    const std::string indent = member_indent(*c);
    for (const auto& [key, value] : new_value.items()) {
      if (old_value.contains(key)) continue;
      added.push_back(to_compact_text(JsonValue(key)) + ": " +
                      (multi_line(*c) ? render(value, indent) : to_compact_text(value)));
    }
    return edit_children(*c, erased, {{c->children.size(), std::move(added)}});
  }

  Status diff_array(std::size_t at, const JsonValue& old_value, const JsonValue& new_value) {
    auto c = scan(at);
    if (!c) return fail(std::move(c.error()));
    const std::size_t n = old_value.size();
    const std::size_t m = new_value.size();
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && old_value[prefix] == new_value[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix &&
           old_value[n - 1 - suffix] == new_value[m - 1 - suffix]) {
      ++suffix;
    }
    if (n - prefix - suffix == m - prefix - suffix) {
      for (std::size_t i = prefix; i < n - suffix; ++i) {
        if (auto st = diff_value(c->children[i].value_begin, old_value[i], new_value[i]); !st) {
          return st;
        }
      }
      return {};
    }
    // The old elements that stay are a longest common subsequence of the
    // two middles (none past a bounded table size); the others go, and the
    // new ones come before the next element that stays.
    const std::size_t a = n - prefix - suffix;
    const std::size_t b = m - prefix - suffix;
    constexpr std::size_t kMaxTable = std::size_t{1} << 20;
    const bool matched = (a + 1) * (b + 1) <= kMaxTable;
    std::vector<std::size_t> common(matched ? (a + 1) * (b + 1) : 1, 0);
    auto lcs = [&](std::size_t i, std::size_t j) -> std::size_t& {
      return common[i * (b + 1) + j];
    };
    for (std::size_t i = matched ? a : 0; i-- > 0;) {
      for (std::size_t j = b; j-- > 0;) {
        lcs(i, j) = old_value[prefix + i] == new_value[prefix + j]
                        ? lcs(i + 1, j + 1) + 1
                        : std::max(lcs(i + 1, j), lcs(i, j + 1));
      }
    }
    std::vector<bool> erased(n, false);
    std::vector<Insertion> insertions;
    const std::string indent = member_indent(*c);
    auto add = [&](std::size_t before, const JsonValue& v) {
      if (insertions.empty() || insertions.back().first != before) {
        insertions.push_back({before, {}});
      }
      insertions.back().second.push_back(multi_line(*c) ? render(v, indent) : to_compact_text(v));
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a || j < b) {
      if (matched && i < a && j < b && old_value[prefix + i] == new_value[prefix + j]) {
        ++i;
        ++j;
      } else if (j < b && (i == a || !matched || lcs(i, j + 1) >= lcs(i + 1, j))) {
        add(prefix + i, new_value[prefix + j]);
        ++j;
      } else {
        erased[prefix + i] = true;
        ++i;
      }
    }
    return edit_children(*c, erased, insertions);
  }

  // A container whose children start on lines of their own, and an empty
  // one (which becomes so).
  bool multi_line(const TextContainer& c) const {
    if (c.children.empty()) return true;
    return has_line_break(c.open, c.children.front().start);
  }
  // The indentation of a new child: that of the last child starting a
  // line, else one unit more than the container's line.
  std::string member_indent(const TextContainer& c) const {
    for (std::size_t i = c.children.size(); i-- > 0;) {
      if (starts_line(c.children[i].start)) return indent_of(c.children[i].start);
    }
    return indent_of(c.open) + unit_;
  }

  // The comma after child `i`, which is not the last.
  std::size_t comma_after(const TextChild& child) const { return skip_space(child.value_end); }

  // Erases the children marked in `erased` and adds each insertion's child
  // texts before the child it names (the end when that is the count). An
  // insertion before an erased child goes before the next kept one.
  Status edit_children(const TextContainer& c, const std::vector<bool>& erased,
                       const std::vector<Insertion>& insertions) {
    const std::size_t n = c.children.size();
    std::optional<std::size_t> last_kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (!erased[i]) last_kept = i;
    }
    if (!last_kept) {
      std::vector<std::string> all;
      for (const auto& [before, texts] : insertions) {
        all.insert(all.end(), texts.begin(), texts.end());
      }
      return refill(c, all);
    }
    std::vector<Insertion> placed;
    for (const auto& [before, texts] : insertions) {
      std::size_t at = before;
      while (at < n && erased[at]) ++at;
      if (texts.empty()) continue;
      if (!placed.empty() && placed.back().first == at) {
        placed.back().second.insert(placed.back().second.end(), texts.begin(), texts.end());
      } else {
        placed.push_back({at, texts});
      }
    }

    // Erased children before a kept one go with their comma and, when they
    // start their line, the whole line.
    for (std::size_t i = 0; i < *last_kept; ++i) {
      if (erased[i]) erase_with_comma(c.children[i]);
    }
    // A run of erased children at the end goes with the comma before it.
    std::size_t first_trailing = *last_kept + 1;
    const TextChild& kept = c.children[*last_kept];
    if (first_trailing < n) {
      const std::size_t comma = comma_after(kept);
      const TextChild& run = c.children[first_trailing];
      std::size_t from = run.start;
      if (starts_line(run.start)) {
        std::size_t lb = line_begin(run.start);
        if (lb > 0) --lb;  // the line break that ends the line before
        if (lb > 0 && text_[lb - 1] == '\r') --lb;
        if (lb > comma && !inside_comment(lb)) from = lb;
      } else if (skip_text_blanks(comma + 1) == run.start) {
        // On one line the blanks after the comma go with it, as an
        // appended ", " came.
        from = comma;
      }
      if (from != comma) edits_.push_back({comma, comma + 1, ""});
      edits_.push_back({from, c.children[n - 1].value_end, ""});
    }
    const bool lines = multi_line(c);
    const std::string indent = member_indent(c);
    for (const auto& [before, texts] : placed) {
      std::string joined;
      for (const std::string& t : texts) {
        if (!joined.empty()) joined += lines ? ",\n" + indent : ", ";
        joined += t;
      }
      if (before == n) {
        append_after(kept, joined, lines, indent, first_trailing == n);
        continue;
      }
      // Before a kept child (arrays): on a line of their own when it starts one.
      const TextChild& next = c.children[before];
      const std::size_t lb = line_begin(next.start);
      if (lines && starts_line(next.start) && !inside_comment(lb)) {
        edits_.push_back({lb, lb, indent + joined + ",\n"});
      } else {
        edits_.push_back({next.start, next.start, joined + ", "});
      }
    }
    return {};
  }

  // Adds `joined` after the last kept child; a line comment after it stays
  // on its line.
  void append_after(const TextChild& kept, const std::string& joined, bool lines,
                    const std::string& indent, bool kept_is_last) {
    if (!lines) {
      edits_.push_back({kept.value_end, kept.value_end, ", " + joined});
      return;
    }
    const std::size_t at = kept.value_end;
    const std::size_t after = skip_text_blanks(at);
    if (kept_is_last && text_.substr(after, 2) == "//") {
      std::size_t eol = text_.find('\n', after);
      if (eol == std::string_view::npos) eol = text_.size();
      if (eol > 0 && text_[eol - 1] == '\r') --eol;
      edits_.push_back({at, at, ","});
      edits_.push_back({eol, eol, "\n" + indent + joined});
      return;
    }
    edits_.push_back({at, at, ",\n" + indent + joined});
  }

  // Erases a child that has a kept child after it: with its comma, and
  // with its whole line (a comment after the comma included) when it is
  // alone there.
  void erase_with_comma(const TextChild& child) {
    const std::size_t comma = comma_after(child);
    std::size_t eol = skip_blanks(comma + 1);  // comments are blanks here
    if (eol + 1 < blank_.size() && blank_[eol] == '\r' && blank_[eol + 1] == '\n') ++eol;
    const bool line_ends = eol < blank_.size() && blank_[eol] == '\n' && !inside_comment(eol);
    const std::size_t lb = line_begin(child.start);
    if (line_ends && starts_line(child.start) && !inside_comment(lb)) {
      edits_.push_back({lb, eol + 1, ""});
    } else {
      edits_.push_back({child.start, skip_text_blanks(comma + 1), ""});
    }
  }

  // A container left without its old children, then holding `added`.
  Status refill(const TextContainer& c, const std::vector<std::string>& added) {
    const std::string outer = indent_of(c.open);
    const std::string inner = c.children.empty() ? outer + unit_ : member_indent(c);
    std::string fill;
    for (const std::string& a : added) {
      fill += (fill.empty() ? "\n" : ",\n") + inner + a;
    }
    // Comments inside the old children go with them.
    bool loose_comment = false;
    for (const auto& [b, e] : comments_) {
      if (b <= c.open || e > c.close) continue;
      bool in_child = false;
      for (const TextChild& child : c.children) {
        in_child = in_child || (b >= child.start && e <= child.value_end);
      }
      loose_comment = loose_comment || !in_child;
    }
    if (!loose_comment) {
      edits_.push_back({c.open + 1, c.close, fill.empty() ? "" : fill + "\n" + outer});
      return {};
    }
    // Comments inside stay; only the children and their commas go.
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      const TextChild& child = c.children[i];
      const std::size_t end = i + 1 < c.children.size() ? comma_after(child) + 1 : child.value_end;
      edits_.push_back({child.start, end, ""});
    }
    if (!fill.empty()) edits_.push_back({c.open + 1, c.open + 1, fill});
    return {};
  }

  std::string_view text_;
  std::string blank_;
  std::vector<std::pair<std::size_t, std::size_t>> comments_;
  std::string unit_;
  std::vector<TextEdit> edits_;
};

}  // namespace

Result<JsonValue> read_json_document(std::string_view text, JsonSyntax syntax) {
  std::string blanked;
  if (syntax == JsonSyntax::JsonWithComments) {
    blanked = blank_json_comments(text);
    text = blanked;
  }
  Reader r(text);
  JsonValue value;
  if (auto s = r.read_any_into(value); !s) return fail(s.error());
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return value;
}

EditedJsonText edit_json_text(std::string_view text, JsonSyntax syntax, const JsonValue& value) {
  auto old_value = read_json_document(text, syntax);
  if (old_value) {
    TextEditor editor(text, syntax);
    if (editor.diff(*old_value, value)) {
      std::string edited = editor.apply();
      auto back = read_json_document(edited, syntax);
      if (back && *back == value) return {std::move(edited), false};
    }
  }
  return {to_pretty_text(value), true};
}

std::string_view json_kind_phrase(const JsonValue& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  return "null";
}

bool holds_only_empty_containers(const JsonValue& value) {
  if (!value.is_object() && !value.is_array()) return false;
  for (const JsonValue& member : value) {
    if (!holds_only_empty_containers(member)) return false;
  }
  return true;
}

}  // namespace kf::json
