#include "platform/media/picture/PlaneScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/media/picture/VectorTargets.h"

namespace {
constexpr int kWeightBits = 14;
// Rows filtered down keep 6 fraction bits, which int16 holds with room for
// the cubic's overshoot.
constexpr int kAcrossShift = kWeightBits + 6;
// The widest filter taken: 16 taps, a plane 3.75 times smaller.
constexpr int kMostTaps = 16;
// Samples that 16 output samples across read in AVX-512: two registers.
constexpr int kWindow = 64;
// A row filtered down is padded so that the filter across may read a whole
// window from its last 16 samples' first tap.
constexpr int kRowPadding = kWindow;

double sharperCubic(double x) {
  constexpr double B = PlaneScaler::kCubicB, C = PlaneScaler::kCubicC;
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  return 0;
}

// The source samples under output sample `output` of a filter that maps
// `from` samples to `to`: those less than two stretched units from its
// centre.
struct Span {
  double centre, ratio;
  int first, count;
};
Span spanOf(int output, int from, int to) {
  const double ratio = static_cast<double>(from) / to;
  const double centre = (output + 0.5) * ratio - 0.5;
  const int first = static_cast<int>(std::floor(centre - 2 * ratio)) + 1;
  const int last = static_cast<int>(std::ceil(centre + 2 * ratio)) - 1;
  return {centre, ratio, first, last - first + 1};
}

// Taps for every output sample: the widest span.
int tapCount(int from, int to) {
  int most = 0;
  for (int output = 0; output < to; ++output) most = std::max(most, spanOf(output, from, to).count);
  return most;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m128i load128(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

// Sixteen samples of a row down from the source rows under the filter. In
// 16 bits: each product is rounded to the 6 fraction bits kept, at most
// 1/16 of a step over 8 taps.
template <int kTaps>
__attribute__((target("avx2"), always_inline)) inline void sixteenDown(const uint8_t* const* rows,
                                                                       const __m256i* weights, int x, int16_t* out) {
  __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int k = 0; k < kTaps; ++k) {
    // (p << 7) * w / 2^15, rounded: p * w / 2^8, the weights having 14 bits.
    const __m256i samples = _mm256_slli_epi16(_mm256_cvtepu8_epi16(load128(rows[k] + x)), 7);
    sum = _mm256_add_epi16(sum, _mm256_mulhrs_epi16(samples, weights[k]));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
}

// One row down, 16 samples at a time; the last 16 overlap the ones before
// where the width is not a multiple. With the count of taps known here, the
// rows and the weights stay in registers along the row (half the
// instructions of a loop over any count).
template <int kTaps>
__attribute__((target("avx2"))) void filterDown(const uint8_t* const* rowsAt, const int16_t* weightsAt, int width,
                                                int16_t* out) {
  const uint8_t* rows[kTaps];
  __m256i weights[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    rows[k] = rowsAt[k];
    weights[k] = _mm256_set1_epi16(weightsAt[k]);
  }
  int x = 0;
  for (; x + 16 <= width; x += 16) sixteenDown<kTaps>(rows, weights, x, out);
  if (x < width) sixteenDown<kTaps>(rows, weights, width - 16, out);
}

// The filter down of `taps` taps, 1 to kMostTaps.
template <int... kCounts>
void filterDown(std::integer_sequence<int, kCounts...>, int taps, const uint8_t* const* rows, const int16_t* weights,
                int width, int16_t* out) {
  (void)((taps == kCounts + 1 && (filterDown<kCounts + 1>(rows, weights, width, out), true)) || ...);
}

// Rows across, 8 output samples at a time: samples i and 4 + i of each
// eight share a register, their weights laid out alike. Two rows at once
// share the loads of the weights and of where each sample's taps start.
template <int kTaps, int kRows>
__attribute__((target("avx2"))) void filterAcross(const int16_t* const* rows, const int32_t* first,
                                                  const int16_t* weights, int blocks, uint8_t* const* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kAcrossShift - 1));
  for (int b = 0; b < blocks; ++b, first += 8) {
    __m256i sums[kRows][4];
    for (int i = 0; i < 4; ++i) {
      for (int r = 0; r < kRows; ++r) sums[r][i] = _mm256_setzero_si256();
      for (int part = 0; part < kTaps / 8; ++part, weights += 16) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
        const int low = first[i] + 8 * part, high = first[4 + i] + 8 * part;
        for (int r = 0; r < kRows; ++r) {
          const __m256i samples =
              _mm256_inserti128_si256(_mm256_castsi128_si256(load128(rows[r] + low)), load128(rows[r] + high), 1);
          sums[r][i] = _mm256_add_epi32(sums[r][i], _mm256_madd_epi16(samples, w));
        }
      }
    }
    for (int r = 0; r < kRows; ++r) {
      __m256i all =
          _mm256_hadd_epi32(_mm256_hadd_epi32(sums[r][0], sums[r][1]), _mm256_hadd_epi32(sums[r][2], sums[r][3]));
      all = _mm256_srai_epi32(_mm256_add_epi32(all, round), kAcrossShift);
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[r] + 8 * b), _mm_packus_epi16(words, words));
    }
  }
}

