#pragma once
// One track of a writer. The input is made on its own and attached to a
// writer by addInput; until then it is never ready and takes nothing.

#include <atomic>
#include <memory>
#include <string>

#include "platform/media/AVOutputSettings.h"
#include "platform/media/CMSampleBuffer.h"

// What a writer puts behind an input it has added.
class AVAssetWriterInputSink {
 public:
  virtual ~AVAssetWriterInputSink() = default;
  virtual bool isReadyForMoreMediaData() = 0;
  virtual bool appendSampleBuffer(const CMSampleBufferRef& sample) = 0;
  virtual void markAsFinished() = 0;
};

class AVAssetWriterInput {
 public:
  static std::shared_ptr<AVAssetWriterInput> assetWriterInputWithMediaType(const std::string& mediaType,
                                                                           const AVOutputSettings& outputSettings) {
    return std::make_shared<AVAssetWriterInput>(mediaType, outputSettings);
  }
  AVAssetWriterInput(std::string mediaType, AVOutputSettings outputSettings)
      : _mediaType(std::move(mediaType)), _outputSettings(std::move(outputSettings)) {}

  const std::string& mediaType() const { return _mediaType; }
  const AVOutputSettings& outputSettings() const { return _outputSettings; }
  bool expectsMediaDataInRealTime() const { return _expectsMediaDataInRealTime; }
  void setExpectsMediaDataInRealTime(bool realTime) { _expectsMediaDataInRealTime = realTime; }
  // The track's title in the file (its metadata's common title), which
  // players list it by; empty for none. Set before the input is added.
  const std::string& title() const { return _title; }
  void setTitle(std::string title) { _title = std::move(title); }

  // False while the writer's queue for this input is full, before the input
  // is attached and after it is finished. Any thread.
  bool isReadyForMoreMediaData() const {
    auto* sink = _sink.load(std::memory_order_acquire);
    return sink && sink->isReadyForMoreMediaData();
  }
  // Hands the sample to the writer and returns at once; false when it was not
  // taken. Any thread.
  bool appendSampleBuffer(const CMSampleBufferRef& sample) {
    auto* sink = _sink.load(std::memory_order_acquire);
    return sink && sample && sink->appendSampleBuffer(sample);
  }
  // Later appends are refused.
  void markAsFinished() {
    if (auto* sink = _sink.load(std::memory_order_acquire)) sink->markAsFinished();
  }

  // Called by the writer that adds the input; the writer outlives its inputs'
  // use (the recorder holds both for the life of the broadcast).
  void attach(AVAssetWriterInputSink* sink) { _sink.store(sink, std::memory_order_release); }
  // What is attached now; a writer that wraps another puts its own sink in
  // front of this one.
  AVAssetWriterInputSink* sink() const { return _sink.load(std::memory_order_acquire); }

 private:
  const std::string _mediaType;
  const AVOutputSettings _outputSettings;
  bool _expectsMediaDataInRealTime = false;
  std::string _title;
  std::atomic<AVAssetWriterInputSink*> _sink{nullptr};  // set once by addInput, read by sample threads
};
