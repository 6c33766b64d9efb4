// A JSON value held as its compact text, as write_value writes it (keys in
// ascending byte order, the writer's number layout), in one heap block behind
// one pointer; null takes no block. For values that are kept long and mostly
// written out again or matched as text (a step's tool parameters), where a
// value tree would spend hundreds of bytes on map nodes and strings.
// value() parses the text back; the parsed value writes the same bytes.
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "core/json/json_value.h"

namespace kf {

class JsonText {
 public:
  // The null value.
  JsonText() noexcept = default;
  // Writes the value's compact text. Implicit, so a value tree can be
  // assigned where a text is kept.
  JsonText(const JsonValue& value);

  // Copies `compact` as the text; it must be the compact text of a value as
  // write_value writes it (what Reader::read_any_compact appends).
  static JsonText from_compact_text(std::string_view compact);

  JsonText(const JsonText& other) : block_(other.block_ ? make_block(other.compact()) : nullptr) {}
  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(const JsonText& other) {
    if (this != &other) block_ = other.block_ ? make_block(other.compact()) : nullptr;
    return *this;
  }
  JsonText& operator=(JsonText&&) noexcept = default;

  std::string_view compact() const noexcept {
    if (!block_) return "null";
    std::size_t size;
    std::memcpy(&size, block_.get(), sizeof size);
    return {block_.get() + sizeof size, size};
  }
  // The value parsed back with our reader (objects sorted, numbers unsigned,
  // signed or float as their text reads).
  JsonValue value() const;

  bool is_null() const noexcept { return !block_; }
  bool is_object() const noexcept { return block_ && compact().front() == '{'; }
  bool is_array() const noexcept { return block_ && compact().front() == '['; }
  bool is_string() const noexcept { return block_ && compact().front() == '"'; }

  // Texts compare by their bytes, which for compact texts is value equality
  // up to the kind of number; against a value tree, the parsed value is
  // compared.
  friend bool operator==(const JsonText& a, const JsonText& b) noexcept {
    return a.compact() == b.compact();
  }
  friend bool operator==(const JsonText& a, const JsonValue& b) { return a.value() == b; }

  // Printer hook of test frameworks: the compact text.
  friend void PrintTo(const JsonText& v, std::ostream* os);

 private:
  static std::unique_ptr<char[]> make_block(std::string_view text);

  // The text's size (std::size_t, unaligned) followed by its bytes.
  std::unique_ptr<char[]> block_;
};

}  // namespace kf
