#include "platform/media/picture/LanczosChroma.h"

#include <algorithm>
#include <vector>

#include "platform/media/picture/I420Pixels.h"
#include "platform/media/picture/I420Vectors.h"

namespace {
using namespace i420;

// Colour from the 12x12 pixels around each 2x2: weighted by the Lanczos
// filter (three lobes) that halves the size, across and then down, edges
// repeated. Where colour changes it comes within rounding of an exact
// Lanczos subsampling, where the 2x2 mean blurs a coloured edge over two
// samples; for a picture that is not scaled afterwards.
//
// The weights by distance from the sample's centre, 0.5 to 5.5 pixels, in
// 256ths: sinc(d / 2) sinc(d / 6), normalised.
constexpr int kReach = 6;
constexpr int32_t kWeight[kReach] = {114, 35, -17, -9, 4, 1};
static_assert(2 * (kWeight[0] + kWeight[1] + kWeight[2] + kWeight[3] + kWeight[4] + kWeight[5]) == 256);
constexpr int kWeightShift = 8;
// Colour has 6 fraction bits at full size and after the filter across, and
// 6 + 8 after the filter down.
constexpr int kFullShift = 6;
constexpr int32_t kCbR = fixed(-kR / 1.8556 * kChroma), kCbG = fixed(-kG / 1.8556 * kChroma),
                  kCbB = fixed(0.5 * kChroma);
constexpr int32_t kCrR = fixed(0.5 * kChroma), kCrG = fixed(-kG / 1.5748 * kChroma),
                  kCrB = fixed(-kB / 1.5748 * kChroma);
// The colour of one pixel at full size.
constexpr int32_t kFullRound = 1 << (kShift - kFullShift - 1);
constexpr int32_t fullBlue(int32_t r, int32_t g, int32_t b) {
  return (kCbR * r + kCbG * g + kCbB * b + kFullRound) >> (kShift - kFullShift);
}
constexpr int32_t fullRed(int32_t r, int32_t g, int32_t b) {
  return (kCrR * r + kCrG * g + kCrB * b + kFullRound) >> (kShift - kFullShift);
}
constexpr int kFilteredShift = kFullShift + kWeightShift;
constexpr int32_t kFilteredOffset = (128 << kFilteredShift) + (1 << (kFilteredShift - 1));

// The colour of a row's pixels at full size, even pixels apart from odd
// ones, with the edge samples repeated `kPad` times on each side, so that
// the filter needs no test at the edges.
struct FullColour {
  static constexpr int kPad = kReach / 2;
  explicit FullColour(int half) : length(half + 2 * kPad), samples(4 * static_cast<size_t>(length)) {}
  int32_t* at(int plane) { return samples.data() + static_cast<size_t>(plane) * length + kPad; }
  int length;
  std::vector<int32_t> samples;
};

// Sample x of a filter across: pixels 2x - 5 to 2x + 6, taken from the even
// and the odd ones.
inline int32_t filterAcross(const int32_t* even, const int32_t* odd, int x) {
  int32_t sum = (1 << (kWeightShift - 1));
  for (int d = 0; d < kReach; ++d) {
    // Pixels 2x - d and 2x + 1 + d are d + 0.5 from the centre.
    const int32_t left = d % 2 ? odd[x - (d + 1) / 2] : even[x - d / 2];
    const int32_t right = d % 2 ? even[x + (d + 1) / 2] : odd[x + d / 2];
    sum += kWeight[d] * (left + right);
  }
  return sum >> kWeightShift;
}

// One row: its luma, and its colour filtered across to half width into
// `cb` and `cr`. Portable code that the compiler vectorises.
template <Layout L>
SCR_FOR_EACH_VECTOR_WIDTH void filterRow(const uint8_t* __restrict row, int width, uint8_t* __restrict y,
                                         int32_t* __restrict cbEven, int32_t* __restrict cbOdd,
                                         int32_t* __restrict crEven, int32_t* __restrict crOdd, int32_t* __restrict cb,
                                         int32_t* __restrict cr) {
  const int pairs = width / 2, half = (width + 1) / 2;
  for (int x = 0; x < pairs; ++x) {
    uint32_t p = pixelAt(row, 2 * x), q = pixelAt(row, 2 * x + 1);
    int32_t r0 = (p >> L.r) & 255, g0 = (p >> L.g) & 255, b0 = (p >> L.b) & 255;
    int32_t r1 = (q >> L.r) & 255, g1 = (q >> L.g) & 255, b1 = (q >> L.b) & 255;
    y[2 * x] = lumaOf(r0, g0, b0);
    y[2 * x + 1] = lumaOf(r1, g1, b1);
    cbEven[x] = fullBlue(r0, g0, b0);
    cbOdd[x] = fullBlue(r1, g1, b1);
    crEven[x] = fullRed(r0, g0, b0);
    crOdd[x] = fullRed(r1, g1, b1);
  }
  if (width % 2) {  // the last pixel, repeated as its odd neighbour
    uint32_t p = pixelAt(row, width - 1);
    int32_t r = (p >> L.r) & 255, g = (p >> L.g) & 255, b = (p >> L.b) & 255;
    y[width - 1] = lumaOf(r, g, b);
    cbEven[pairs] = cbOdd[pairs] = fullBlue(r, g, b);
    crEven[pairs] = crOdd[pairs] = fullRed(r, g, b);
  }
  for (int i = 1; i <= FullColour::kPad; ++i) {
    cbEven[-i] = cbOdd[-i] = cbEven[0];
    crEven[-i] = crOdd[-i] = crEven[0];
    cbEven[half - 1 + i] = cbOdd[half - 1 + i] = cbOdd[half - 1];
    crEven[half - 1 + i] = crOdd[half - 1 + i] = crOdd[half - 1];
  }
  for (int x = 0; x < half; ++x) {
    cb[x] = filterAcross(cbEven, cbOdd, x);
    cr[x] = filterAcross(crEven, crOdd, x);
  }
}

template <Layout L>
class NarrowRowFilter {
 public:
  explicit NarrowRowFilter(int width) : _width(width), _full((width + 1) / 2) {}
  void operator()(const uint8_t* row, uint8_t* y, int32_t* cb, int32_t* cr) {
    filterRow<L>(row, _width, y, _full.at(0), _full.at(1), _full.at(2), _full.at(3), cb, cr);
  }

