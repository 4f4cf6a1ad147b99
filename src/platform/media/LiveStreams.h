#pragma once
// Live streams to RTMP and SRT servers, sent the very packets the recording
// file gets (no second encoding): the picture and the first sound track, as
// FLV over RTMP and as MPEG-TS over SRT. Its writers (`writers()`) are a
// recording's, with every packet also handed to each stream (or, without
// the file, only to them).
//
// The network never touches the recording: each stream has a thread of its
// own and a queue bounded in media time, so a slow or stalled server makes
// that stream drop whole groups of pictures, never the file's packets and
// never the intake. A server that goes away is reconnected after a growing
// wait (1, 2, 4 ... 30 s), the stream resuming at the next key frame.
//
// Threads: writers() and finish() on the host's main thread; the packets
// come on the encoder threads; reports() from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/AVAssetWriter.h"

struct StreamReport {
  enum class State {
    Waiting,       // no packet yet: the recording has not begun
    Connecting,    // the first connection
    Live,          // the server takes the stream
    Reconnecting,  // lost or never reached; tried again after a wait (`reason` says why)
    Refused,       // the server refused the stream (a wrong key); tried again after a wait
    Failed,        // the address cannot be used; not tried again
    Ended,         // the broadcast ended and the stream was closed
  };
  std::string address;  // masked (StreamAddress.h): never the key
  State state = State::Waiting;
  std::string reason;           // why it is not live, when it is not
  double bitsPerSecond = 0;     // sent, over the last second or so
  int64_t groupsDropped = 0;    // groups of pictures left out
  int64_t framesDropped = 0;    // the video frames in them
  int64_t connections = 0;      // how many times it went live
  double secondsQueued = 0;     // what waits for the server, in media time
};

const char* streamStateName(StreamReport::State state);

class LiveStreams {
 public:
  struct Options {
    std::vector<std::string> addresses;  // rtmp://, rtmps://, srt:// (StreamAddress.h)
    bool fileToo = true;                 // false: no recording file, the streams alone
    double queueSeconds = 4;             // each stream's queue, in media time
  };
  static std::shared_ptr<LiveStreams> make(Options options);
  virtual ~LiveStreams() = default;

  virtual AVAssetWriterFactory& writers() = 0;
  // One report a stream, in the order of the addresses.
  virtual std::vector<StreamReport> reports() const = 0;
  // Sends what each stream still holds for up to `patience`, then closes
  // them and joins their threads. Once the writer has finished.
  virtual void finish(std::chrono::milliseconds patience) = 0;
};
