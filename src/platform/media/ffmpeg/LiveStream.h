#pragma once
// One live stream: its queue (StreamQueue) and the thread that connects to
// the server, sends the queue's packets in order, and on a failure waits
// (1, 2, 4 ... 30 s, from 1 again once it was live) and connects anew,
// starting at a key frame. Each connection's timestamps start at 0, the
// sound shifted with the picture, so its A/V sync is the file's.
//
// A write or a connection that makes no progress for kStallSeconds is
// broken off (FFmpeg's interrupt callback), as is everything once finish()'s
// patience runs out: a server can hold up nothing but its own stream.
//
// Threads: push() on the encoder threads (never blocks on the network);
// report() on any; start() and finish() on the owner's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/NSError.h"
#include "platform/media/LiveStreams.h"
#include "platform/media/ffmpeg/StreamQueue.h"

struct StreamTrack {
  std::shared_ptr<AVCodecParameters> parameters;
  AVRational timeBase{1, 1};
  int64_t priming = 0;  // in timeBase: the encoder's leading samples, stamped from 0 in the file
};

class LiveStream {
 public:
  static constexpr double kStallSeconds = 5;
  static constexpr double kLongestWait = 30;
  static constexpr int64_t kSocketBufferBytes = 256 << 10;

  LiveStream(std::string address, StreamTrack video, std::optional<StreamTrack> audio, double queueSeconds);
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  bool start(NSErrorRef& error);
  void push(QueuedPacket packet) { _queue.push(std::move(packet)); }
  StreamReport report();
  // Sends what the queue holds until `until`, then breaks off and joins.
  void finish(std::chrono::steady_clock::time_point until);

  // The wait before the `attempt`th retry in a row (0 first): 1, 2, 4 ... 30 s.
  static double waitBefore(int attempt);

 private:
  struct Connection;
  enum class Outcome { Connected, Unreachable, Refused, Unusable, Stopped };

  void run();
  Outcome connect(std::unique_ptr<Connection>& connection, std::string& reason);
  // Sends until the queue is drained at the end (true) or a write fails (false).
  bool sendAll(Connection& connection, std::string& reason);
  bool send(Connection& connection, const QueuedPacket& packet, std::string& reason);
  void setState(StreamReport::State state, std::string reason = {});
  bool sleepFor(double seconds);  // false when the stream ends first
  // Closes a failed connection at once: what its buffer holds is not sent.
  void discard(std::unique_ptr<Connection>& connection);
  static int interrupted(void* self);

  const std::string _address;
  const std::string _masked;
  const StreamTrack _video;
  const std::optional<StreamTrack> _audio;
  StreamQueue _queue;
  std::thread _thread;

  std::atomic<bool> _ending{false};    // finish() asked: drain, then close
  std::atomic<bool> _aborting{false};  // finish()'s patience ran out: break off whatever runs
  std::atomic<bool> _discarding{false};  // a failed connection is being closed
  // When the network call under way began (steady clock, ns); 0 when none runs.
  std::atomic<int64_t> _callSince{0};
  std::atomic<int64_t> _bytesSent{0};

  mutable std::mutex _mutex;
  std::condition_variable _wake;
  StreamReport::State _state = StreamReport::State::Waiting;  // guarded by _mutex
  std::string _reason;                                        // guarded by _mutex
  int64_t _connections = 0;                                   // guarded by _mutex
  bool _done = false;                                         // guarded by _mutex: the thread is at its end
  std::chrono::steady_clock::time_point _rateSince = std::chrono::steady_clock::now();  // guarded by _mutex
  int64_t _rateBytes = 0;     // guarded by _mutex: _bytesSent at _rateSince
  double _bitsPerSecond = 0;  // guarded by _mutex
};
