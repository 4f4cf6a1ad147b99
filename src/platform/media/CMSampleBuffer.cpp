/*
 * Makes pixel buffers whose rows lie tightly packed in storage the buffer owns, and copies others
 * into that layout. A failed allocation gives null, in copyOf too, since it allocates through
 * make.
 */
#include "platform/media/CMSampleBuffer.h"

#include <cstring>
#include <new>

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::make(PixelFormat format, int width, int height) {
  try {
    return makeOrThrow(format, width, height);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::makeOrThrow(PixelFormat format, int width, int height) {
  auto buffer = std::make_shared<CVPixelBuffer>();
  buffer->format = format;
  buffer->width = width;
  buffer->height = height;
  if (format != PixelFormat::NV12) {
    buffer->strides[0] = width * 4;
    buffer->storage.resize(static_cast<size_t>(buffer->strides[0]) * height);
    buffer->planes[0] = buffer->storage.data();
  } else {
    // Odd sizes round up: 5x3 has 2 chroma rows of 6 bytes, so storage is 15 + 12 = 27 bytes and
    // plane 1 starts at offset 15.
    int chromaRows = (height + 1) / 2;
    buffer->strides[0] = width;
    buffer->strides[1] = ((width + 1) / 2) * 2;
    buffer->storage.resize(static_cast<size_t>(width) * height + static_cast<size_t>(buffer->strides[1]) * chromaRows);
    buffer->planes[0] = buffer->storage.data();
    buffer->planes[1] = buffer->storage.data() + static_cast<size_t>(width) * height;
  }
  return buffer;
}

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::copyOf(const CVPixelBuffer& pixels) {
  auto copy = make(pixels.format, pixels.width, pixels.height);
  if (!copy) return nullptr;
  const bool nv12 = pixels.format == PixelFormat::NV12;
  for (int plane = 0; plane < (nv12 ? 2 : 1); ++plane) {
    const int rows = plane == 0 ? pixels.height : (pixels.height + 1) / 2;
    const size_t rowBytes = static_cast<size_t>(copy->strides[plane]);
    for (int y = 0; y < rows; ++y) {
      // The source steps by its own stride, which may be wider than the packed row; its padding is
      // left behind.
      std::memcpy(copy->planes[plane] + rowBytes * y, pixels.planes[plane] + static_cast<size_t>(pixels.strides[plane]) * y,
                  rowBytes);
    }
  }
  // make does not set these, so they are carried over separately.
  copy->sequence = pixels.sequence;
  copy->changedRows = pixels.changedRows;
  return copy;
}