template <int kRows>
void filterAcross(int taps, const int16_t* const* rows, const int32_t* first, const int16_t* weights, int blocks,
                  uint8_t* const* out) {
  if (taps == 8) return filterAcross<8, kRows>(rows, first, weights, blocks, out);
  filterAcross<16, kRows>(rows, first, weights, blocks, out);
}

SCR_AVX512_WARNINGS_OFF

// As sixteenDown, 32 samples.
template <int kTaps>
SCR_AVX512_VNNI __attribute__((always_inline)) inline void thirtyTwoDown(const uint8_t* const* rows,
                                                                         const __m512i* weights, int x, int16_t* out) {
  __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int k = 0; k < kTaps; ++k) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
    sum = _mm512_add_epi16(sum, _mm512_mulhrs_epi16(_mm512_slli_epi16(_mm512_cvtepu8_epi16(bytes), 7), weights[k]));
  }
  _mm512_storeu_si512(out + x, sum);
}

template <int kTaps>
SCR_AVX512_VNNI void filterDownWide(const uint8_t* const* rowsAt, const int16_t* weightsAt, int width, int16_t* out) {
  const uint8_t* rows[kTaps];
  __m512i weights[kTaps];
  __m256i narrow[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    rows[k] = rowsAt[k];
    weights[k] = _mm512_set1_epi16(weightsAt[k]);
    narrow[k] = _mm256_set1_epi16(weightsAt[k]);
  }
  int x = 0;
  for (; x + 32 <= width; x += 32) thirtyTwoDown<kTaps>(rows, weights, x, out);
  if (x + 16 <= width) sixteenDown<kTaps>(rows, narrow, x, out), x += 16;
  if (x < width) sixteenDown<kTaps>(rows, narrow, width - 16, out);
}

template <int... kCounts>
void filterDownWide(std::integer_sequence<int, kCounts...>, int taps, const uint8_t* const* rows,
                    const int16_t* weights, int width, int16_t* out) {
  (void)((taps == kCounts + 1 && (filterDownWide<kCounts + 1>(rows, weights, width, out), true)) || ...);
}

// Rows across, 16 output samples at a time: their window of 64 samples in
// two registers, from which one permute takes each sample's next pair of
// taps into the lanes of its 32-bit sum, and VNNI adds the pair's products
// to it. The sums are the AVX2 code's, so are the bytes.
template <int kPairs, int kRows>
SCR_AVX512_VNNI void filterAcrossWide(const int16_t* const* rows, const int32_t* windowAt, const int16_t* pairAt,
                                      const int16_t* weights, int blocks, uint8_t* const* out) {
  const __m512i round = _mm512_set1_epi32(1 << (kAcrossShift - 1)), two = _mm512_set1_epi16(2);
  for (int b = 0; b < blocks; ++b, pairAt += 32, weights += 32 * kPairs) {
    __m512i low[kRows], high[kRows], sums[kRows];
    for (int r = 0; r < kRows; ++r) {
      low[r] = _mm512_loadu_si512(rows[r] + windowAt[b]);
      high[r] = _mm512_loadu_si512(rows[r] + windowAt[b] + 32);
      sums[r] = round;
    }
    __m512i at = _mm512_loadu_si512(pairAt);
#pragma GCC unroll 8
    for (int p = 0; p < kPairs; ++p, at = _mm512_add_epi16(at, two)) {
      const __m512i w = _mm512_loadu_si512(weights + 32 * p);
      for (int r = 0; r < kRows; ++r) {
        sums[r] = _mm512_dpwssd_epi32(sums[r], _mm512_permutex2var_epi16(low[r], at, high[r]), w);
      }
    }
    for (int r = 0; r < kRows; ++r) {
      // Clamped to 0-255 as the AVX2 code's two saturating packs do.
      const __m512i all = _mm512_max_epi32(_mm512_srai_epi32(sums[r], kAcrossShift), _mm512_setzero_si512());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + 16 * b), _mm512_cvtusepi32_epi8(all));
    }
  }
}

