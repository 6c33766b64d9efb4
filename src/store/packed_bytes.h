// The packed layout of the rows the store keeps beside the stored ones
// (summary figures, history facts): unsigned numbers least significant byte
// first, texts as a 4-byte length and their bytes.
// Thread-safety: plain functions and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kf::store_detail {

inline void put_packed_uint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void put_packed_text(std::string& out, std::string_view text) {
  put_packed_uint(out, text.size(), 4);
  out += text;
}

// Reads packed values from the front of `in`; each read is false, and reads
// nothing, when too few bytes are left.
class PackedReader {
 public:
  PackedReader(std::string_view in, std::size_t pos) : in_(in), pos_(pos) {}
  bool uint(int bytes, std::uint64_t& x) {
    if (in_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    x = 0;
    for (int i = 0; i < bytes; ++i) {
      x |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + static_cast<std::size_t>(i)])}
           << (8 * i);
    }
    pos_ += static_cast<std::size_t>(bytes);
    return true;
  }
  // A view into `in`.
  bool text(std::string_view& out) {
    std::uint64_t n = 0;
    const std::size_t start = pos_;
    if (!uint(4, n) || in_.size() - pos_ < n) {
      pos_ = start;
      return false;
    }
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  std::size_t pos_;
};

}  // namespace kf::store_detail
