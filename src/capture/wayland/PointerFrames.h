#pragma once
// Frames with the pointer drawn in, for a stream whose compositor sends the
// pointer beside the picture. The stream's own buffers are lent and may be
// read only, so a frame with the pointer is a copy in a buffer of ours: a
// few, each used again once nobody holds it, and brought up to date by
// copying only the rows that changed since it last held a frame (where the
// stream tells what changed). What changed from one frame to the next
// includes the rows the pointer covers and those it covered before, so that
// a frame whose picture did not change there still shows the pointer move.
//
// All calls on one thread (the stream's); the frames given may be let go on
// any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "capture/wayland/Pointer.h"
#include "platform/media/CMSampleBuffer.h"

class PointerFrames {
 public:
  // At most this many buffers of ours are held at once.
  static constexpr int kMostBuffers = 6;

  // `picture` (a frame of the stream, with what changed since the stream's
  // frame before in its `sequence` and `changedRows`; it may be changed)
  // with `pointer` drawn over it, the picture's corner at (`originX`,
  // `originY`) in the buffer the pointer's place is told in. `picture`
  // itself when there is no pointer to draw or to take away; a copy of its
  // own when every buffer of ours is held; null only when memory is refused.
  std::shared_ptr<CVPixelBuffer> frame(std::shared_ptr<CVPixelBuffer> picture, const Pointer& pointer, int originX,
                                       int originY);

 private:
  struct Buffer {
    std::shared_ptr<CVPixelBuffer> pixels;
    // Set as a frame of it is given; cleared (release) by whoever lets go
    // of that frame last, on any thread, and read (acquire) here before it
    // is written again.
    std::shared_ptr<std::atomic<bool>> given = std::make_shared<std::atomic<bool>>(false);
    uint64_t holds = 0;                  // the stream's frame it holds, under the pointer (0: none)
    std::optional<RowSpan> pointerRows;  // where the pointer was drawn into it
  };
  // A free buffer of the picture's size and format; null when all are held.
  Buffer* freeBuffer(const CVPixelBuffer& picture);
  // The rows `buffer` lacks of the stream's frame `sequence`; none: all of them.
  std::optional<std::vector<RowSpan>> rowsBehind(const Buffer& buffer, uint64_t sequence) const;

  std::vector<Buffer> _buffers;
  // What each of the latest frames changed, by its number; none where it is
  // not known.
  std::deque<std::pair<uint64_t, std::optional<std::vector<RowSpan>>>> _changes;
  std::optional<RowSpan> _lastPointer;  // where the pointer is in the frame given before
};