template <int kRows, int... kPairs>
void filterAcrossWide(std::integer_sequence<int, kPairs...>, int pairs, const int16_t* const* rows,
                      const int32_t* windowAt, const int16_t* pairAt, const int16_t* weights, int blocks,
                      uint8_t* const* out) {
  (void)((pairs == kPairs + 1 &&
          (filterAcrossWide<kPairs + 1, kRows>(rows, windowAt, pairAt, weights, blocks, out), true)) ||
         ...);
}
SCR_AVX512_WARNINGS_ON
#endif
}  // namespace

namespace {
// The weights of one output sample over `count` source samples from
// `first`, in 16384ths; those that fall beyond the edges go to the edge
// samples, so that the filter reads only the plane.
struct Taps {
  int first;
  std::vector<int16_t> weights;
};
Taps tapsFor(int output, int from, int to, int count) {
  const Span span = spanOf(output, from, to);
  Taps taps{std::clamp(span.first, 0, from - count), std::vector<int16_t>(count, 0)};
  std::vector<double> exact(count, 0.0);
  double total = 0;
  for (int k = 0; k < span.count; ++k) {
    const double weight = sharperCubic((span.first + k - span.centre) / span.ratio);
    exact[std::clamp(span.first + k, 0, from - 1) - taps.first] += weight;
    total += weight;
  }
  int sum = 0;
  for (int k = 0; k < count; ++k) {
    taps.weights[k] = static_cast<int16_t>(std::lround(exact[k] / total * (1 << kWeightBits)));
    sum += taps.weights[k];
  }
  // What rounding lost goes to the largest weight.
  *std::max_element(taps.weights.begin(), taps.weights.end()) += static_cast<int16_t>((1 << kWeightBits) - sum);
  return taps;
}
}  // namespace

std::unique_ptr<PlaneScaler> PlaneScaler::make(int fromWidth, int fromHeight, int toWidth, int toHeight,
                                               Vectors vectors) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) return nullptr;
  if (toWidth < 1 || toHeight < 1 || toWidth > fromWidth || toHeight > fromHeight) return nullptr;
  if (fromWidth < kMostTaps || fromHeight < kMostTaps) return nullptr;
  const int downCount = tapCount(fromHeight, toHeight), acrossCount = tapCount(fromWidth, toWidth);
  if (downCount > kMostTaps || acrossCount > kMostTaps) return nullptr;
  const bool avx512 = vectors == Vectors::Widest && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  return std::unique_ptr<PlaneScaler>(
      new PlaneScaler(fromWidth, fromHeight, toWidth, toHeight, downCount, acrossCount, avx512));
#else
  (void)vectors;
  return nullptr;
#endif
}

PlaneScaler::PlaneScaler(int fromWidth, int fromHeight, int toWidth, int toHeight, int downCount, int acrossCount,
                         bool avx512)
    : _fromWidth(fromWidth), _fromHeight(fromHeight), _toWidth(toWidth), _toHeight(toHeight), _downTaps(downCount) {
  for (int y = 0; y < toHeight; ++y) {
    const Taps taps = tapsFor(y, fromHeight, toHeight, _downTaps);
    _firstRow.push_back(taps.first);
    _down.insert(_down.end(), taps.weights.begin(), taps.weights.end());
  }
  std::vector<int> first;
  std::vector<int16_t> weights;
  for (int x = 0; x < toWidth; ++x) {
    const Taps taps = tapsFor(x, fromWidth, toWidth, acrossCount);
    first.push_back(taps.first);
    weights.insert(weights.end(), taps.weights.begin(), taps.weights.end());
  }
  _acrossTaps = acrossCount <= 8 ? 8 : 16;
  const int blocks = (toWidth + 7) / 8;
  _first.assign(8 * blocks, 0);
  _across.assign(static_cast<size_t>(8 * blocks) * _acrossTaps, 0);
  for (int x = 0; x < toWidth; ++x) {
    _first[x] = first[x];
    // Within a block of eight: for each i of 0-3, eight weights of sample i,
    // eight of sample 4 + i, and again for the next eight taps.
    const size_t block = x / 8, i = x % 4, upper = x % 8 / 4;
    for (int k = 0; k < acrossCount; ++k) {
      _across[block * 8 * _acrossTaps + i * 2 * _acrossTaps + k / 8 * 16 + upper * 8 + k % 8] =
          weights[static_cast<size_t>(x) * acrossCount + k];
    }
  }
  if (avx512) layOutWide(first, weights, acrossCount);
  // Two rows; room for the filter across to read a whole window past the
  // last 16 samples' first tap.
  _rows.assign(2 * static_cast<size_t>(fromWidth + kRowPadding), 0);
  _out.assign(2 * 16 * static_cast<size_t>((toWidth + 15) / 16), 0);
}

