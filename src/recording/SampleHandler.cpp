// Session start, settings, writer configuration and the early end.

#include "recording/SampleHandler.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "app_group/SCRRecordSettings.h"
#include "platform/uikit/UIScreen.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/SystemClock.h"
#include "recording/RecordingNames.h"

namespace {

// Prepares a recording and ends one early. The start callback loads the parameters first, because
// the writer needs the temporary path, frame rate, standard size and bit rate they leave in the
// members; it then configures the writer, and marks the recording as running once both have
// succeeded. A failure in either goes to finishBroadcastWithError, which records the outcome in
// the shared store before it passes the error to the base class. The writer is configured here but
// not started: that waits for the first video frame.
int64_t wallClockSeconds() {
  // Seconds since 1970 fit easily; truncation is toward zero.
  return static_cast<int64_t>(platform::clock().timeIntervalSince1970());
}

// Guards the casts to int32_t in setupWriter, which are undefined for a value out of range. A
// double holds both limits exactly, so 2147483647 passes and 2147483648 does not. Not a number
// fails the comparisons and counts as not fitting.
bool fitsInt32(double value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

std::string settingsText(const SampleHandler& handler) {
  // As the stored whole number, also at the limits of int64, where a
  // conversion back from the double would overflow.
  auto number = [](double value) {
    // The longest int64 text, -9223372036854775808, has 20 characters, so 32 leaves room for it
    // and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return std::string(text);
  };
  return "standard size " + number(handler.stdSize().width) + " x " + number(handler.stdSize().height) + " from " +
         kSCRRecordScreenWidthKey + " and " + kSCRRecordScreenHeightKey + ", bit rate " +
         std::to_string(handler.bitRate()) + " from " + kSCRRecordScreenBitRateKey;
}

}  // namespace

SampleHandler::~SampleHandler() {
  // The finishing thread works on this object, so it must end before the members go. Destroying a
  // std::thread that is still joinable would also terminate the process.
  if (_writerFailureFinisher.joinable()) _writerFailureFinisher.join();
  // The centers hold this object's address; they must not call it once gone.
  if (_stopObserversAdded) {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    scr_groupUnregisterForNoti(kSCRRecordScreenNotiStop);
  }
}

NSUserDefaults* SampleHandler::groupUserDefault() { return SCRAppGroupManager::instance().groupUserDefault(); }

std::optional<std::string> SampleHandler::groupDirPath() { return SCRAppGroupManager::instance().groupDirPath(); }

void SampleHandler::broadcastStartedWithSetupInfo(const NSDictionary&) {
  NSErrorRef paramError;
  setupRecordParam(paramError);
  if (paramError) {
    finishBroadcastWithError(paramError);
    return;
  }
  NSErrorRef writerError;
  setupWriter(writerError);
  if (writerError) {
    finishBroadcastWithError(writerError);
    return;
  }
  int64_t now = wallClockSeconds();
  if (NSUserDefaults* store = groupUserDefault()) {
    store->setInteger(SCRRecordScreenStateRecording, kSCRRecordScreenStateKey);
    // Both times come from one clock reading, so the last write time is already current before a
    // sample arrives; the heartbeat moves it on from there.
    store->setInteger(now, kSCRRecordScreenLastStartTimeKey);
    store->setInteger(now, kSCRRecordScreenLastWriteTimeKey);
  }
  addStopRequestObservers();
}

void SampleHandler::setupRecordParam(NSErrorRef& error) {
  _savePath = getVideoSavePath(error);
  // A missing path without an error also stops here, before a temporary path is set. The start
  // then goes on to setupWriter, which reports the absent temporary path as the error.
  if (error || !_savePath) return;
  _savePathTmp = getTmpVideoSavePath(error);
  if (error || !_savePathTmp) return;

  SCRRecordSettings settings = SCRStoredRecordSettings(groupUserDefault());
  _fps = settings.fps;
  _stdSize = {static_cast<double>(settings.stdWidth), static_cast<double>(settings.stdHeight)};
  _bitRate = settings.bitRate;
  // startWriterAtTime returns at once while this lock is null, so the writer cannot be started
  // through it before the settings above are in place.
  _startLock = std::make_unique<NSLock>();
}

CGSize SampleHandler::renderSizeWithAspectRatio(CGSize screen) { return SCRRenderSize(screen, _stdSize); }

void SampleHandler::setupWriter(NSErrorRef& error) {
  if (!_savePathTmp) {
    error = NSError::make(NSCocoaErrorDomain, 0, "The recording has no temporary file path");
    return;
  }
  auto writer = AVAssetWriter::assetWriterWithURL(*_savePathTmp, AVFileTypeMPEG4, error);
  if (error) return;

  CGRect bounds = UIScreen::mainScreen().bounds();
  CGSize render = renderSizeWithAspectRatio(bounds.size);
  if (!fitsInt32(render.width) || !fitsInt32(render.height)) {
    error = NSError::make(NSCocoaErrorDomain, 0,
                          "The video size that the settings give on this screen is too large to record (" +
                              settingsText(*this) + ")");
    return;
  }
  AVVideoOutputSettings videoSettings{static_cast<int32_t>(render.width), static_cast<int32_t>(render.height),
                                      AVVideoCodecTypeH264, _bitRate, _fps};
  auto videoInput = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, videoSettings);
  // The samples come live and cannot be held back: routeSample drops one whose input is not ready
  // instead of waiting for it.
  videoInput->setExpectsMediaDataInRealTime(true);

