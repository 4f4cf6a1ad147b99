#pragma once
// The writer factory the host installs for a broadcast: its writers wrap
// those of the factory it wraps, and count for the status
// line what becomes of the video frames (refused while the writer is busy,
// appended) and where the file is written.

#include <memory>
#include <vector>

#include "host/RecordingStatistics.h"
#include "platform/media/AVAssetWriterWrapper.h"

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

class CountingAssetWriter : public AVAssetWriterWrapper {
 public:
  CountingAssetWriter(std::shared_ptr<AVAssetWriter> target, RecordingStatistics& statistics);
  ~CountingAssetWriter() override;

  // Puts a counting sink in front of the wrapped writer's sink of a video input.
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override;
  void startSessionAtSourceTime(CMTime time) override;

 private:
  class CountingSink;

  RecordingStatistics& _statistics;
  std::vector<std::shared_ptr<AVAssetWriterInput>> _countedInputs;
  std::vector<std::unique_ptr<CountingSink>> _sinks;
};
