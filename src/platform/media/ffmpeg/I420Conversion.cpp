#include "platform/media/ffmpeg/I420Conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace {
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

// Fixed point with 15 fraction bits; the rounding is folded into the offsets.
constexpr int kShift = 15;
constexpr int32_t fixed(double v) { return static_cast<int32_t>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;
constexpr double kR = 0.2126, kG = 0.7152, kB = 0.0722;  // BT.709
constexpr int32_t kYR = fixed(kR * kLuma), kYG = fixed(kG * kLuma), kYB = fixed(kB * kLuma);
// Chroma is taken from the sum of four pixels, hence the quarter.
constexpr int32_t kUR = fixed(-kR / 1.8556 * kChroma / 4), kUG = fixed(-kG / 1.8556 * kChroma / 4),
                  kUB = fixed(0.5 * kChroma / 4);
constexpr int32_t kVR = fixed(0.5 * kChroma / 4), kVG = fixed(-kG / 1.5748 * kChroma / 4),
                  kVB = fixed(-kB / 1.5748 * kChroma / 4);
constexpr int32_t kYOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr int32_t kCOffset = (128 << kShift) + (1 << (kShift - 1));

// Where each channel sits in a pixel read as a little-endian word.
struct Layout {
  int r, g, b;
};

inline uint32_t pixelAt(const uint8_t* row, int x) {
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}

// A build for AVX2 is picked at run time where the processor has it. Not
// under ThreadSanitizer: the picking runs while the program is loaded,
// before the sanitizer's runtime is ready, and crashes.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define SCR_FOR_EACH_VECTOR_WIDTH __attribute__((target_clones("avx2", "default")))
#else
#define SCR_FOR_EACH_VECTOR_WIDTH
#endif

// Two rows (the same one twice for an odd last row). Written so that the
// compiler turns each loop into vector code.
template <Layout L>
SCR_FOR_EACH_VECTOR_WIDTH void convertRows(const uint8_t* __restrict top, const uint8_t* __restrict bottom, int width,
                                           uint8_t* __restrict yTop, uint8_t* __restrict yBottom,
                                           uint8_t* __restrict u, uint8_t* __restrict v) {
  auto luma = [](uint32_t p) {
    int32_t r = (p >> L.r) & 255, g = (p >> L.g) & 255, b = (p >> L.b) & 255;
    return static_cast<uint8_t>((kYOffset + kYR * r + kYG * g + kYB * b) >> kShift);
  };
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

template <Layout L>
void convertPicture(const CVPixelBuffer& rgb, const I420Planes& out) {
  auto row = [](auto* plane, int stride, int y) { return plane + static_cast<ptrdiff_t>(y) * stride; };
  std::vector<uint8_t> unused;  // an odd last row pairs with itself; its second luma row goes here
  for (int y = 0; y < rgb.height; y += 2) {
    const bool pair = y + 1 < rgb.height;
    if (!pair) unused.resize(rgb.width);
    const uint8_t* top = row(rgb.planes[0], rgb.strides[0], y);
    convertRows<L>(top, pair ? top + rgb.strides[0] : top, rgb.width, row(out.data[0], out.strides[0], y),
                   pair ? row(out.data[0], out.strides[0], y + 1) : unused.data(),
                   row(out.data[1], out.strides[1], y / 2), row(out.data[2], out.strides[2], y / 2));
  }
}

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
// `cb` and `cr`.
template <Layout L>
SCR_FOR_EACH_VECTOR_WIDTH void filterRow(const uint8_t* __restrict row, int width, uint8_t* __restrict y,
                                         int32_t* __restrict cbEven, int32_t* __restrict cbOdd,
                                         int32_t* __restrict crEven, int32_t* __restrict crOdd, int32_t* __restrict cb,
                                         int32_t* __restrict cr) {
  auto luma = [](int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>((kYOffset + kYR * r + kYG * g + kYB * b) >> kShift);
  };
  constexpr int32_t kRound = 1 << (kShift - kFullShift - 1);
  auto blue = [](int32_t r, int32_t g, int32_t b) {
    return (kCbR * r + kCbG * g + kCbB * b + kRound) >> (kShift - kFullShift);
  };
  auto red = [](int32_t r, int32_t g, int32_t b) {
    return (kCrR * r + kCrG * g + kCrB * b + kRound) >> (kShift - kFullShift);
  };
  const int pairs = width / 2, half = (width + 1) / 2;
  for (int x = 0; x < pairs; ++x) {
    uint32_t p = pixelAt(row, 2 * x), q = pixelAt(row, 2 * x + 1);
    int32_t r0 = (p >> L.r) & 255, g0 = (p >> L.g) & 255, b0 = (p >> L.b) & 255;
    int32_t r1 = (q >> L.r) & 255, g1 = (q >> L.g) & 255, b1 = (q >> L.b) & 255;
    y[2 * x] = luma(r0, g0, b0);
    y[2 * x + 1] = luma(r1, g1, b1);
    cbEven[x] = blue(r0, g0, b0);
    cbOdd[x] = blue(r1, g1, b1);
    crEven[x] = red(r0, g0, b0);
    crOdd[x] = red(r1, g1, b1);
  }
  if (width % 2) {  // the last pixel, repeated as its odd neighbour
    uint32_t p = pixelAt(row, width - 1);
    int32_t r = (p >> L.r) & 255, g = (p >> L.g) & 255, b = (p >> L.b) & 255;
    y[width - 1] = luma(r, g, b);
    cbEven[pairs] = cbOdd[pairs] = blue(r, g, b);
    crEven[pairs] = crOdd[pairs] = red(r, g, b);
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

// The colour of one chroma row from the rows filtered across around it:
// `rows` are rows 2y - 5 to 2y + 6.
SCR_FOR_EACH_VECTOR_WIDTH void filterDown(const int32_t* const* rows, int half, uint8_t* __restrict out) {
  for (int x = 0; x < half; ++x) {
    int32_t sum = kFilteredOffset;
    for (int d = 0; d < kReach; ++d) sum += kWeight[d] * (rows[kReach - 1 - d][x] + rows[kReach + d][x]);
    out[x] = static_cast<uint8_t>(std::clamp(sum >> kFilteredShift, 0, 255));
  }
}

template <Layout L>
void filterPicture(const CVPixelBuffer& rgb, const I420Planes& out) {
  const int width = rgb.width, height = rgb.height, half = (width + 1) / 2;
  // The rows filtered across, kept while a chroma row below may need them:
  // each chroma row takes twelve, two rows on from the last.
  constexpr int kKept = 16;
  FullColour full(half);
  std::vector<int32_t> across(2 * static_cast<size_t>(kKept) * half);
  auto cbRow = [&](int y) { return across.data() + static_cast<size_t>(y % kKept) * half; };
  auto crRow = [&](int y) { return across.data() + static_cast<size_t>(kKept + y % kKept) * half; };
  int filtered = 0;  // rows filtered so far
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const int last = std::min(2 * cy + kReach, height - 1);
    for (; filtered <= last; ++filtered) {
      filterRow<L>(rgb.planes[0] + static_cast<ptrdiff_t>(filtered) * rgb.strides[0], width,
                   out.data[0] + static_cast<ptrdiff_t>(filtered) * out.strides[0], full.at(0), full.at(1), full.at(2),
                   full.at(3), cbRow(filtered), crRow(filtered));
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

bool convertsToI420(PixelFormat format) { return format != PixelFormat::NV12; }

namespace {
template <Layout L>
void convertWith(ChromaFilter filter, const CVPixelBuffer& rgb, const I420Planes& out) {
  if (filter == ChromaFilter::Mean) return convertPicture<L>(rgb, out);
  filterPicture<L>(rgb, out);
}
}  // namespace

void convertToI420(const CVPixelBuffer& rgb, const I420Planes& out, ChromaFilter filter) {
  switch (rgb.format) {
    case PixelFormat::BGRA:
      return convertWith<Layout{16, 8, 0}>(filter, rgb, out);
    case PixelFormat::RGBA:
      return convertWith<Layout{0, 8, 16}>(filter, rgb, out);
    case PixelFormat::ARGB:
      return convertWith<Layout{8, 16, 24}>(filter, rgb, out);
    case PixelFormat::ABGR:
      return convertWith<Layout{24, 16, 8}>(filter, rgb, out);
    case PixelFormat::NV12:
      break;
  }
}
