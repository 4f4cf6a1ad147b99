#include "platform/media/picture/ScaledConversion.h"

#include <algorithm>
#include <new>

#include "platform/media/picture/I420Conversion.h"

namespace {
// Rows converted before they are scaled: about 110 KB at 1170x2532, the
// scaler's rows before them included, well within the core's cache. Even,
// so that each band holds whole chroma rows.
constexpr int kBandRows = 32, kChromaBandRows = kBandRows / 2;

int half(int size) { return (size + 1) / 2; }
}  // namespace

std::unique_ptr<ScaledConversion> ScaledConversion::make(int fromWidth, int fromHeight, int toWidth, int toHeight) {
  auto luma = PlaneScaler::make(fromWidth, fromHeight, toWidth, toHeight);
  auto cb = PlaneScaler::make(half(fromWidth), half(fromHeight), half(toWidth), half(toHeight));
  auto cr = PlaneScaler::make(half(fromWidth), half(fromHeight), half(toWidth), half(toHeight));
  if (!luma || !cb || !cr) return nullptr;
  try {
    return std::unique_ptr<ScaledConversion>(
        new ScaledConversion(fromWidth, fromHeight, std::move(luma), std::move(cb), std::move(cr)));
  } catch (const std::bad_alloc&) {
    return nullptr;  // swscale's turn, which reports what it cannot do
  }
}

ScaledConversion::ScaledConversion(int width, int height, std::unique_ptr<PlaneScaler> luma,
                                   std::unique_ptr<PlaneScaler> cb, std::unique_ptr<PlaneScaler> cr)
    : _width(width),
      _height(height),
      _chromaWidth(half(width)),
      _lumaRing(luma->ringRowsFor(kBandRows)),
      _chromaRing(cb->ringRowsFor(kChromaBandRows)),
      _y(static_cast<size_t>(width) * _lumaRing),
      _cb(static_cast<size_t>(_chromaWidth) * _chromaRing),
      _cr(_cb.size()),
      _luma(std::move(luma)),
      _cbScaler(std::move(cb)),
      _crScaler(std::move(cr)) {}

void ScaledConversion::convert(const CVPixelBuffer& rgb, const I420Planes& to) {
  _luma->restartAt(0);
  _cbScaler->restartAt(0);
  _crScaler->restartAt(0);
  convertBands(rgb, to, 0, _height);
}

void ScaledConversion::convertChangedRows(const CVPixelBuffer& rgb, const I420Planes& to, int top, int bottom) {
  // Whole pairs of rows, as the colour is their mean; and the output rows in
  // pairs, as the scalers make them.
  top = std::max(0, top & ~1);
  bottom = std::min(_height, (bottom + 1) & ~1);
  if (top >= bottom) return;
  auto [lumaFirst, lumaEnd] = _luma->outputRowsReading(top, bottom);
  auto [chromaFirst, chromaEnd] = _cbScaler->outputRowsReading(top / 2, half(bottom));
  if (lumaFirst >= lumaEnd || chromaFirst >= chromaEnd) return convert(rgb, to);
  lumaFirst &= ~1;
  chromaFirst &= ~1;
  const int from = std::min(_luma->firstSourceRow(lumaFirst), 2 * _cbScaler->firstSourceRow(chromaFirst));
  const int end = std::max(_luma->sourceRowsEnd(lumaEnd), 2 * _cbScaler->sourceRowsEnd(chromaEnd));
  _luma->restartAt(lumaFirst);
  _cbScaler->restartAt(chromaFirst);
  _crScaler->restartAt(chromaFirst);
  convertBands(rgb, to, from / kBandRows * kBandRows, std::min(end, _height));
}

void ScaledConversion::convertBands(const CVPixelBuffer& rgb, const I420Planes& to, int from, int end) {
  for (int top = from; top < end; top += kBandRows) {
    const int rows = std::min(kBandRows, _height - top);
    CVPixelBuffer band;
    band.format = rgb.format;
    band.width = _width;
    band.height = rows;
    band.planes[0] = rgb.planes[0] + static_cast<ptrdiff_t>(top) * rgb.strides[0];
    band.strides[0] = rgb.strides[0];
    // Both rings are whole multiples of a band, so a band lies whole in each.
    const size_t lumaAt = static_cast<size_t>(top % _lumaRing) * _width;
    const size_t chromaAt = static_cast<size_t>(top / 2 % _chromaRing) * _chromaWidth;
    convertToI420(
        band,
        {{_y.data() + lumaAt, _cb.data() + chromaAt, _cr.data() + chromaAt}, {_width, _chromaWidth, _chromaWidth}},
        ChromaFilter::Mean);
    const int done = top + rows;
    _luma->scaleRows(_y.data(), _width, _lumaRing, done, to.data[0], to.strides[0]);
    _cbScaler->scaleRows(_cb.data(), _chromaWidth, _chromaRing, half(done), to.data[1], to.strides[1]);
    _crScaler->scaleRows(_cr.data(), _chromaWidth, _chromaRing, half(done), to.data[2], to.strides[2]);
  }
}
