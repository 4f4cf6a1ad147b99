#include "platform/media/picture/I420Conversion.h"

#include <vector>

#include "platform/media/picture/I420Pixels.h"
#include "platform/media/picture/I420Vectors.h"
#include "platform/media/picture/LanczosChroma.h"

namespace {
using namespace i420;

// Chroma is taken from the sum of four pixels, hence the quarter.
constexpr int32_t kUR = fixed(-kR / 1.8556 * kChroma / 4), kUG = fixed(-kG / 1.8556 * kChroma / 4),
                  kUB = fixed(0.5 * kChroma / 4);
constexpr int32_t kVR = fixed(0.5 * kChroma / 4), kVG = fixed(-kG / 1.5748 * kChroma / 4),
                  kVB = fixed(-kB / 1.5748 * kChroma / 4);
constexpr int32_t kCOffset = (128 << kShift) + (1 << (kShift - 1));

// Two rows (the same one twice for an odd last row). Written so that the
// compiler turns each loop into vector code.
template <Layout L>
SCR_FOR_EACH_VECTOR_WIDTH void convertRows(const uint8_t* __restrict top, const uint8_t* __restrict bottom, int width,
                                           uint8_t* __restrict yTop, uint8_t* __restrict yBottom, uint8_t* __restrict u,
                                           uint8_t* __restrict v) {
  auto luma = [](uint32_t p) { return lumaOf((p >> L.r) & 255, (p >> L.g) & 255, (p >> L.b) & 255); };
  for (int x = 0; x < width; ++x) {
    yTop[x] = luma(pixelAt(top, x));
    yBottom[x] = luma(pixelAt(bottom, x));
  }
  auto chroma = [&](int x, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    int32_t r = ((a >> L.r) & 255) + ((b >> L.r) & 255) + ((c >> L.r) & 255) + ((d >> L.r) & 255);
    int32_t g = ((a >> L.g) & 255) + ((b >> L.g) & 255) + ((c >> L.g) & 255) + ((d >> L.g) & 255);
    int32_t bl = ((a >> L.b) & 255) + ((b >> L.b) & 255) + ((c >> L.b) & 255) + ((d >> L.b) & 255);
    u[x] = static_cast<uint8_t>((kCOffset + kUR * r + kUG * g + kUB * bl) >> kShift);
    v[x] = static_cast<uint8_t>((kCOffset + kVR * r + kVG * g + kVB * bl) >> kShift);
  };
  const int pairs = width / 2;
  for (int x = 0; x < pairs; ++x) {
    chroma(x, pixelAt(top, 2 * x), pixelAt(top, 2 * x + 1), pixelAt(bottom, 2 * x), pixelAt(bottom, 2 * x + 1));
  }
  if (width % 2) {
    uint32_t a = pixelAt(top, width - 1), c = pixelAt(bottom, width - 1);
    chroma(pairs, a, a, c, c);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i lumaOf(const SplitPixels& p, const ChannelWeights& luma) {
  return _mm256_srai_epi32(_mm256_add_epi32(weighted(p, luma), _mm256_set1_epi32(kYOffset)), kShift);
}

// Chroma samples 0-7 from the weighted sums of columns 0-7 and 8-15: columns
// 0-3 and 8-11 beside 4-7 and 12-15, so that summing neighbours within each
// lane gives the samples in order.
__attribute__((target("avx2"))) inline __m256i chromaOfColumns(__m256i first, __m256i second) {
  const __m256i sums =
      _mm256_hadd_epi32(_mm256_permute2x128_si256(first, second, 0x20), _mm256_permute2x128_si256(first, second, 0x31));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(kCOffset)), kShift);
}

// The same two rows in AVX2, to the same values, sixteen pixels at a time:
// the 2x2 sums of each channel are the two rows' words added and then their
// products summed in pairs of columns. The rest of a row (under sixteen
// pixels) goes to the portable code.
//
// The two rows below are asked for while these are converted: a grab comes
// from memory that the display server has just written, and the processor's
// own prefetching stops at every 4 KiB page. A prefetch never faults, so the
// last rows' may point past the picture.
template <Layout L>
__attribute__((target("avx2"))) void convertRowsWide(const uint8_t* top, const uint8_t* bottom, int width,
                                                     uint8_t* yTop, uint8_t* yBottom, uint8_t* u, uint8_t* v) {
  const ChannelWeights luma = channelWeights<L>(kYR, kYG, kYB), blue = channelWeights<L>(kUR, kUG, kUB),
                       red = channelWeights<L>(kVR, kVG, kVB);
  const ptrdiff_t ahead = 2 * (bottom - top);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i yTops[2], yBottoms[2], us[2], vs[2];
    _mm_prefetch(reinterpret_cast<const char*>(top + ahead + 4 * x), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(bottom + ahead + 4 * x), _MM_HINT_T0);
    for (int half = 0; half < 2; ++half) {
      const SplitPixels t = splitPixels(top + 4 * (x + 8 * half)), b = splitPixels(bottom + 4 * (x + 8 * half));
      yTops[half] = lumaOf(t, luma);
      yBottoms[half] = lumaOf(b, luma);
      const SplitPixels columns{_mm256_add_epi16(t.low, b.low), _mm256_add_epi16(t.high, b.high)};
      us[half] = weighted(columns, blue);
      vs[half] = weighted(columns, red);
    }
    storeSixteen(yTops[0], yTops[1], yTop + x);
    storeSixteen(yBottoms[0], yBottoms[1], yBottom + x);
    // Words: U 0-3, V 0-3 | U 4-7, V 4-7; bytes gathered into U 0-7, V 0-7.
    const __m256i words = _mm256_packs_epi32(chromaOfColumns(us[0], us[1]), chromaOfColumns(vs[0], vs[1]));
    const __m128i bytes = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(bytes, 8));
  }
  if (x < width) convertRows<L>(top + 4 * x, bottom + 4 * x, width - x, yTop + x, yBottom + x, u + x / 2, v + x / 2);
}

