#include "capture/wayland/PointerFrames.h"

#include <cstring>
#include <utility>

#include "capture/RowSpans.h"

namespace {

// How many frames' changes are kept: a buffer further behind is copied whole.
constexpr size_t kKeptChanges = 16;

}  // namespace

std::shared_ptr<CVPixelBuffer> PointerFrames::frame(std::shared_ptr<CVPixelBuffer> picture, const Pointer& pointer,
                                                    int originX, int originY) {
  const uint64_t sequence = picture->sequence;
  if (sequence != 0) {
    _changes.emplace_back(sequence, picture->changedRows);
  } else {
    _changes.emplace_back(0, std::nullopt);
  }
  if (_changes.size() > kKeptChanges) _changes.pop_front();

  const std::optional<RowSpan> now = pointer.rows(originX, originY, picture->width, picture->height);
  const std::optional<RowSpan> before = std::exchange(_lastPointer, now);
  if (sequence != 0) {
    for (const auto& rows : {before, now}) {
      if (rows) picture->changedRows.push_back(*rows);
    }
    picture->changedRows = mergedRowSpans(std::move(picture->changedRows));
  }
  if (!now) return picture;

  Buffer* buffer = freeBuffer(*picture);
  if (!buffer) {
    // Every kept buffer is still held: a copy of its own this once, so that
    // no move of the pointer is left out (over a still screen nothing else
    // would show it).
    std::shared_ptr<CVPixelBuffer> once = CVPixelBuffer::copyOf(*picture);
    if (once) drawPointer(*once, pointer, originX, originY);
    return once;
  }
  CVPixelBuffer& into = *buffer->pixels;
  const size_t rowBytes = static_cast<size_t>(picture->width) * 4;
  auto copy = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      std::memcpy(into.planes[0] + static_cast<size_t>(y) * into.strides[0],
                  picture->planes[0] + static_cast<size_t>(y) * picture->strides[0], rowBytes);
    }
  };
  if (const auto behind = rowsBehind(*buffer, sequence)) {
    for (const RowSpan& rows : *behind) copy(rows.top, rows.bottom);
  } else {
    copy(0, picture->height);
  }
  buffer->pointerRows = drawPointer(into, pointer, originX, originY);
  buffer->holds = sequence;
  into.sequence = sequence;
  into.changedRows = picture->changedRows;
  buffer->given->store(true, std::memory_order_relaxed);
  // The frame keeps its buffer's pixels, also once the buffer is dropped here.
  return std::shared_ptr<CVPixelBuffer>(buffer->pixels.get(), [pixels = buffer->pixels, given = buffer->given](CVPixelBuffer*) {
    given->store(false, std::memory_order_release);
  });
}

PointerFrames::Buffer* PointerFrames::freeBuffer(const CVPixelBuffer& picture) {
  // Those of another size go (whoever still holds one keeps it).
  std::erase_if(_buffers, [&](const Buffer& buffer) {
    const CVPixelBuffer& pixels = *buffer.pixels;
    return pixels.width != picture.width || pixels.height != picture.height || pixels.format != picture.format;
  });
  Buffer* found = nullptr;
  for (Buffer& buffer : _buffers) {
    // The one furthest ahead has the fewest rows to copy.
    if (!buffer.given->load(std::memory_order_acquire) && (!found || buffer.holds > found->holds)) found = &buffer;
  }
  if (found || _buffers.size() >= static_cast<size_t>(kMostBuffers)) return found;
  auto pixels = CVPixelBuffer::make(picture.format, picture.width, picture.height);
  if (!pixels) return nullptr;  // no memory for another: this frame is left out
  _buffers.emplace_back().pixels = std::move(pixels);
  return &_buffers.back();
}

std::optional<std::vector<RowSpan>> PointerFrames::rowsBehind(const Buffer& buffer, uint64_t sequence) const {
  if (buffer.holds == 0 || sequence <= buffer.holds) return std::nullopt;
  std::vector<RowSpan> rows;
  if (buffer.pointerRows) rows.push_back(*buffer.pointerRows);
  uint64_t next = buffer.holds + 1;
  for (const auto& [number, changed] : _changes) {
    if (number < next) continue;
    // A frame left out, or one whose changes are not known.
    if (number != next || !changed) return std::nullopt;
    rows.insert(rows.end(), changed->begin(), changed->end());
    ++next;
  }
  if (next != sequence + 1) return std::nullopt;
  return mergedRowSpans(std::move(rows), 0);
}
