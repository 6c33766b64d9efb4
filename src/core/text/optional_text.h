// An optional text that takes one pointer when absent: the text, when there is
// one, lives in its own heap block. For record fields that most records leave
// empty, where std::optional<std::string> would spend 40 bytes on every
// record. It offers the part of std::optional<std::string>'s interface that
// the code uses, with value semantics (copies copy the text; a moved-from one
// is absent), and compares like it: absent equals absent and nullopt, a text
// equals an equal text.
// Thread-safety: a plain value.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kf {

class OptionalText {
 public:
  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  OptionalText(const char* text) : text_(std::make_unique<std::string>(text)) {}
  OptionalText(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
  // Explicit, so that `cond ? optional_text : std::optional<std::string>`
  // does not compile into a temporary copy.
  explicit OptionalText(const std::optional<std::string>& text) {
    if (text) text_ = std::make_unique<std::string>(*text);
  }
  explicit OptionalText(std::optional<std::string>&& text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }

  OptionalText(const OptionalText& other)
      : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) assign_from(other.text_.get());
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  OptionalText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }
  OptionalText& operator=(std::string text) {
    emplace(std::move(text));
    return *this;
  }
  OptionalText& operator=(const char* text) {
    emplace(text);
    return *this;
  }
  OptionalText& operator=(std::string_view text) {
    emplace(text);
    return *this;
  }
  OptionalText& operator=(const std::optional<std::string>& text) {
    assign_from(text ? &*text : nullptr);
    return *this;
  }
  OptionalText& operator=(std::optional<std::string>&& text) {
    if (text) {
      emplace(std::move(*text));
    } else {
      text_.reset();
    }
    return *this;
  }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // Like std::optional: unchecked access; value() throws
  // std::bad_optional_access when absent.
  std::string& operator*() noexcept { return *text_; }
  const std::string& operator*() const noexcept { return *text_; }
  std::string* operator->() noexcept { return text_.get(); }
  const std::string* operator->() const noexcept { return text_.get(); }
  std::string& value() {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  template <class U>
  std::string value_or(U&& fallback) const {
    return text_ ? *text_ : std::string(std::forward<U>(fallback));
  }

  // Replaces the text (reusing its block when there is one).
  template <class... Args>
  std::string& emplace(Args&&... args) {
    if (text_) {
      *text_ = std::string(std::forward<Args>(args)...);
    } else {
      text_ = std::make_unique<std::string>(std::forward<Args>(args)...);
    }
    return *text_;
  }
  void reset() noexcept { text_.reset(); }

  // The same text as a std::optional<std::string> (a copy).
  std::optional<std::string> to_optional() const {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    if (!a.text_ || !b.text_) return !a.text_ && !b.text_;
    return *a.text_ == *b.text_;
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.text_; }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    if (!a.text_ || !b) return !a.text_ && !b;
    return *a.text_ == *b;
  }
  // Against a text: equal when present and equal, as std::optional compares.
  friend bool operator==(const OptionalText& a, const std::string& b) {
    return a.text_ && *a.text_ == b;
  }
  friend bool operator==(const OptionalText& a, std::string_view b) {
    return a.text_ && *a.text_ == b;
  }
  friend bool operator==(const OptionalText& a, const char* b) { return a.text_ && *a.text_ == b; }

  // Printer hook of test frameworks (found by argument-dependent lookup):
  // the quoted text or nullopt.
  friend void PrintTo(const OptionalText& v, std::ostream* os);

 private:
  void assign_from(const std::string* text) {
    if (!text) {
      text_.reset();
    } else if (text_) {
      *text_ = *text;
    } else {
      text_ = std::make_unique<std::string>(*text);
    }
  }

  std::unique_ptr<std::string> text_;
};

}  // namespace kf