 private:
  int _width;
  FullColour _full;
};

#if defined(__x86_64__)
// The same row in AVX2, to the same values: the colour at full size in 16
// bits (it needs 15 with its 6 fraction bits), each channel's products
// summed in pairs by `madd`, and the filter across reading the pixels in
// pairs too, so that even and odd ones need not be kept apart. The row two
// below is asked for while this one is read (see convertRowsWide).
//
// Where the processor has AVX-512 (and `widest` allows), the same again,
// 16 pixels and 16 samples across at a time, the rest in AVX2.
template <Layout L>
class WideRowFilter {
 public:
  WideRowFilter(int width, ptrdiff_t stride, bool widest)
      : _width(width),
        _half((width + 1) / 2),
        _ahead(2 * stride),
        _widest(widest),
        _cb(paddedLength()),
        _cr(paddedLength()) {}

  __attribute__((target("avx2"))) void operator()(const uint8_t* row, uint8_t* y, int32_t* cb, int32_t* cr) {
    int16_t* const fullCb = _cb.data() + kLeftPad;
    int16_t* const fullCr = _cr.data() + kLeftPad;
    int x = _widest ? widestPixels(row, _ahead, _width, y, fullCb, fullCr) : 0;
    for (; x + 16 <= _width; x += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(row + _ahead + 4 * x), _MM_HINT_T0);
      sixteenPixels(row + 4 * x, y + x, fullCb + x, fullCr + x);
    }
    for (; x < _width; ++x) {
      const uint32_t p = pixelAt(row, x);
      const int32_t r = (p >> L.r) & 255, g = (p >> L.g) & 255, b = (p >> L.b) & 255;
      y[x] = lumaOf(r, g, b);
      fullCb[x] = static_cast<int16_t>(fullBlue(r, g, b));
      fullCr[x] = static_cast<int16_t>(fullRed(r, g, b));
    }
    // Edges repeated, as far as the last block of eight reads.
    std::fill(_cb.begin(), _cb.begin() + kLeftPad, fullCb[0]);
    std::fill(_cr.begin(), _cr.begin() + kLeftPad, fullCr[0]);
    std::fill(fullCb + _width, _cb.data() + _cb.size(), fullCb[_width - 1]);
    std::fill(fullCr + _width, _cr.data() + _cr.size(), fullCr[_width - 1]);
    int half = 0;
    if (_widest) {
      widestAcross(fullCb, _half, cb);
      half = widestAcross(fullCr, _half, cr);
    }
    for (; half < _half; half += 8) {
      eightAcross(fullCb + 2 * half, cb + half);
      eightAcross(fullCr + 2 * half, cr + half);
    }
  }

