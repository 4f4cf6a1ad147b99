/*
 * Generates a moving picture and two tones on three threads, without any device. All three count
 * from one origin taken in start(), and each works out its presentation times from a frame or
 * block number, so the streams stay aligned and rounding does not add up. Video frames are drawn
 * into pooled buffers whose reference counts tell when they are free, and each buffer's list of
 * drawn rectangles says what to repaint before its next use.
 */
#include "capture/TestSource.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "capture/HostClock.h"
#include "platform/foundation/StartThread.h"

namespace {

// 3x5 glyphs for 0-9, ':' and '.', one row per 3 bits.
constexpr uint16_t kGlyphs[12][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 0, 2, 0}, {0, 0, 0, 0, 2},
};

// Any character other than a digit or ':' gets the glyph of '.', which keeps the index within the
// table.
int glyphIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c == ':' ? 10 : 11;
}

// The most buffers the pool keeps; a frame needed beyond these is painted from scratch and freed
// once its last holder lets go.
constexpr size_t kPoolSize = 6;
// Buffers made and painted before the first frame: one being drawn, one with
// the writer. Making one takes tens of milliseconds (11.3 MiB to touch at the
// default size), which on the first frames would put the source behind.
constexpr size_t kReadyBuffers = 2;

}  // namespace

// Points become pixels by rounding, 390 points at scale 3 giving 1170, and neither side falls
// below 2.
TestSource::TestSource(CGSize screenPoints, double scale)
    : _points(screenPoints),
      _scale(scale),
      _width(std::max(2, static_cast<int>(std::lround(screenPoints.width * scale)))),
      _height(std::max(2, static_cast<int>(std::lround(screenPoints.height * scale)))) {
  _columnBlue.resize(static_cast<size_t>(_width));
  _rowGreen.resize(static_cast<size_t>(_height));
  // The division comes last, so blue runs from 80 to at most 179 and green below from 40 to at
  // most 159, both within a byte.
  for (int x = 0; x < _width; ++x) _columnBlue[x] = static_cast<uint8_t>(80 + 100 * x / _width);
  for (int y = 0; y < _height; ++y) _rowGreen[y] = static_cast<uint8_t>(40 + 120 * y / _height);
}

// Does not clip: the rectangle must lie inside the picture, as the ones fill() records do.
void TestSource::paintBackground(CVPixelBuffer& pixels, int x0, int y0, int w, int h) const {
  // A gradient under a grid, computed where needed rather than kept as a
  // second full-size frame.
  for (int y = y0; y < y0 + h; ++y) {
    uint8_t* row = pixels.planes[0] + static_cast<size_t>(y) * pixels.strides[0];
    for (int x = x0; x < x0 + w; ++x) {
      bool grid = (x % 90 == 0) || (y % 90 == 0);
      row[x * 4 + 0] = grid ? 200 : _columnBlue[x];
      row[x * 4 + 1] = grid ? 200 : _rowGreen[y];
      row[x * 4 + 2] = grid ? 200 : 60;
      row[x * 4 + 3] = 255;
    }
  }
}

TestSource::~TestSource() { stop(); }

TestSource::PooledFrame TestSource::paintedFrame() const {
  // The allocation may fail; callers must check `pixels` before using the frame.
  PooledFrame frame{CVPixelBuffer::make(PixelFormat::BGRA, _width, _height), {}};
  if (frame.pixels) paintBackground(*frame.pixels, 0, 0, _width, _height);
  return frame;
}

void TestSource::fill(PooledFrame& frame, int x, int y, int w, int h, uint32_t bgra) {
  x = std::clamp(x, 0, _width);
  y = std::clamp(y, 0, _height);
  // Cuts the rectangle at the right and bottom edges: in a picture 1170 wide, x = 1100 with w =
  // 195 leaves 70. What is left empty is neither drawn nor recorded.
  w = std::min(w, _width - x);
  h = std::min(h, _height - y);
  if (w <= 0 || h <= 0) return;
  CVPixelBuffer& pixels = *frame.pixels;
  for (int row = y; row < y + h; ++row) {
    auto* line = reinterpret_cast<uint32_t*>(pixels.planes[0] + static_cast<size_t>(row) * pixels.strides[0]);
    // Each pixel is written as one 32-bit value: on a little-endian machine 0xFF2080F0 lies in
    // memory as F0 80 20 FF, which is blue, green, red, alpha.
    std::fill(line + x, line + x + w, bgra);
  }
  frame.dirty.push_back({x, y, w, h});
}

