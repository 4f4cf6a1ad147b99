/*
 * Counts what a recording's writer takes and refuses by placing a sink of its own between each
 * video or sound input and the sink the input already has. The factory wraps each writer it makes
 * and remembers the latest weakly, so that the host can flush it or end its session from another
 * thread. Calls are forwarded and their results passed back unchanged; only the statistics are
 * added on the side. The sinks belong to the writer and hold plain references, so the writer
 * detaches them from the inputs before it goes.
 */
#include "host/CountingAssetWriter.h"

#include <atomic>
#include <utility>
#include <variant>

class CountingAssetWriter::CountingSink : public AVAssetWriterInputSink {
 public:
  CountingSink(AVAssetWriterInputSink& wrapped, const AVAssetWriter& writer, RecordingStatistics& statistics)
      : _wrapped(wrapped), _writer(writer), _statistics(statistics) {}

  bool isReadyForMoreMediaData() override {
    bool ready = _wrapped.isReadyForMoreMediaData();
    // A failed writer is not busy: its refusals are not counted as such.
    if (!ready && !_writer.error()) _statistics.noteVideoReadinessRefused();
    return ready;
  }
  bool appendSampleBuffer(const CMSampleBufferRef& sample) override {
    bool taken = _wrapped.appendSampleBuffer(sample);
    _statistics.noteVideoAppend(taken);
    return taken;
  }
  void markAsFinished() override { _wrapped.markAsFinished(); }

 private:
  AVAssetWriterInputSink& _wrapped;
  const AVAssetWriter& _writer;
  RecordingStatistics& _statistics;
};

// A sound input's sink: a block the input is not ready for is dropped by
// the recorder, so each refusal (or refused append) is a block lost from
// that track, unless the writer has failed or the input is finished.
class CountingAssetWriter::SoundSink : public AVAssetWriterInputSink {
 public:
  SoundSink(AVAssetWriterInputSink& wrapped, const AVAssetWriter& writer, RecordingStatistics& statistics, int track)
      : _wrapped(wrapped), _writer(writer), _statistics(statistics), _track(track) {}

  bool isReadyForMoreMediaData() override {
    bool ready = _wrapped.isReadyForMoreMediaData();
    if (!ready) noteDropped();
    return ready;
  }
  bool appendSampleBuffer(const CMSampleBufferRef& sample) override {
    bool taken = _wrapped.appendSampleBuffer(sample);
    if (!taken) noteDropped();
    return taken;
  }
  void markAsFinished() override {
    // Set before the call is forwarded, so that refusals that come from finishing are not counted
    // as lost blocks.
    _finished.store(true, std::memory_order_relaxed);
    _wrapped.markAsFinished();
  }

 private:
  void noteDropped() {
    if (!_finished.load(std::memory_order_relaxed) && !_writer.error()) _statistics.noteSoundBlockDropped(_track);
  }
  AVAssetWriterInputSink& _wrapped;
  const AVAssetWriter& _writer;
  RecordingStatistics& _statistics;
  const int _track;
  std::atomic<bool> _finished{false};  // set by the finishing thread, read by the sound threads
};

std::shared_ptr<AVAssetWriter> CountingAssetWriterFactory::makeWriter(const std::string& path,
                                                                     const std::string& fileType, NSErrorRef& error) {
  auto writer = _wrapped.makeWriter(path, fileType, error);
  // A failed creation leaves the noted path and `_latest` as they were; `error` is the wrapped
  // factory's.
  if (!writer) return nullptr;
  _statistics.setWriterPath(path);
  auto counting = std::make_shared<CountingAssetWriter>(std::move(writer), _statistics, _firstSoundTitle);
  std::lock_guard<std::mutex> guard(_mutex);
  // Held weakly, so the factory does not prolong the writer's life; once the writer is gone,
  // `lock` gives null and the two calls below do nothing.
  _latest = counting;
  return counting;
}

void CountingAssetWriterFactory::writeOutAppended() {
  // Bounded: a pause must not wait long for a busy encoder.
  constexpr std::chrono::milliseconds kPatience{1000};
  std::shared_ptr<AVAssetWriter> writer;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    writer = _latest.lock();
  }
  // Called outside the lock, so a wait of up to a second does not block `makeWriter`; the shared
  // pointer keeps the writer alive meanwhile.
  if (writer) writer->writeOutAppended(kPatience);
}

void CountingAssetWriterFactory::endLatestSessionAt(CMTime time) {
  std::shared_ptr<AVAssetWriter> writer;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    writer = _latest.lock();
  }
  if (writer) writer->endSessionAtSourceTime(time);
}

CountingAssetWriter::CountingAssetWriter(std::shared_ptr<AVAssetWriter> target, RecordingStatistics& statistics,
                                         std::string firstSoundTitle)
    : AVAssetWriterWrapper(std::move(target)), _statistics(statistics), _firstSoundTitle(std::move(firstSoundTitle)) {}

CountingAssetWriter::~CountingAssetWriter() {
  // The inputs may outlive this writer; they must not reach its sinks.
  for (auto& input : _countedInputs) input->attach(nullptr);
}

void CountingAssetWriter::addInput(const std::shared_ptr<AVAssetWriterInput>& input) {
  if (input && input->mediaType() == AVMediaTypeAudio && !_firstSoundTitle.empty()) {
    // The exchange empties the stored title, so a second sound input keeps the title it came with.
    // It is done before the input is handed to the wrapped writer.
    input->setTitle(std::exchange(_firstSoundTitle, {}));
  }
  AVAssetWriterWrapper::addInput(input);
  // Read only after the wrapped writer has added the input, so that the counting sink goes in
  // front of the sink in place by then. With no sink there is nothing to forward to, and the input
  // is left uncounted.
  AVAssetWriterInputSink* added = input ? input->sink() : nullptr;
  if (!added) return;
  if (input->mediaType() == AVMediaTypeAudio) {
    // The increment comes first, so the first sound input is track 1 and the next is track 2.
    _soundSinks.push_back(std::make_unique<SoundSink>(*added, target(), _statistics, ++_soundTracks));
    _countedInputs.push_back(input);
    input->attach(_soundSinks.back().get());
    return;
  }
  auto* video = std::get_if<AVVideoOutputSettings>(&input->outputSettings());
  // An input that is neither sound nor has video output settings keeps its own sink and is not
  // counted.
  if (!video) return;
  _statistics.noteVideoFrameRate(video->expectedSourceFrameRate);
  _statistics.noteVideoSize(video->width, video->height);
  _sinks.push_back(std::make_unique<CountingSink>(*added, target(), _statistics));
  _countedInputs.push_back(input);
  input->attach(_sinks.back().get());
}

void CountingAssetWriter::startSessionAtSourceTime(CMTime time) {
  AVAssetWriterWrapper::startSessionAtSourceTime(time);
  _statistics.noteSessionStart(time);
}