void PlaneScaler::layOutWide(const std::vector<int>& first, const std::vector<int16_t>& taps, int count) {
  const int pairs = (count + 1) / 2, blocks = (_toWidth + 15) / 16;
  std::vector<int32_t> windowAt(blocks);
  std::vector<int16_t> pairAt(32 * static_cast<size_t>(blocks)), weights(32 * static_cast<size_t>(blocks) * pairs);
  for (int b = 0; b < blocks; ++b) {
    windowAt[b] = first[16 * b];
    for (int i = 0; i < 16; ++i) {
      // Samples past the width repeat the last one's place, with no weight.
      const int x = std::min(16 * b + i, _toWidth - 1);
      const int at = first[x] - windowAt[b];
      if (at + 2 * pairs > kWindow) return;  // too far apart for one window: AVX2
      pairAt[32 * b + 2 * i] = static_cast<int16_t>(at);
      pairAt[32 * b + 2 * i + 1] = static_cast<int16_t>(at + 1);
      if (16 * b + i >= _toWidth) continue;
      for (int k = 0; k < count; ++k) {
        weights[(static_cast<size_t>(b) * pairs + k / 2) * 32 + 2 * i + k % 2] =
            taps[static_cast<size_t>(x) * count + k];
      }
    }
  }
  _acrossPairs = pairs;
  _windowAt = std::move(windowAt);
  _pairAt = std::move(pairAt);
  _pairWeights = std::move(weights);
}

std::pair<int, int> PlaneScaler::outputRowsReading(int top, int bottom) const {
  // Each output row's first source row is at or after the one before's.
  auto first =
      std::partition_point(_firstRow.begin(), _firstRow.end(), [&](int row) { return row + _downTaps <= top; });
  auto end = std::partition_point(first, _firstRow.end(), [&](int row) { return row < bottom; });
  return {static_cast<int>(first - _firstRow.begin()), static_cast<int>(end - _firstRow.begin())};
}

int PlaneScaler::ringRowsFor(int bandRows) const {
  // When a band is written, the output rows still to scale read from no
  // earlier than the first row of the pair that the rows before it did not
  // complete: less than the taps and the largest step between two output
  // rows' first rows back from the band's first row.
  int step = 0;
  for (size_t y = 1; y < _firstRow.size(); ++y) step = std::max(step, _firstRow[y] - _firstRow[y - 1]);
  const int rows = bandRows + _downTaps + step;
  return (rows + bandRows - 1) / bandRows * bandRows;
}

void PlaneScaler::scaleRows(const uint8_t* from, ptrdiff_t fromStride, int ringRows, int sourceRows, uint8_t* to,
                            ptrdiff_t toStride) {
#if defined(__x86_64__)
  const int blocks = (_toWidth + 7) / 8;
  int16_t* const down[2] = {_rows.data(), _rows.data() + _rows.size() / 2};
  uint8_t* const across[2] = {_out.data(), _out.data() + _out.size() / 2};
  for (int y = _nextRow; y < _toHeight; y += 2) {
    const int count = std::min(2, _toHeight - y);
    if (_firstRow[y + count - 1] + _downTaps > sourceRows) {
      _nextRow = y;  // the rest when more rows are there
      return;
    }
    for (int r = 0; r < count; ++r) {
      const uint8_t* rows[kMostTaps];
      for (int k = 0; k < _downTaps; ++k) rows[k] = from + (_firstRow[y + r] + k) % ringRows * fromStride;
      const int16_t* weights = &_down[static_cast<size_t>(y + r) * _downTaps];
      if (avx512()) {
        filterDownWide(std::make_integer_sequence<int, kMostTaps>(), _downTaps, rows, weights, _fromWidth, down[r]);
      } else {
        filterDown(std::make_integer_sequence<int, kMostTaps>(), _downTaps, rows, weights, _fromWidth, down[r]);
      }
    }
    if (avx512()) {
      const auto pairs = std::make_integer_sequence<int, kMostTaps / 2>();
      const int wideBlocks = static_cast<int>(_windowAt.size());
      if (count == 2) {
        filterAcrossWide<2>(pairs, _acrossPairs, down, _windowAt.data(), _pairAt.data(), _pairWeights.data(),
                            wideBlocks, across);
      } else {
        filterAcrossWide<1>(pairs, _acrossPairs, down, _windowAt.data(), _pairAt.data(), _pairWeights.data(),
                            wideBlocks, across);
      }
    } else if (count == 2) {
      filterAcross<2>(_acrossTaps, down, _first.data(), _across.data(), blocks, across);
    } else {
      filterAcross<1>(_acrossTaps, down, _first.data(), _across.data(), blocks, across);
    }
    for (int r = 0; r < count; ++r) std::memcpy(to + (y + r) * toStride, across[r], _toWidth);
  }
  _nextRow = 0;
#endif
}