 private:
  static constexpr int kLeftPad = kReach - 1;
  // Rows across are written in blocks of eight; the last block reads
  // samples up to 2x + 20 from its first, x.
  int paddedLength() const { return kLeftPad + 2 * ((_half + 7) / 8 * 8) + 8; }

  // Inlined, so that its constants are loaded once for the row.
  __attribute__((target("avx2"), always_inline)) static inline void sixteenPixels(const uint8_t* pixels, uint8_t* y,
                                                                                  int16_t* cb, int16_t* cr) {
    const ChannelWeights luma = channelWeights<L>(kYR, kYG, kYB), blue = channelWeights<L>(kCbR, kCbG, kCbB),
                         red = channelWeights<L>(kCrR, kCrG, kCrB);
    __m256i ys[2], cbs[2], crs[2];
    for (int half = 0; half < 2; ++half) {
      const SplitPixels p = splitPixels(pixels + 32 * half);
      ys[half] = _mm256_srai_epi32(_mm256_add_epi32(weighted(p, luma), _mm256_set1_epi32(kYOffset)), kShift);
      cbs[half] =
          _mm256_srai_epi32(_mm256_add_epi32(weighted(p, blue), _mm256_set1_epi32(kFullRound)), kShift - kFullShift);
      crs[half] =
          _mm256_srai_epi32(_mm256_add_epi32(weighted(p, red), _mm256_set1_epi32(kFullRound)), kShift - kFullShift);
    }
    storeSixteen(ys[0], ys[1], y);
    // Packing works within each 128-bit lane; the permutes put the pixels
    // back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(cbs[0], cbs[1]), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(crs[0], crs[1]), 0xD8));
  }

  // Tap k of the twelve across, |k - 5.5| pixels from the centre.
  static constexpr int32_t tapWeight(int k) { return kWeight[k < kReach ? kReach - 1 - k : k - kReach]; }

  // Samples x to x + 7 across, from `full` at pixel 2x: pixels 2x - 5 to
  // 2x + 6 of each, read as six pairs.
  __attribute__((target("avx2"))) static void eightAcross(const int16_t* full, int32_t* out) {
    __m256i sum = _mm256_set1_epi32(1 << (kWeightShift - 1));
    for (int pair = 0; pair < kReach; ++pair) {
      const __m256i w = pairOf(tapWeight(2 * pair), tapWeight(2 * pair + 1));
      const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(full - kLeftPad + 2 * pair));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(samples, w));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_srai_epi32(sum, kWeightShift));
  }

  SCR_AVX512_WARNINGS_OFF
  // As sixteenPixels, 16 pixels a register, as far as whole registers go;
  // how far that is.
  SCR_AVX512 static int widestPixels(const uint8_t* row, ptrdiff_t ahead, int width, uint8_t* y, int16_t* cb,
                                     int16_t* cr) {
    const WidestWeights luma = widestWeights<L>(kYR, kYG, kYB), blue = widestWeights<L>(kCbR, kCbG, kCbB),
                        red = widestWeights<L>(kCrR, kCrG, kCrB);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(row + ahead + 4 * x), _MM_HINT_T0);
      const WidestPixels p = splitWidest(row + 4 * x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), shiftedBytes(weighted(p, luma), kYOffset, kShift));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), fullColour(weighted(p, blue)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), fullColour(weighted(p, red)));
    }
    return x;
  }
  // In 16 bits, where it fits as the packs' saturation leaves it.
  SCR_AVX512 static __m256i fullColour(__m512i sums) {
    return _mm512_cvtepi32_epi16(
        _mm512_srai_epi32(_mm512_add_epi32(sums, _mm512_set1_epi32(kFullRound)), kShift - kFullShift));
  }

  // As eightAcross, 16 samples at a time, as far as whole registers go; how
  // far that is.
  SCR_AVX512 static int widestAcross(const int16_t* full, int half, int32_t* out) {
    __m512i weights[kReach];
    for (int pair = 0; pair < kReach; ++pair) {
      weights[pair] = _mm512_set1_epi32(wordPair(tapWeight(2 * pair), tapWeight(2 * pair + 1)));
    }
    int x = 0;
    for (; x + 16 <= half; x += 16) {
      __m512i sum = _mm512_set1_epi32(1 << (kWeightShift - 1));
      for (int pair = 0; pair < kReach; ++pair) {
        sum = _mm512_add_epi32(
            sum, _mm512_madd_epi16(_mm512_loadu_si512(full + 2 * x - kLeftPad + 2 * pair), weights[pair]));
      }
      _mm512_storeu_si512(out + x, _mm512_srai_epi32(sum, kWeightShift));
    }
    return x;
  }
  SCR_AVX512_WARNINGS_ON

  int _width, _half;
  ptrdiff_t _ahead;
  bool _widest;
  std::vector<int16_t> _cb, _cr;  // the colour at full size, edges padded
};
#endif

