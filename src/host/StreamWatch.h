#pragma once
// What the broadcast host tells of its live streams: each change of a
// stream's state as a note (a warning when it is not live), the streams in
// the shared store for the host apps (kLiveStreamsKey, written when a
// stream's state changes and about once a second while any is live), and
// a short text for the status line. Only masked addresses ever leave it.
//
// Threads: its own, which polls the streams twice a second; statusText()
// from any; stop() on the owner's, once the streams have finished.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/LiveStreams.h"

class NSUserDefaults;

class StreamWatch {
 public:
  // `store` may be null: nothing is kept then.
  StreamWatch(std::shared_ptr<LiveStreams> streams, NSUserDefaults* store);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  std::string statusText() const;
  // Takes the streams' last reports (their end), tells and stores them, and
  // stops the thread.
  void stop();

  // The reports as the store keeps them (a JSON array).
  static std::string stored(const std::vector<StreamReport>& reports);
  // One stream in words: "rtmp://host/live/****: live, 2.1 Mbit/s, 3 groups dropped".
  static std::string described(const StreamReport& report);

 private:
  void run();
  void look(bool last);

  const std::shared_ptr<LiveStreams> _streams;
  NSUserDefaults* const _store;
  mutable std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;                // guarded by _mutex
  std::vector<StreamReport> _last;       // guarded by _mutex
  std::chrono::steady_clock::time_point _storedAt;  // guarded by _mutex
  std::thread _thread;
};
