#pragma once
// The extension's principal class: one object per broadcast. It chooses the
// recording's files, reads the settings, configures the writer, takes the
// samples, and finishes and moves the file, reporting to the host app through
// the shared store and cross-process notifications.
//
// Threads: the host calls the start and the callbacks on threads of its own;
// samples may arrive on several threads at once. The start completes before
// the first sample. After the writer has started, the sample path takes no
// lock and never waits.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/replaykit/RPBroadcastSampleHandler.h"
#include "platform/foundation/CGGeometry.h"
#include "platform/foundation/DispatchGroup.h"
#include "platform/foundation/NSLock.h"
#include "platform/foundation/NSUserDefaults.h"
#include "platform/media/AVAssetWriter.h"
#include "recording/SamplesInFlight.h"

class SampleHandler : public RPBroadcastSampleHandler {
 public:
  SampleHandler() = default;
  ~SampleHandler() override;

  // Broadcast callbacks.
  void broadcastStartedWithSetupInfo(const NSDictionary& setupInfo) override;
  void processSampleBuffer(const CMSampleBufferRef& sampleBuffer, int64_t sampleBufferType) override;
  void broadcastPaused() override;
  void broadcastResumed() override;
  void broadcastFinished() override;
  // The early end: records the outcome (the error's text and state 3, or
  // state 4 without an error), deletes the temporary file and ends the
  // broadcast. Its caller's thread; no lock, no wait.
  void finishBroadcastWithError(NSErrorRef error) override;

  // Start.
  void setupRecordParam(NSErrorRef& error);
  void setupWriter(NSErrorRef& error);
  // The video size for a screen of `screenSize` points: the standard size's
  // smaller side across the screen's narrow side, both sides multiples of 4.
  CGSize renderSizeWithAspectRatio(CGSize screenSize);
  // The shared store, or null when there is none (reads give 0, writes go nowhere).
  NSUserDefaults* groupUserDefault();
  std::optional<std::string> groupDirPath();

  // Files.
  std::optional<std::string> videoDirPath();
  std::optional<std::string> tmpVideoDirPath();
  std::optional<std::string> getVideoSavePath(NSErrorRef& error);
  std::optional<std::string> getTmpVideoSavePath(NSErrorRef& error);
  void moveTmpVideoToVideoPath(NSErrorRef& error);

  // Intake.
  void startWriterAtTime(CMTime time);
  bool skipFrame(CMTime time);

  // Finishing. Only the first request runs the sequence; a later one writes
  // and posts nothing and returns once the first has completed.
  void broadcastFinishedWithError(NSErrorRef error);
  void onStopNoti();

  // Completion notice and texts.
  void pushSuccessNotification();
  std::string getStopReason();
  std::optional<std::string> getSystemLanguageFull();

