#include "semantic/sketch_bound.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KF_SKETCH_AVX2 1
#else
#define KF_SKETCH_AVX2 0
#endif

namespace kf {

namespace {

#if KF_SKETCH_AVX2
// Sixteen bytes as 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i widen(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen buckets per step as 16-bit lanes: each product is below 2^16 and
// the smaller one is taken unsigned, then widened to 32 bits to be summed.
__attribute__((target("avx2"))) std::uint32_t sketch_bound_avx2(const std::uint8_t* sa,
                                                                const std::uint8_t* sb) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero;  // eight 32-bit sums
  for (std::size_t k = 0; k < kSketchBoundBuckets; k += 16) {
    const __m256i a = widen(sa + k), ma = widen(sa + kSketchBoundBuckets + k);
    const __m256i b = widen(sb + k), mb = widen(sb + kSketchBoundBuckets + k);
    const __m256i low = _mm256_min_epu16(_mm256_mullo_epi16(a, mb), _mm256_mullo_epi16(b, ma));
    sum = _mm256_add_epi32(sum, _mm256_unpacklo_epi16(low, zero));
    sum = _mm256_add_epi32(sum, _mm256_unpackhi_epi16(low, zero));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

bool has_avx2() {
  __builtin_cpu_init();  // may run before the constructor that sets the features up
  return __builtin_cpu_supports("avx2");
}
#endif

using BoundForm = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*);

}  // namespace

std::uint32_t sketch_bound_portable(const std::uint8_t* sa, const std::uint8_t* sb) {
  const std::uint8_t* most_a = sa + kSketchBoundBuckets;
  const std::uint8_t* most_b = sb + kSketchBoundBuckets;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;  // four 32-bit sums
  const auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  // The smaller of two 16-bit products x and y: x - max(x - y, 0).
  const auto add_min = [&](__m128i a, __m128i ma, __m128i b, __m128i mb) {
    const __m128i ab = _mm_mullo_epi16(a, mb);
    const __m128i ba = _mm_mullo_epi16(b, ma);
    const __m128i low = _mm_sub_epi16(ab, _mm_subs_epu16(ab, ba));
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(low, zero));
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi16(low, zero));
  };
  for (std::size_t k = 0; k < kSketchBoundBuckets; k += 16) {
    const __m128i a = load(sa + k), ma = load(most_a + k);
    const __m128i b = load(sb + k), mb = load(most_b + k);
    add_min(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(ma, zero), _mm_unpacklo_epi8(b, zero),
            _mm_unpacklo_epi8(mb, zero));
    add_min(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(ma, zero), _mm_unpackhi_epi8(b, zero),
            _mm_unpackhi_epi8(mb, zero));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
#else
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < kSketchBoundBuckets; ++k) {
    sum +=
        std::min<std::uint32_t>(std::uint32_t{sa[k]} * most_b[k], std::uint32_t{sb[k]} * most_a[k]);
  }
  return sum;
#endif
}

namespace {

BoundForm widest_form() {
#if KF_SKETCH_AVX2
  if (has_avx2()) return sketch_bound_avx2;
#endif
  return sketch_bound_portable;
}

// Chosen once, so a call costs one indirect jump and no test.
const BoundForm kFastestForm = widest_form();

}  // namespace

std::uint32_t sketch_bound_wide(const std::uint8_t* sa, const std::uint8_t* sb) {
  return widest_form()(sa, sb);
}

std::uint32_t sketch_bound(const std::uint8_t* sa, const std::uint8_t* sb) {
  return kFastestForm(sa, sb);
}

}  // namespace kf
