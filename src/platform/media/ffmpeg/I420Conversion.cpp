/*
 * Converts packed RGB to planar 4:2:0 in fixed-point arithmetic, two pixel rows per step.
 * convertToI420 either hands the whole picture to the Lanczos path or selects the byte order once;
 * convertPicture then walks the row pairs and convertRows fills two luma rows and one row of each
 * chroma plane. No state is kept between calls, and the caller owns all the planes.
 */
#include "platform/media/ffmpeg/I420Conversion.h"

#include <vector>

#include "platform/media/ffmpeg/I420Pixels.h"
#include "platform/media/ffmpeg/LanczosChroma.h"

namespace {
using namespace i420;

// Chroma is taken from the sum of four pixels, hence the quarter.
constexpr int32_t kUR = fixed(-kR / 1.8556 * kChroma / 4), kUG = fixed(-kG / 1.8556 * kChroma / 4),
                  kUB = fixed(0.5 * kChroma / 4);
// 1.5748 is 2 * (1 - kR) for BT.709, so the three weights of a chroma sum to 0 but for rounding,
// and a grey pixel adds no colour.
constexpr int32_t kVR = fixed(0.5 * kChroma / 4), kVG = fixed(-kG / 1.5748 * kChroma / 4),
                  kVB = fixed(-kB / 1.5748 * kChroma / 4);
// The half step makes the right shift round to nearest, and the bias of 128 centres the result: a
// grey block, whose weighted sum is about 0, gives 128.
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
    // At width 5, pairs is 2: pixels 0 to 3 fill samples 0 and 1, and pixel 4 alone fills sample
    // 2. Doubling it keeps the sum at four pixels, as the weights expect.
    uint32_t a = pixelAt(top, width - 1), c = pixelAt(bottom, width - 1);
    chroma(pairs, a, a, c, c);
  }
}

template <Layout L>
void convertPicture(const CVPixelBuffer& rgb, const I420Planes& out) {
  // Widened before the multiplication, so that the offset of a far row cannot overflow an int.
  auto row = [](auto* plane, int stride, int y) { return plane + static_cast<ptrdiff_t>(y) * stride; };
  std::vector<uint8_t> unused;  // an odd last row pairs with itself; its second luma row goes here
  for (int y = 0; y < rgb.height; y += 2) {
    const bool pair = y + 1 < rgb.height;
    // The outputs of convertRows are __restrict, so the last luma row may not be passed for both;
    // the spare row takes the duplicate. It is allocated for odd heights only, once.
    if (!pair) unused.resize(rgb.width);
    const uint8_t* top = row(rgb.planes[0], rgb.strides[0], y);
    convertRows<L>(top, pair ? top + rgb.strides[0] : top, rgb.width, row(out.data[0], out.strides[0], y),
                   pair ? row(out.data[0], out.strides[0], y + 1) : unused.data(),
                   row(out.data[1], out.strides[1], y / 2), row(out.data[2], out.strides[2], y / 2));
  }
}
}  // namespace

// Every format but NV12 counts as packed RGB, so a new planar format must be excluded here too.
bool convertsToI420(PixelFormat format) { return format != PixelFormat::NV12; }

void convertToI420(const CVPixelBuffer& rgb, const I420Planes& out, ChromaFilter filter, bool wideVectors) {
  if (filter == ChromaFilter::Lanczos) return convertWithLanczosChroma(rgb, out, wideVectors);
  // The layout is a template argument, so the channel shifts are constants inside the pixel loops.
  withLayoutOf(rgb.format, [&]<Layout L>() { convertPicture<L>(rgb, out); });
}
