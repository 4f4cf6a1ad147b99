#pragma once
// The base of a broadcast extension's principal class. The broadcast host
// calls the callbacks; each does nothing unless a subclass overrides it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/foundation/NSError.h"
#include "platform/foundation/NSObject.h"
#include "platform/media/CMSampleBuffer.h"

enum RPSampleBufferType : int64_t {
  RPSampleBufferTypeVideo = 1,
  RPSampleBufferTypeAudioApp = 2,
  RPSampleBufferTypeAudioMic = 3,
};

using NSDictionary = std::map<std::string, std::string>;

class RPBroadcastSampleHandler : public NSObject {
 public:
  // Called once, on the host's main thread, before any sample.
  virtual void broadcastStartedWithSetupInfo(const NSDictionary& setupInfo) { (void)setupInfo; }
  // Called for every sample, on the host's delivery thread for its type.
  virtual void processSampleBuffer(const CMSampleBufferRef& sampleBuffer, int64_t sampleBufferType) {
    (void)sampleBuffer;
    (void)sampleBufferType;
  }
  virtual void broadcastPaused() {}
  virtual void broadcastResumed() {}
  // The user stopped the broadcast; the host waits for the call to return.
  virtual void broadcastFinished() {}

  // Ends the broadcast: the host stops delivering samples and the process
  // exits, with status 1 and the error's description on stderr when there is
  // an error, else 0. Returns at once; any thread.
  virtual void finishBroadcastWithError(NSErrorRef error) {
    if (_broadcastEnded) _broadcastEnded(std::move(error));
  }

  // Set by the host before the broadcast starts.
  void setBroadcastEndedHandler(std::function<void(NSErrorRef)> handler) { _broadcastEnded = std::move(handler); }

 private:
  std::function<void(NSErrorRef)> _broadcastEnded;
};
