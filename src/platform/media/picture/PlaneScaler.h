#pragma once
// Scales an 8-bit plane down with the sharper cubic (B = 0, C = 0.75)
// stretched by the ratio, as swscale's bicubic does, sample positions
// centred. Down first, so that the filter across runs on the output's rows
// only, with 14-bit weights: each sample within one step of rounding of the
// exact filter. In AVX2; in AVX-512 with VNNI where the processor has it,
// the filter across gathering each pair of taps of 16 samples with one
// permute (the AVX2 code adds their products up across lanes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class PlaneScaler {
 public:
  // The cubic's parameters, which swscale is given too where it scales.
  static constexpr double kCubicB = 0, kCubicC = 0.75;

  // The vectors the filters run in: the widest this processor has that the
  // ratio allows (AVX-512 where every 16 samples across read within 64), or
  // AVX2 alone, as the tests compare. The same bytes either way.
  enum class Vectors { Widest, Avx2 };

  // Null where this processor has no AVX2, or for what the filters here do
  // not take: a size that grows, a plane under 16 samples either way, or
  // one over 4 times smaller (over 16 taps).
  static std::unique_ptr<PlaneScaler> make(int fromWidth, int fromHeight, int toWidth, int toHeight,
                                           Vectors vectors = Vectors::Widest);

  // True where the filters run in AVX-512.
  bool avx512() const { return !_windowAt.empty(); }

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
  // For a plane of which only source rows [top, bottom) changed: the output
  // rows that read any of them, [first, end) (empty for none).
  std::pair<int, int> outputRowsReading(int top, int bottom) const;
  // The first source row that output row `row` reads.
  int firstSourceRow(int row) const { return _firstRow[row]; }
  // The end of the source rows that output rows before `end` read.
  int sourceRowsEnd(int end) const { return end > 0 ? _firstRow[end - 1] + _downTaps : 0; }
  // The next scaleRows begins at output row `row` (even), the start of a part
  // of the plane, instead of where the call before left off.
  void restartAt(int row) { _nextRow = row; }
  // The rows a ring must hold for bands of `bandRows` (a multiple of them, so
  // that each band lies whole in it): a band, and the rows before it that the
  // output rows not yet scaled still read.
  int ringRowsFor(int bandRows) const;

 private:
  PlaneScaler(int fromWidth, int fromHeight, int toWidth, int toHeight, int downCount, int acrossCount, bool avx512);
  // The AVX-512 tables from each output sample's first tap and `count`
  // weights, unless some 16 samples read beyond one window.
  void layOutWide(const std::vector<int>& first, const std::vector<int16_t>& weights, int count);

  int _fromWidth, _fromHeight, _toWidth, _toHeight;
  int _downTaps;
  std::vector<int> _firstRow;    // per output row
  std::vector<int16_t> _down;    // _downTaps weights per output row
  int _acrossTaps;               // 8 or 16
  std::vector<int32_t> _first;   // per output sample, rounded up to 8
  std::vector<int16_t> _across;  // laid out as the filter across reads them
  // In AVX-512, per 16 output samples: where their 64 samples start in the
  // row, the places of each one's first pair of taps among them, and per
  // pair of taps the weights laid out alike. Empty in AVX2.
  int _acrossPairs = 0;
  std::vector<int32_t> _windowAt;
  std::vector<int16_t> _pairAt, _pairWeights;
  std::vector<int16_t> _rows;  // two rows filtered down, 6 fraction bits, padded
  std::vector<uint8_t> _out;   // two rows filtered across, each rounded up to 16
  int _nextRow = 0;            // the next output row to scale
};
