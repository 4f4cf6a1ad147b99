#pragma once
// The sample handle that the broadcast host passes to the recorder: a
// presentation time and either a video frame or a block of audio PCM. It is
// immutable once made and shared by reference count; the sample path never
// copies its pixels or samples.

#include <cstdint>
#include <memory>
#include <new>
#include <variant>
#include <vector>

#include "platform/media/CMTime.h"

enum class PixelFormat {
  BGRA,  // 8 bits a channel, one plane, bytes in this order (alpha unused)
  RGBA,
  ARGB,
  ABGR,
  NV12,  // bi-planar 4:2:0, full range: Y plane, then interleaved CbCr at half size
};

// Memory for pixels through the new that gives null, turned into
// std::bad_alloc here: where the runtime's own new ends the process instead
// of throwing (a sanitizer's allocator), running out of memory stays a
// failure that CVPixelBuffer::make reports.
template <typename T>
struct FallibleAllocator {
  using value_type = T;
  FallibleAllocator() = default;
  template <typename U>
  FallibleAllocator(const FallibleAllocator<U>&) {}
  T* allocate(size_t count) {
    void* memory = ::operator new(count * sizeof(T), std::nothrow);
    if (!memory) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t) { ::operator delete(memory); }
  template <typename U>
  bool operator==(const FallibleAllocator<U>&) const { return true; }
};

// Rows [top, bottom) of a frame.
struct RowSpan {
  int top = 0, bottom = 0;
};

// Pixel storage; a source may reuse it once nobody else holds a reference.
struct CVPixelBuffer {
  PixelFormat format = PixelFormat::BGRA;
  int width = 0;
  int height = 0;
  uint8_t* planes[2] = {nullptr, nullptr};
  int strides[2] = {0, 0};  // bytes per row of each plane
  std::vector<uint8_t, FallibleAllocator<uint8_t>> storage;
  std::shared_ptr<const void> owner;  // keeps borrowed pixels alive, when not in storage
  // What changed, where the source knows: it counts its frames from 1 in
  // `sequence`, and `changedRows` are the rows that differ from its frame
  // `sequence - 1` (none: the same picture). 0: anything may have changed.
  uint64_t sequence = 0;
  std::vector<RowSpan> changedRows;

  // Tightly packed storage for the format and size; null when the memory
  // cannot be had (a tight `ulimit -v`), which a source handles as a frame
  // it cannot take.
  static std::shared_ptr<CVPixelBuffer> make(PixelFormat format, int width, int height);
  // The same picture in storage of its own, for keeping past the life of
  // borrowed pixels; null as make.
  static std::shared_ptr<CVPixelBuffer> copyOf(const CVPixelBuffer& pixels);
  bool borrowed() const { return owner != nullptr; }

 private:
  static std::shared_ptr<CVPixelBuffer> makeOrThrow(PixelFormat format, int width, int height);
};

enum class SampleFormat { S16, F32 };  // interleaved

struct AudioBlock {
  SampleFormat format = SampleFormat::S16;
  int sampleRate = 44100;
  int channels = 1;
  int frames = 0;
  std::vector<uint8_t> data;  // frames * channels samples
};

class CMSampleBuffer {
 public:
  CMSampleBuffer(CMTime presentationTime, std::shared_ptr<CVPixelBuffer> pixels)
      : _presentationTime(presentationTime), _payload(std::move(pixels)) {}
  CMSampleBuffer(CMTime presentationTime, AudioBlock audio)
      : _presentationTime(presentationTime), _payload(std::move(audio)) {}

  CMTime presentationTimeStamp() const { return _presentationTime; }
  // The frame, or null for audio.
  const CVPixelBuffer* imageBuffer() const {
    auto* pixels = std::get_if<std::shared_ptr<CVPixelBuffer>>(&_payload);
    return pixels ? pixels->get() : nullptr;
  }
  // The PCM, or null for video.
  const AudioBlock* audioBlock() const { return std::get_if<AudioBlock>(&_payload); }
  // The same frame (shared) or audio (copied) at another time.
  CMSampleBuffer withPresentationTime(CMTime time) const {
    CMSampleBuffer copy = *this;
    copy._presentationTime = time;
    return copy;
  }

 private:
  CMTime _presentationTime;
  std::variant<std::shared_ptr<CVPixelBuffer>, AudioBlock> _payload;
};

using CMSampleBufferRef = std::shared_ptr<const CMSampleBuffer>;

// A copy of `sample` at `presentationTime`; the frame's pixels are shared.
inline CMSampleBufferRef CMSampleBufferCreateCopyWithNewTiming(const CMSampleBufferRef& sample, CMTime presentationTime) {
  return std::make_shared<const CMSampleBuffer>(sample->withPresentationTime(presentationTime));
}

inline CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sample) {
  return sample ? sample->presentationTimeStamp() : kCMTimeInvalid;
}
