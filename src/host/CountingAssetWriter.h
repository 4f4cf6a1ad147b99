#pragma once
// The writer factory the host installs for a broadcast: its writers wrap
// those of the factory it wraps, and count for the status
// line what becomes of the video frames (refused while the writer is busy,
// appended), the sound blocks each sound track lost (refused while its
// queue was full), and where the file is written. Through it the host
// reaches the broadcast's writer when the broadcast pauses.

#include <memory>
#include <mutex>
#include <vector>

#include "host/RecordingStatistics.h"
#include "platform/media/AVAssetWriterWrapper.h"

class CountingAssetWriterFactory : public AVAssetWriterFactory {
 public:
  // `firstSoundTitle`, when given, names the first sound track by what the
  // host puts in it.
  CountingAssetWriterFactory(AVAssetWriterFactory& wrapped, RecordingStatistics& statistics,
                             std::string firstSoundTitle = {})
      : _wrapped(wrapped), _statistics(statistics), _firstSoundTitle(std::move(firstSoundTitle)) {}

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                            NSErrorRef& error) override;

  // Puts what the latest writer was given into its file (writeOutAppended),
  // so that a recorder killed from here on loses nothing of what came
  // before (but the one frame the encoder holds): for a pause. Waits a
  // second at most. Any thread.
  void writeOutAppended();
  // Ends the latest writer's timeline at `time`, the stop's instant
  // (endSessionAtSourceTime): before the recorder finishes it. Any thread.
  void endLatestSessionAt(CMTime time);

 private:
  std::mutex _mutex;
  std::weak_ptr<AVAssetWriter> _latest;  // guarded by _mutex
  AVAssetWriterFactory& _wrapped;
  RecordingStatistics& _statistics;
  const std::string _firstSoundTitle;
};

class CountingAssetWriter : public AVAssetWriterWrapper {
 public:
  CountingAssetWriter(std::shared_ptr<AVAssetWriter> target, RecordingStatistics& statistics,
                      std::string firstSoundTitle = {});
  ~CountingAssetWriter() override;

  // Puts a counting sink in front of the wrapped writer's sink of a video
  // or sound input; sound inputs are counted as tracks 1, 2 in the order added.
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override;
  void startSessionAtSourceTime(CMTime time) override;

 private:
  class CountingSink;
  class SoundSink;

  RecordingStatistics& _statistics;
  std::string _firstSoundTitle;  // given to the first sound input, then cleared
  std::vector<std::shared_ptr<AVAssetWriterInput>> _countedInputs;
  std::vector<std::unique_ptr<CountingSink>> _sinks;
  std::vector<std::unique_ptr<SoundSink>> _soundSinks;
  int _soundTracks = 0;
};
