/*
 * Supplies the identifiers for capturing a run: random ones, ones derived from a source text, and
 * W3C trace contexts, which it both parses and creates. The random ones draw their bytes through
 * fill_random_or_abort and are written out by append_hex_bytes. It also reads environment
 * variables, treating unusable values as unset.
 */
#include "hosts/capture/run_context.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "hosts/capture/hook_input.h"
#include "platform/env.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace kf::hosts {
namespace {

// Ends the process instead of returning an error, so callers never build an identifier from bytes
// that were not filled.
void fill_random_or_abort(std::span<std::uint8_t> bytes) {
  if (!platform::fill_random(bytes)) std::abort();
}

}  // namespace

// A blank value or one that is not UTF-8 reads as unset. A usable value is returned untrimmed,
// with any surrounding white space.
std::optional<std::string> read_env_var(std::string_view name) {
  auto value = platform::get_env(std::string(name));
  if (!value || !text::is_valid_utf8(*value) || text::trim_white_space(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

// The shape is prefix, milliseconds since the epoch, then 16 hex digits, as in
// "event-1700000000000-" followed by the digits. The 8 random bytes keep apart ids made in the
// same millisecond.
std::string generate_id(std::string_view prefix, platform::Clock& clock) {
  std::array<std::uint8_t, 8> bytes{};
  fill_random_or_abort(bytes);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch())
          .count();
  std::string out(prefix);
  out += '-';
  out += std::to_string(millis);
  out += '-';
  append_hex_bytes(out, bytes);
  return out;
}

std::string random_hex_id(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  // Must come before the loop: all_of is true for an empty range, so zero bytes would be redrawn
  // forever.
  if (byte_count == 0) return {};
  // Draws again on all zeros, which W3C trace contexts do not allow as a trace or span id.
  do {
    fill_random_or_abort(bytes);
  } while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  std::string out;
  append_hex_bytes(out, bytes);
  return out;
}

// The same prefix and source give the same id each time; 24 hex digits keep 96 bits of the digest.
std::string derive_stable_id(std::string_view prefix, std::string_view source) {
  std::string out(prefix);
  out += '-';
  out += std::string_view(sha256_hex(source)).substr(0, 24);
  return out;
}

Result<std::pair<std::string, std::string>> parse_traceparent(std::string_view text) {
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash - start);
    // A fifth piece sets the count to 5 and so fails the test below. A trailing dash does this
    // too, since it leaves an empty fifth piece.
    if (count == pieces.size()) {
      count = pieces.size() + 1;
      break;
    }
    pieces[count++] = piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The flags' length is tested before their two characters are indexed. The flags are only
  // validated; the result holds the trace id and the parent span id.
  const bool valid = count == 4 && pieces[0] == "00" && is_hex_identifier(pieces[1], 32) &&
                     is_hex_identifier(pieces[2], 16) && pieces[3].size() == 2 &&
                     platform::hex_digit_value(static_cast<unsigned char>(pieces[3][0])) >= 0 &&
                     platform::hex_digit_value(static_cast<unsigned char>(pieces[3][1])) >= 0;
  if (!valid) return fail("TRACEPARENT must be a valid W3C version 00 trace context");
  return std::pair{std::string(pieces[1]), std::string(pieces[2])};
}

void append_hex_bytes(std::string& text, std::span<const std::uint8_t> bytes) {
  platform::hex_encode_into(bytes, text);
}

// 16 and 8 bytes give the 32 and 16 hex digits parse_traceparent asks for; the flags "01" mark the
// trace as sampled.
std::string new_traceparent() { return "00-" + random_hex_id(16) + "-" + random_hex_id(8) + "-01"; }

}  // namespace kf::hosts
