#pragma once
// The writer factory the host installs for a broadcast: its writers forward
// every call to the writers of the factory it wraps, and count for the status
// line what becomes of the video frames (refused while the writer is busy,
// appended) and where the file is written.

#include <memory>
#include <vector>

#include "host/RecordingStatistics.h"
#include "platform/media/AVAssetWriter.h"

class CountingAssetWriterFactory : public AVAssetWriterFactory {
 public:
  CountingAssetWriterFactory(AVAssetWriterFactory& wrapped, RecordingStatistics& statistics)
      : _wrapped(wrapped), _statistics(statistics) {}

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                            NSErrorRef& error) override;

 private:
  AVAssetWriterFactory& _wrapped;
  RecordingStatistics& _statistics;
};

class CountingAssetWriter : public AVAssetWriter {
 public:
  CountingAssetWriter(std::shared_ptr<AVAssetWriter> wrapped, RecordingStatistics& statistics);
  ~CountingAssetWriter() override;

  using AVAssetWriter::canAddInput;
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) override {
    return _wrapped->canAddInput(input, reason);
  }
  // Puts a counting sink in front of the wrapped writer's sink of a video input.
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override;
  bool startWriting() override { return _wrapped->startWriting(); }
  void startSessionAtSourceTime(CMTime time) override;
  void finishWritingWithCompletionHandler(std::function<void()> handler) override {
    _wrapped->finishWritingWithCompletionHandler(std::move(handler));
  }
  NSErrorRef error() const override { return _wrapped->error(); }

 private:
  class CountingSink;

  std::shared_ptr<AVAssetWriter> _wrapped;
  RecordingStatistics& _statistics;
  std::vector<std::shared_ptr<AVAssetWriterInput>> _countedInputs;
  std::vector<std::unique_ptr<CountingSink>> _sinks;
};