  // Accessors. None takes a lock.
  const std::optional<std::string>& savePath() const { return _savePath; }
  void setSavePath(std::optional<std::string> path) { _savePath = std::move(path); }
  const std::optional<std::string>& savePathTmp() const { return _savePathTmp; }
  void setSavePathTmp(std::optional<std::string> path) { _savePathTmp = std::move(path); }
  bool isWriting() const { return _isWriting.load(std::memory_order_acquire); }
  void setIsWriting(bool writing) { _isWriting.store(writing, std::memory_order_release); }
  const std::shared_ptr<AVAssetWriter>& assetWriter() const { return _assetWriter; }
  void setAssetWriter(std::shared_ptr<AVAssetWriter> writer) { _assetWriter = std::move(writer); }
  const std::shared_ptr<AVAssetWriterInput>& assetWriterInput() const { return _assetWriterInput; }
  void setAssetWriterInput(std::shared_ptr<AVAssetWriterInput> input) { _assetWriterInput = std::move(input); }
  const std::shared_ptr<AVAssetWriterInput>& appAudioWriterInput() const { return _appAudioWriterInput; }
  void setAppAudioWriterInput(std::shared_ptr<AVAssetWriterInput> input) { _appAudioWriterInput = std::move(input); }
  const std::shared_ptr<AVAssetWriterInput>& micAudioWriterInput() const { return _micAudioWriterInput; }
  void setMicAudioWriterInput(std::shared_ptr<AVAssetWriterInput> input) { _micAudioWriterInput = std::move(input); }
  int64_t fps() const { return _fps; }
  void setFps(int64_t fps) { _fps = fps; }
  int64_t bitRate() const { return _bitRate; }
  void setBitRate(int64_t bitRate) { _bitRate = bitRate; }
  CGSize stdSize() const { return _stdSize; }
  void setStdSize(CGSize size) { _stdSize = size; }
  int64_t writeSeconds() const { return _writeSeconds.load(std::memory_order_relaxed); }
  void setWriteSeconds(int64_t seconds) { _writeSeconds.store(seconds, std::memory_order_relaxed); }
  void setVideoDirPath(std::optional<std::string> path) { _videoDirPath = std::move(path); }
  void setTmpVideoDirPath(std::optional<std::string> path) { _tmpVideoDirPath = std::move(path); }
  // Written under the start lock before isWriting is released; read only
  // after isWriting has been seen true.
  CMTime startTime() const { return _startTime; }
  void setStartTime(CMTime time) { _startTime = time; }
  int64_t keyFrameNumber() const { return _keyFrameNumber.load(std::memory_order_relaxed); }
  void setKeyFrameNumber(int64_t number) { _keyFrameNumber.store(number, std::memory_order_relaxed); }

 private:
  void heartbeat(CMTime presentationTime);
  void endIfTheWriterFailed();
  void routeSample(const CMSampleBufferRef& sampleBuffer, int64_t sampleBufferType);
  void addStopRequestObservers();
  void runFinishingSequence(NSErrorRef error);

  std::optional<std::string> _savePath;
  std::optional<std::string> _savePathTmp;
  std::atomic<bool> _isWriting{false};  // read on every sample; set once under _startLock
  std::shared_ptr<AVAssetWriter> _assetWriter;
  std::shared_ptr<AVAssetWriterInput> _assetWriterInput;
  std::shared_ptr<AVAssetWriterInput> _appAudioWriterInput;
  std::shared_ptr<AVAssetWriterInput> _micAudioWriterInput;
  int64_t _fps = 0;
  int64_t _bitRate = 0;
  CGSize _stdSize;
  std::atomic<int64_t> _writeSeconds{0};  // the heartbeat's second; sample threads race to raise it
  std::optional<std::string> _videoDirPath;
  std::optional<std::string> _tmpVideoDirPath;
  CMTime _startTime;  // published through _isWriting
  // Written by every kept frame, so it has a cache line of its own: the next
  // field starts a new line, and the flag that every sample reads stays
  // shared among the sample threads instead of bouncing with each frame.
  alignas(64) std::atomic<int64_t> _keyFrameNumber{0};  // sample threads count kept frames
  alignas(64) std::atomic<bool> _isEndWriting{false};   // set by finishing, read by every sample
  std::unique_ptr<NSLock> _startLock;
  std::shared_ptr<DispatchGroup> _finishGroup;

  // Samples between the entry and the end of routing; finishing drains it.
  SamplesInFlight _samplesInFlight;
  // Set by the early end: the outcome is recorded and the broadcast is over.
  // Read once per finish, so where it lies does not matter.
  std::atomic<bool> _broadcastEndedEarly{false};
  bool _stopObserversAdded = false;
  // Set by the first sample thread that finds the writer failed; it starts
  // the finishing thread, which the destructor joins.
  std::atomic<bool> _writerFailureHandled{false};
  std::thread _writerFailureFinisher;

  std::mutex _finishMutex;
  std::condition_variable _finishCompleted;
  bool _finishRequested = false;  // guarded by _finishMutex
  bool _finishDone = false;       // guarded by _finishMutex
};
