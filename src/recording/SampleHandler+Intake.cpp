// Sample intake: the writer start at the first video frame, the heartbeat and
// the frame pacing.

#include <cmath>
#include <mutex>

#include "app_group/SCRAppGroupKeys.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/StartThread.h"
#include "platform/foundation/SystemClock.h"
#include "recording/SampleHandler.h"

namespace {

// Keeps a sample counted as in flight for as long as it is in the intake.
class InFlight {
 public:
  explicit InFlight(SamplesInFlight& samples) : _samples(samples) { _samples.enter(); }
  ~InFlight() { _samples.leave(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  SamplesInFlight& _samples;
};

}  // namespace

void SampleHandler::processSampleBuffer(const CMSampleBufferRef& sampleBuffer, int64_t sampleBufferType) {
  if (!sampleBuffer) return;
  InFlight inFlight(_samplesInFlight);
  if (_isEndWriting.load(std::memory_order_seq_cst)) return;
  if (sampleBufferType != RPSampleBufferTypeVideo && !isWriting()) return;
  CMTime presentationTime = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
  if (!isWriting()) startWriterAtTime(presentationTime);
  heartbeat(presentationTime);
  routeSample(sampleBuffer, sampleBufferType);
}

void SampleHandler::heartbeat(CMTime presentationTime) {
  double seconds = CMTimeGetSeconds(presentationTime);
  // Truncated toward zero; not a number counts as 0, and times beyond the
  // 64-bit range are held at its ends rather than converted undefined.
  int64_t second = 0;
  if (std::isnan(seconds)) second = 0;
  else if (seconds >= 9223372036854775807.0) second = INT64_MAX;
  else if (seconds <= -9223372036854775808.0) second = INT64_MIN;
  else second = static_cast<int64_t>(seconds);

  int64_t last = _writeSeconds.load(std::memory_order_relaxed);
  while (last < second) {
    // Only the thread that raises the second writes the store, so the value
    // never moves backwards and each second is written once.
    if (_writeSeconds.compare_exchange_weak(last, second, std::memory_order_relaxed)) {
      if (NSUserDefaults* store = groupUserDefault()) {
        store->setInteger(static_cast<int64_t>(platform::clock().timeIntervalSince1970()),
                          kSCRRecordScreenLastWriteTimeKey);
      }
      endIfTheWriterFailed();
      return;
    }
  }
}

void SampleHandler::routeSample(const CMSampleBufferRef& sampleBuffer, int64_t sampleBufferType) {
  switch (sampleBufferType) {
    case RPSampleBufferTypeAudioMic:
      if (_micAudioWriterInput && _micAudioWriterInput->isReadyForMoreMediaData())
        _micAudioWriterInput->appendSampleBuffer(sampleBuffer);
      break;
    case RPSampleBufferTypeAudioApp:
      if (_appAudioWriterInput && _appAudioWriterInput->isReadyForMoreMediaData())
        _appAudioWriterInput->appendSampleBuffer(sampleBuffer);
      break;
    case RPSampleBufferTypeVideo:
      if (!_assetWriterInput || !_assetWriterInput->isReadyForMoreMediaData()) break;
      if (skipFrame(CMSampleBufferGetPresentationTimeStamp(sampleBuffer))) break;
      _keyFrameNumber.fetch_add(1, std::memory_order_relaxed);
      _assetWriterInput->appendSampleBuffer(sampleBuffer);  // the result is not examined
      break;
    default:
      break;
  }
}

void SampleHandler::startWriterAtTime(CMTime time) {
  if (!_startLock || !_assetWriter) return;
  std::lock_guard<NSLock> guard(*_startLock);
  if (isWriting()) return;
  if (!_assetWriter->startWriting()) {
    finishBroadcastWithError(_assetWriter->error());
    return;
  }
  _assetWriter->startSessionAtSourceTime(time);
  _startTime = time;  // published by the release of _isWriting
  setIsWriting(true);
}

bool SampleHandler::skipFrame(CMTime time) {
  int64_t kept = keyFrameNumber();
  if (kept < 1) return false;
  // startTime is set together with isWriting; before that it is the zero
  // time, whose seconds are not a number, so the frame is kept.
  CMTime start = isWriting() ? _startTime : CMTime{};
  double elapsed = CMTimeGetSeconds(time) - CMTimeGetSeconds(start);
  if (!(elapsed > 0)) return false;
  double rate = static_cast<double>(kept + 1) / elapsed;
  return rate > static_cast<double>(_fps);
}

void SampleHandler::endIfTheWriterFailed() {
  // Once a second, on the sample thread that raised the heartbeat: a writer
  // that failed while recording (a full disk) takes nothing more, so the
  // recording ends now with its error rather than at the user's stop. The
  // finish runs on a thread of its own, since it waits for the samples in
  // flight, this one among them.
  if (!isWriting() || _broadcastEndedEarly.load()) return;
  NSErrorRef failure = _assetWriter->error();
  if (!failure || _writerFailureHandled.exchange(true)) return;
  NSErrorRef refused;
  if (!startThread(_writerFailureFinisher, "that ends the recording", [this, failure] { broadcastFinishedWithError(failure); },
                   refused)) {
    _writerFailureHandled = false;  // the next heartbeat tries again
  }
}
