// Texts packed back to back in one buffer, for long per-step lists of short
// texts: one block of bytes and one of end offsets instead of a string (and
// often a heap block) per text. Append-only; a text is read as a view, valid
// until the next append.
// Thread-safety: plain value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kf::text {

class PackedTexts {
 public:
  void reserve(std::size_t texts) { ends_.reserve(texts); }
  // Room for `texts` texts of `bytes` bytes in all.
  void reserve(std::size_t texts, std::size_t bytes) {
    ends_.reserve(texts);
    bytes_.reserve(bytes);
  }

  // Appends the text that `write(std::string& out)` appends to `out`.
  template <class Write>
  void add_written(Write&& write) {
    const std::size_t start = bytes_.size();
    try {
      write(bytes_);
      ends_.push_back(bytes_.size());
    } catch (...) {
      bytes_.resize(start);  // what a failed write left is no part of any text
      throw;
    }
  }
  void add(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }

  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(bytes_).substr(begin, ends_[k] - begin);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

}  // namespace kf::text