// The colour of one chroma row from the rows filtered across around it:
// `rows` are rows 2y - 5 to 2y + 6.
SCR_FOR_EACH_VECTOR_WIDTH void filterDown(const int32_t* const* rows, int half, uint8_t* __restrict out) {
  for (int x = 0; x < half; ++x) {
    int32_t sum = kFilteredOffset;
    for (int d = 0; d < kReach; ++d) sum += kWeight[d] * (rows[kReach - 1 - d][x] + rows[kReach + d][x]);
    out[x] = static_cast<uint8_t>(std::clamp(sum >> kFilteredShift, 0, 255));
  }
}

// `filterRow` is a NarrowRowFilter or a WideRowFilter of the picture's width.
template <typename RowFilter>
void filterPicture(const CVPixelBuffer& rgb, const I420Planes& out, RowFilter filterRow) {
  const int width = rgb.width, height = rgb.height, half = (width + 1) / 2;
  // The rows filtered across, kept while a chroma row below may need them:
  // each chroma row takes twelve, two rows on from the last. Their length is
  // rounded up to whole blocks of eight.
  constexpr int kKept = 16;
  const size_t length = (half + 7) / 8 * 8;
  std::vector<int32_t> across(2 * kKept * length);
  auto cbRow = [&](int y) { return across.data() + (y % kKept) * length; };
  auto crRow = [&](int y) { return across.data() + (kKept + y % kKept) * length; };
  int filtered = 0;  // rows filtered so far
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const int last = std::min(2 * cy + kReach, height - 1);
    for (; filtered <= last; ++filtered) {
      filterRow(rgb.planes[0] + static_cast<ptrdiff_t>(filtered) * rgb.strides[0],
                out.data[0] + static_cast<ptrdiff_t>(filtered) * out.strides[0], cbRow(filtered), crRow(filtered));
    }
    const int32_t* cbRows[2 * kReach];
    const int32_t* crRows[2 * kReach];
    for (int i = 0; i < 2 * kReach; ++i) {
      int y = std::clamp(2 * cy - (kReach - 1) + i, 0, height - 1);
      cbRows[i] = cbRow(y);
      crRows[i] = crRow(y);
    }
    filterDown(cbRows, half, out.data[1] + static_cast<ptrdiff_t>(cy) * out.strides[1]);
    filterDown(crRows, half, out.data[2] + static_cast<ptrdiff_t>(cy) * out.strides[2]);
  }
}
}  // namespace

void convertWithLanczosChroma(const CVPixelBuffer& rgb, const I420Planes& out, bool wideVectors) {
  withLayoutOf(rgb.format, [&]<Layout L>() {
#if defined(__x86_64__)
    if (wideVectors && __builtin_cpu_supports("avx2")) {
      const bool widest = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
      return filterPicture(rgb, out, WideRowFilter<L>(rgb.width, rgb.strides[0], widest));
    }
#endif
    filterPicture(rgb, out, NarrowRowFilter<L>(rgb.width));
  });
}
