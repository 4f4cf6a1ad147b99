// Finishing: the user's stop, the host app's stop request, and the sequence
// that completes, moves and reports the recording.

#include "app_group/SCRAppGroupKeys.h"
#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/SystemClock.h"
#include "recording/SampleHandler.h"

namespace {

// What the finishing thread and the writer's completion share for one finish.
// The completion writes it before leaving the group; the finishing thread
// reads it after the wait returns.
struct FinishState {
  NSErrorRef error;
};

constexpr double kPauseBeforeEndingSeconds = 0.1;

}  // namespace

void SampleHandler::broadcastPaused() {}

void SampleHandler::broadcastResumed() {}

void SampleHandler::broadcastFinished() { broadcastFinishedWithError(nullptr); }

void SampleHandler::onStopNoti() { broadcastFinishedWithError(nullptr); }

void SampleHandler::addStopRequestObservers() {
  scr_groupRegisterForNoti(kSCRRecordScreenNotiStop);
  NSNotificationCenter::defaultCenter().addObserver(
      this, [this](const NSNotification&) { onStopNoti(); }, kSCRRecordScreenNotiStop, nullptr);
  _stopObserversAdded = true;
}

void SampleHandler::broadcastFinishedWithError(NSErrorRef error) {
  {
    std::unique_lock<std::mutex> lock(_finishMutex);
    if (_finishRequested) {
      // A repeated request: the first one reports; this one only waits, so
      // that no caller returns before the file is final.
      _finishCompleted.wait(lock, [this] { return _finishDone; });
      return;
    }
    _finishRequested = true;
  }
  // With no writer the start failed, and with an early end the outcome is
  // already recorded and the broadcast ended: nothing to finish or report.
  if (_assetWriter && !_broadcastEndedEarly.load()) runFinishingSequence(std::move(error));
  std::lock_guard<std::mutex> guard(_finishMutex);
  _finishDone = true;
  _finishCompleted.notify_all();
}

void SampleHandler::runFinishingSequence(NSErrorRef error) {
  _isEndWriting.store(true, std::memory_order_seq_cst);
  _samplesInFlight.waitUntilNoneInside();
  NSUserDefaults* store = groupUserDefault();
  if (store) store->setInteger(SCRRecordScreenStateFinishing, kSCRRecordScreenStateKey);
  _assetWriterInput->markAsFinished();
  _appAudioWriterInput->markAsFinished();
  _micAudioWriterInput->markAsFinished();

  auto finish = std::make_shared<FinishState>();
  finish->error = std::move(error);
  _finishGroup = std::make_shared<DispatchGroup>();
  _finishGroup->enter();
  _assetWriter->finishWritingWithCompletionHandler([this, finish] {
    if (NSErrorRef writerError = _assetWriter->error()) {
      finish->error = writerError;  // the file stays in the temporary folder
    } else {
      NSErrorRef moveError;
      moveTmpVideoToVideoPath(moveError);
      if (moveError) finish->error = moveError;
    }
    _finishGroup->leave();
  });
  _finishGroup->wait();

  if (finish->error) {
    // The text first, so that a host that sees state 3 reads this failure's
    // text and not an earlier one's.
    if (store) {
      store->setObject(describe(finish->error), kSCRRecordScreenStateErrorMsgKey);
      store->setInteger(SCRRecordScreenStateFailed, kSCRRecordScreenStateKey);
    }
  } else {
    if (store) store->setInteger(SCRRecordScreenStateCompleted, kSCRRecordScreenStateKey);
    scr_sendGroupNotification(kSCRRecordScreenNotiRecordSuccess);
    pushSuccessNotification();
  }
  SystemClock::sleepForTimeInterval(kPauseBeforeEndingSeconds);
  RPBroadcastSampleHandler::finishBroadcastWithError(finish->error);
}