void TestSource::drawNumber(PooledFrame& frame, const std::string& text, int x, int y, int cell) {
  // A black box with a margin of one cell clears the space behind the text. Each character takes 3
  // cells and a gap, so "42" needs 1 + 3 + 1 + 3 + 1 = 9 cells, which is 2 * 4 + 1; the height is
  // 5 rows and two margins.
  fill(frame, x - cell, y - cell, static_cast<int>(text.size()) * 4 * cell + cell, 7 * cell, 0xFF000000u);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint16_t* glyph = kGlyphs[glyphIndex(text[i])];
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        // The highest of the three bits is the left column: 4 >> 0 is 4 and 4 >> 2 is 1.
        if (glyph[row] & (4 >> column)) {
          fill(frame, x + static_cast<int>(i) * 4 * cell + column * cell, y + row * cell, cell, cell, 0xFFFFFFFFu);
        }
      }
    }
  }
}

// Uses _pool without a lock, so calls must not overlap; start() fills the pool before the video
// thread exists.
std::shared_ptr<CVPixelBuffer> TestSource::drawFrame(int64_t frameNumber, int64_t nanoseconds) {
  // A pooled buffer that nobody else holds, or a new one while all are busy.
  PooledFrame* frame = nullptr;
  PooledFrame spare;  // used once when every pooled buffer is still held
  for (auto& candidate : _pool) {
    // A count of 1 means that only the pool holds the buffer. Drawing into one with more holders
    // would change a frame already delivered.
    if (candidate.pixels.use_count() == 1) {
      frame = &candidate;
      break;
    }
  }
  if (!frame) {
    PooledFrame fresh = paintedFrame();
    if (!fresh.pixels) return nullptr;
    if (_pool.size() < kPoolSize) {
      _pool.push_back(std::move(fresh));
      frame = &_pool.back();
    } else {
      // The returned pointer shares ownership, so this buffer outlives `spare` and is freed by its
      // last holder.
      spare = std::move(fresh);
      frame = &spare;
    }
  }
  // Put the background back where the last use of this buffer drew.
  for (const auto& [x, y, w, h] : frame->dirty) paintBackground(*frame->pixels, x, y, w, h);
  // Emptied before the drawing below, whose fill() calls record what the next use of this buffer
  // has to repaint.
  frame->dirty.clear();

  int square = std::max(8, _width / 6);
  int travel = std::max(1, _width - square);
  // The square goes to the right edge and back, 6 pixels a frame. At width 1170 it is 195 wide and
  // travels 975: frame 100 puts it at 600, while frame 200 gives step 1200 and so 1950 - 1200 =
  // 750 on the way back.
  int64_t step = (frameNumber * 6) % (2 * travel);
  int x = static_cast<int>(step < travel ? step : 2 * travel - step);
  fill(*frame, x, _height / 2 - square / 2, square, square, 0xFF2080F0u);

  int cell = std::max(2, _width / 60);
  drawNumber(*frame, std::to_string(frameNumber), cell * 2, cell * 2, cell);
  int64_t millis = nanoseconds / 1'000'000;
  char clock[32];
  // The minutes wrap after an hour: 3661500 ms prints as "01:01.500".
  std::snprintf(clock, sizeof clock, "%02lld:%02lld.%03lld", static_cast<long long>(millis / 60000 % 60),
                static_cast<long long>(millis / 1000 % 60), static_cast<long long>(millis % 1000));
  // The counter's box ends at 8 cells from the top and this one begins at 9, so the two do not
  // overlap.
  drawNumber(*frame, clock, cell * 2, cell * 10, cell);
  return frame->pixels;
}

void TestSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _stopping = false;
  while (_pool.size() < kReadyBuffers) {
    _pool.push_back(paintedFrame());
    if (!_pool.back().pixels) {
      // The frame without pixels is taken out again, because drawFrame() uses pooled buffers
      // without a null check.
      _pool.pop_back();
      if (ended) ended(NSError::fromErrno(ENOMEM, "Cannot make the test picture's frames", std::to_string(_width) + "x" +
                                                                                          std::to_string(_height)));
      return;
    }
  }
  int64_t origin = HostClock::nowNanoseconds();
  NSErrorRef refused;
  if (!startThread(_threads, "of the test picture", [this, origin] { runVideo(origin); }, refused) ||
      !startThread(_threads, "of the test sound", [this, origin] { runAudio(origin, RPSampleBufferTypeAudioApp, 440.0); },
                   refused) ||
      !startThread(_threads, "of the test sound", [this, origin] { runAudio(origin, RPSampleBufferTypeAudioMic, 660.0); },
                   refused)) {
    // The first refusal skips the threads after it, but those already running go on delivering
    // until stop() joins them.
    if (ended) ended(refused);
  }
}

// Threads see the flag when their sleep ends, at the latest when the next frame or block is due.
// It must not be called on a delivery thread, which would then join itself; a second call finds no
// threads and does nothing.
void TestSource::stop() {
  _stopping = true;
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void TestSource::runVideo(int64_t origin) {
  for (int64_t n = 0; !_stopping; ++n) {
    // A screen refreshes whether or not its frames are taken: after a frame
    // that took longer than a refresh to deliver, the next is the latest
    // due, not each missed one in a burst.
    n = std::max(n, (HostClock::nowNanoseconds() - origin) * kFramesPerSecond / 1'000'000'000);
    // Multiplying before dividing keeps the error under a nanosecond: frame 1 is due at 16666666
    // ns and frame 60 at exactly one second. If frame 10 is finished only at 250 ms, the line
    // above moves n from 11 to 15.
    int64_t pts = origin + n * 1'000'000'000 / kFramesPerSecond;
    std::this_thread::sleep_until(HostClock::timePoint(pts));
    // stop() may have been called during the sleep.
    if (_stopping) break;
    auto pixels = drawFrame(n, pts - origin);
    if (!pixels) continue;  // no memory for it: a frame left out
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(pts), std::move(pixels)),
             RPSampleBufferTypeVideo);
  }
}

void TestSource::runAudio(int64_t origin, RPSampleBufferType type, double frequency) {
  constexpr double kTwoPi = 6.283185307179586;
  for (int64_t block = 0; !_stopping; ++block) {
    int64_t first = block * kAudioBufferFrames;
    // Late blocks are not skipped as video frames are: sleep_until() returns at once for a past
    // time, so they follow quickly and the sound has no gap. Block 1 is due 23219954 ns after the
    // origin.
    int64_t pts = origin + first * 1'000'000'000 / kAudioRate;
    std::this_thread::sleep_until(HostClock::timePoint(pts));
    if (_stopping) break;
    AudioBlock audio;
    audio.format = SampleFormat::S16;
    audio.sampleRate = kAudioRate;
    audio.channels = 1;
    audio.frames = kAudioBufferFrames;
    audio.data.resize(kAudioBufferFrames * 2);
    auto* samples = reinterpret_cast<int16_t*>(audio.data.data());
    for (int i = 0; i < kAudioBufferFrames; ++i) {
      // The phase comes from the sample's number since the origin, so the wave runs on smoothly
      // from block to block; fmod keeps the sine's argument within one turn however long the
      // source runs.
      double phase = std::fmod(frequency * static_cast<double>(first + i) / kAudioRate, 1.0);
      samples[i] = static_cast<int16_t>(8000.0 * std::sin(kTwoPi * phase));
    }
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(pts), std::move(audio)), type);
  }
}
