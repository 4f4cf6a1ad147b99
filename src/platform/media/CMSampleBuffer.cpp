#include "platform/media/CMSampleBuffer.h"

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::make(PixelFormat format, int width, int height) {
  auto buffer = std::make_shared<CVPixelBuffer>();
  buffer->format = format;
  buffer->width = width;
  buffer->height = height;
  if (format != PixelFormat::NV12) {
    buffer->strides[0] = width * 4;
    buffer->storage.resize(static_cast<size_t>(buffer->strides[0]) * height);
    buffer->planes[0] = buffer->storage.data();
  } else {
    int chromaRows = (height + 1) / 2;
    buffer->strides[0] = width;
    buffer->strides[1] = ((width + 1) / 2) * 2;
    buffer->storage.resize(static_cast<size_t>(width) * height + static_cast<size_t>(buffer->strides[1]) * chromaRows);
    buffer->planes[0] = buffer->storage.data();
    buffer->planes[1] = buffer->storage.data() + static_cast<size_t>(width) * height;
  }
  return buffer;
}