  AVAudioOutputSettings audioSettings{kAudioFormatMPEG4AAC, 44100, 1};
  auto appAudioInput = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, audioSettings);
  auto micAudioInput = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, audioSettings);
  appAudioInput->setExpectsMediaDataInRealTime(true);
  micAudioInput->setExpectsMediaDataInRealTime(true);
  appAudioInput->setTitle(kSCRAppAudioTrackTitle);
  micAudioInput->setTitle(kSCRMicrophoneTrackTitle);

  const std::pair<const char*, std::shared_ptr<AVAssetWriterInput>> inputs[] = {
      {"video", videoInput}, {"app audio", appAudioInput}, {"microphone", micAudioInput}};
  for (const auto& [name, input] : inputs) {
    std::string reason;
    // The null test comes first, so canAddInput is not called without a writer; the reason then
    // stays empty and the message says "no writer".
    if (!writer || !writer->canAddInput(input, &reason)) {
      // The refusal error, in the Cocoa domain with code 0; its text says why.
      error = NSError::make(NSCocoaErrorDomain, 0,
                            std::string("The writer refused the ") + name + " input: " +
                                (reason.empty() ? "no writer" : reason) + " (" + settingsText(*this) + ")");
      return;
    }
    writer->addInput(input);
  }
  // The members are set after all three inputs were accepted. A refusal returns earlier and leaves
  // them as they were, so the sample path never sees a partly configured writer from here.
  _assetWriter = writer;
  _assetWriterInput = videoInput;
  _appAudioWriterInput = appAudioInput;
  _micAudioWriterInput = micAudioInput;
}

void SampleHandler::finishBroadcastWithError(NSErrorRef error) {
  // Raised before the store is written, so that endIfTheWriterFailed, which tests it, does not
  // start a second ending from a later heartbeat.
  _broadcastEndedEarly.store(true);
  if (NSUserDefaults* store = groupUserDefault()) {
    if (error) {
      // The message is written ahead of the state, so the failed state is not set before its text.
      store->setObject(describe(error), kSCRRecordScreenStateErrorMsgKey);
      store->setInteger(SCRRecordScreenStateFailed, kSCRRecordScreenStateKey);
    } else {
      store->setInteger(SCRRecordScreenStateCompleted, kSCRRecordScreenStateKey);
    }
  }
  // The outcome of the removal is not examined: a file that cannot be deleted does not keep the
  // broadcast from ending.
  if (_savePathTmp) NSFileManager::defaultManager().removeItemAtPath(*_savePathTmp, nullptr);
  RPBroadcastSampleHandler::finishBroadcastWithError(error);
}