SCR_AVX512_WARNINGS_OFF

// The same in AVX-512, 32 pixels at a time, to the same values. Each pixel's
// words get its right neighbour's added (a shift of 64-bit lanes), so that
// the even 32-bit sums of `madd` are the 2x2 sums' and the odd ones are
// dropped, where AVX2 adds neighbours across lanes. The rest of a row goes
// to the AVX2 code.
template <Layout L>
SCR_AVX512 void convertRowsWidest(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop, uint8_t* yBottom,
                                  uint8_t* u, uint8_t* v) {
  const WidestWeights luma = widestWeights<L>(kYR, kYG, kYB), blue = widestWeights<L>(kUR, kUG, kUB),
                      red = widestWeights<L>(kVR, kVG, kVB);
  auto store = [](__m128i bytes, uint8_t* out) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); };
  const ptrdiff_t ahead = 2 * (bottom - top);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i us[2], vs[2];
    for (int half = 0; half < 2; ++half) {
      const int at = 4 * (x + 16 * half);
      _mm_prefetch(reinterpret_cast<const char*>(top + ahead + at), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(bottom + ahead + at), _MM_HINT_T0);
      const WidestPixels t = splitWidest(top + at), b = splitWidest(bottom + at);
      store(shiftedBytes(weighted(t, luma), kYOffset, kShift), yTop + x + 16 * half);
      store(shiftedBytes(weighted(b, luma), kYOffset, kShift), yBottom + x + 16 * half);
      WidestPixels columns{_mm512_add_epi16(t.low, b.low), _mm512_add_epi16(t.high, b.high)};
      columns.low = _mm512_add_epi16(columns.low, _mm512_srli_epi64(columns.low, 32));
      columns.high = _mm512_add_epi16(columns.high, _mm512_srli_epi64(columns.high, 32));
      us[half] = _mm512_cvtepi64_epi32(weighted(columns, blue));
      vs[half] = _mm512_cvtepi64_epi32(weighted(columns, red));
    }
    store(shiftedBytes(_mm512_inserti64x4(_mm512_castsi256_si512(us[0]), us[1], 1), kCOffset, kShift), u + x / 2);
    store(shiftedBytes(_mm512_inserti64x4(_mm512_castsi256_si512(vs[0]), vs[1], 1), kCOffset, kShift), v + x / 2);
  }
  if (x < width) {
    convertRowsWide<L>(top + 4 * x, bottom + 4 * x, width - x, yTop + x, yBottom + x, u + x / 2, v + x / 2);
  }
}
SCR_AVX512_WARNINGS_ON
#endif

template <Layout L>
void convertPicture(const CVPixelBuffer& rgb, const I420Planes& out, bool wideVectors) {
  auto convert = convertRows<L>;
#if defined(__x86_64__)
  if (wideVectors && __builtin_cpu_supports("avx2")) convert = convertRowsWide<L>;
  if (wideVectors && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    convert = convertRowsWidest<L>;
  }
#endif
  auto row = [](auto* plane, int stride, int y) { return plane + static_cast<ptrdiff_t>(y) * stride; };
  std::vector<uint8_t> unused;  // an odd last row pairs with itself; its second luma row goes here
  for (int y = 0; y < rgb.height; y += 2) {
    const bool pair = y + 1 < rgb.height;
    if (!pair) unused.resize(rgb.width);
    const uint8_t* top = row(rgb.planes[0], rgb.strides[0], y);
    convert(top, pair ? top + rgb.strides[0] : top, rgb.width, row(out.data[0], out.strides[0], y),
            pair ? row(out.data[0], out.strides[0], y + 1) : unused.data(), row(out.data[1], out.strides[1], y / 2),
            row(out.data[2], out.strides[2], y / 2));
  }
}
}  // namespace

bool convertsToI420(PixelFormat format) { return format != PixelFormat::NV12; }

void convertToI420(const CVPixelBuffer& rgb, const I420Planes& out, ChromaFilter filter, bool wideVectors) {
  if (filter == ChromaFilter::Lanczos) return convertWithLanczosChroma(rgb, out, wideVectors);
  withLayoutOf(rgb.format, [&]<Layout L>() { convertPicture<L>(rgb, out, wideVectors); });
}
