// Small UTF-8 helpers: decoding one scalar value at a time, validation,
// counting and cutting by scalar values, white space and word splitting.
// Invalid input never fails: each byte that does not start a well-formed
// sequence is taken as one unit of its own, so counts and cuts stay defined.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace kf::text {

// Decoding one scalar value and validation (platform/utf8.h), here with the
// rest of the text helpers.
using platform::ascii_prefix_length;
using platform::is_valid_utf8;
using platform::kReplacementChar;
using platform::next_scalar;

// The number of scalar values in `s`, each invalid byte counting as one.
std::size_t count_scalars(std::string_view utf8);

// The prefix of `s` that holds its first `n` scalar values (invalid bytes
// counting one each); never splits a character. All of `s` when it is shorter.
std::string_view cut_scalars(std::string_view s, std::size_t n);

// `s` with each ill-formed UTF-8 sequence (its longest well-formed prefix, or
// one stray byte) replaced by U+FFFD: the display text of a byte string that
// should be text, such as a path.
std::string utf8_lossy(std::string_view s);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The words of `s`: its maximal runs of characters that are not white space,
// in order; views into `s`. Invalid bytes are word characters.
std::vector<std::string_view> split_words(std::string_view s);

// `s` without its leading and trailing white space.
std::string_view trim_white_space(std::string_view s);

// `s` with its control characters written as escapes, for a text line that
// shows a file name or other outside text: \n, \r and \t, \xNN for the other
// C0 controls and DEL, \u{NN} for the C1 controls U+0080 to U+009F. Everything
// else, invalid bytes included, is kept byte for byte.
std::string escape_controls(std::string_view s);

}  // namespace kf::text
