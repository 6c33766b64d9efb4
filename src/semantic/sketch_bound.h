#pragma once

// The bound of the bag-of-words backend's sketch test: for two texts'
// sketches of 32 buckets (each one byte of word occurrences per bucket, then
// one byte of the most occurrences of one word per bucket), the sum over the
// buckets of min(occurrences_a * most_b, occurrences_b * most_a). Within a
// bucket, the sum over shared words of count_a * count_b is at most that
// minimum, so the whole is an upper bound of the two texts' count product.

#include <cstddef>
#include <cstdint>

namespace kf {

inline constexpr std::size_t kSketchBoundBuckets = 32;

// The bound by whichever form the processor runs fastest.
std::uint32_t sketch_bound(const std::uint8_t* sketch_a, const std::uint8_t* sketch_b);

// The bound in SSE2 (every x86-64 processor) or plain code elsewhere.
std::uint32_t sketch_bound_portable(const std::uint8_t* sketch_a, const std::uint8_t* sketch_b);

// The bound in AVX2, when the processor has it; otherwise the portable form.
std::uint32_t sketch_bound_wide(const std::uint8_t* sketch_a, const std::uint8_t* sketch_b);

}  // namespace kf
