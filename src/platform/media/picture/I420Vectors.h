#pragma once
// What the AVX2 and AVX-512 conversions share: a pixel's channels weighted
// and summed by `madd`, eight (sixteen) pixels a register. A pixel's bytes 0
// and 2 (`low`) and 1 and 3 (`high`) are taken as 16-bit words, each pair
// multiplied by its weights and summed into 32 bits; the alpha byte's weight
// is zero.

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "platform/media/picture/I420Pixels.h"

namespace i420 {
// Two 16-bit words in 32 bits, for `madd`.
constexpr int32_t wordPair(int32_t first, int32_t second) {
  return static_cast<int32_t>(static_cast<uint16_t>(first) | (static_cast<uint32_t>(second) << 16));
}

// The weight of a pixel's byte `byte` in layout L: that of its channel, or
// zero for alpha.
template <Layout L>
constexpr int32_t weightOfByte(int byte, int32_t r, int32_t g, int32_t b) {
  return L.r == 8 * byte ? r : L.g == 8 * byte ? g : L.b == 8 * byte ? b : 0;
}

// The pair in every 32 bits.
__attribute__((target("avx2"))) inline __m256i pairOf(int32_t first, int32_t second) {
  return _mm256_set1_epi32(wordPair(first, second));
}

struct ChannelWeights {
  __m256i low, high;
};

template <Layout L>
__attribute__((target("avx2"))) inline ChannelWeights channelWeights(int32_t r, int32_t g, int32_t b) {
  auto at = [&](int byte) { return weightOfByte<L>(byte, r, g, b); };
  return {pairOf(at(0), at(2)), pairOf(at(1), at(3))};
}

// Eight pixels apart into their bytes 0 and 2 and their bytes 1 and 3.
struct SplitPixels {
  __m256i low, high;
};
__attribute__((target("avx2"))) inline SplitPixels splitPixels(const uint8_t* pixels) {
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
  return {_mm256_and_si256(p, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(p, 8)};
}

// Eight pixels' weighted sums.
__attribute__((target("avx2"))) inline __m256i weighted(const SplitPixels& p, const ChannelWeights& w) {
  return _mm256_add_epi32(_mm256_madd_epi16(p.low, w.low), _mm256_madd_epi16(p.high, w.high));
}

// Sixteen luma samples, from two registers of eight 32-bit ones in order,
// as bytes.
__attribute__((target("avx2"))) inline void storeSixteen(__m256i first, __m256i second, uint8_t* out) {
  // Packing works within each 128-bit lane; the permute puts the samples
  // back in order.
  const __m256i words = _mm256_packs_epi32(first, second);
  const __m256i bytes =
      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// The same in AVX-512, sixteen pixels a register.
SCR_AVX512_WARNINGS_OFF

struct WidestWeights {
  __m512i low, high;
};

template <Layout L>
SCR_AVX512 inline WidestWeights widestWeights(int32_t r, int32_t g, int32_t b) {
  auto at = [&](int byte) { return weightOfByte<L>(byte, r, g, b); };
  return {_mm512_set1_epi32(wordPair(at(0), at(2))), _mm512_set1_epi32(wordPair(at(1), at(3)))};
}

struct WidestPixels {
  __m512i low, high;
};
SCR_AVX512 inline WidestPixels splitWidest(const uint8_t* pixels) {
  const __m512i p = _mm512_loadu_si512(pixels);
  return {_mm512_and_si512(p, _mm512_set1_epi32(0x00FF00FF)), _mm512_srli_epi16(p, 8)};
}

SCR_AVX512 inline __m512i weighted(const WidestPixels& p, const WidestWeights& w) {
  return _mm512_add_epi32(_mm512_madd_epi16(p.low, w.low), _mm512_madd_epi16(p.high, w.high));
}

// Sixteen 32-bit sums, offset and shifted, as bytes; in range, as the
// conversions' are, so that taking their low bytes is the packs' saturation.
SCR_AVX512 inline __m128i shiftedBytes(__m512i sums, int32_t offset, int shift) {
  return _mm512_cvtepi32_epi8(_mm512_srai_epi32(_mm512_add_epi32(sums, _mm512_set1_epi32(offset)), shift));
}
SCR_AVX512_WARNINGS_ON
}  // namespace i420
#endif
