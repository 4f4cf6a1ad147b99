#pragma once
// Scales an 8-bit plane down with the sharper cubic (B = 0, C = 0.75)
// stretched by the ratio, as swscale's bicubic does, sample positions
// centred. Down first, so that the filter across runs on the output's rows
// only, and in AVX2 with 14-bit weights: each sample within one step of
// rounding of the exact filter, in about half swscale's time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PlaneScaler {
 public:
  // The cubic's parameters, which swscale is given too where it scales.
  static constexpr double kCubicB = 0, kCubicC = 0.75;

  // Null where this processor has no AVX2, or for what the filters here do
  // not take: a size that grows, a plane under 16 samples either way, or
  // one over 4 times smaller (over 16 taps).
  static std::unique_ptr<PlaneScaler> make(int fromWidth, int fromHeight, int toWidth, int toHeight);

  void scale(const uint8_t* from, ptrdiff_t fromStride, uint8_t* to, ptrdiff_t toStride) {
    scaleRows(from, fromStride, _fromHeight, _fromHeight, to, toStride);
  }
  // A plane in bands, as its rows are made: scales the output rows after
  // those of the calls before whose source rows are all among the first
  // `sourceRows`. The call with every row (`sourceRows` the plane's height)
  // ends the plane; the next one begins another. The rows are held in a ring
  // of `ringRows` (row r at `from + r % ringRows * fromStride`), the plane's
  // height for a whole plane, or ringRowsFor(band) for bands of that size.
  void scaleRows(const uint8_t* from, ptrdiff_t fromStride, int ringRows, int sourceRows, uint8_t* to,
                 ptrdiff_t toStride);
  // The rows a ring must hold for bands of `bandRows` (a multiple of them, so
  // that each band lies whole in it): a band, and the rows before it that the
  // output rows not yet scaled still read.
  int ringRowsFor(int bandRows) const;

 private:
  PlaneScaler(int fromWidth, int fromHeight, int toWidth, int toHeight, int downCount, int acrossCount);

  int _fromWidth, _fromHeight, _toWidth, _toHeight;
  int _downTaps;
  std::vector<int> _firstRow;    // per output row
  std::vector<int16_t> _down;    // _downTaps weights per output row
  int _acrossTaps;               // 8 or 16
  std::vector<int32_t> _first;   // per output sample, rounded up to 8
  std::vector<int16_t> _across;  // laid out as the filter across reads them
  std::vector<int16_t> _rows;    // two rows filtered down, 6 fraction bits, padded
  std::vector<uint8_t> _out;     // two rows filtered across, each rounded up to 8
  int _nextRow = 0;              // the next output row to scale
};
