#pragma once
// One record stream from a PulseAudio source (PipeWire's pulse server
// speaks the same): 16-bit mono at 44100 Hz, handed on in blocks of
// kBlockFrames, whatever pieces the server sends (with a low-latency player
// on the sink it sends 2,000 pieces of half a millisecond a second). Each
// block is stamped with when its first sample was taken, on the host's
// clock, from the stream's own timing (SoundClock). Reads wait in bounded
// steps, so that a stop is heard even from a source that has fallen silent.
//
// The stream is connected when it is opened and the server keeps what it
// records from then on (up to kKeptSeconds), so that a recording that
// starts later can begin with what was heard.
//
// Threads: one thread opens, reads and closes it.

#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/sound/PulseConnection.h"
#include "capture/sound/SoundClock.h"
#include "platform/foundation/NSError.h"

class PulseRecording {
 public:
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 1;
  // The AAC encoder's frame: 23 ms.
  static constexpr int kBlockFrames = 1024;
  // What the server keeps for a stream that is not read.
  static constexpr double kKeptSeconds = 4;
  // The name that records the default output's monitor (what apps play),
  // followed when the default output changes.
  static constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

  struct Block {
    std::vector<uint8_t> data;  // `frames` samples of kChannels, 16-bit
    int frames = 0;
    int64_t takenNanoseconds = 0;  // when its first sample was taken, on the host's clock
  };

  // Records `device` ("default": the server's default source;
  // kDefaultMonitor: the monitor of the server's default sink, by name);
  // null with `error` ("Cannot capture WHAT: why") when the server refuses.
  static std::unique_ptr<PulseRecording> open(const std::string& device, const std::string& what, NSErrorRef& error);
  ~PulseRecording();
  PulseRecording(const PulseRecording&) = delete;
  PulseRecording& operator=(const PulseRecording&) = delete;

  // The next block into `block`: true with kBlockFrames frames, or fewer
  // where the stream had a gap (what came before it ends there); false with
  // nothing once `stopping` is set, or with `error` set when the source or
  // the server went away.
  bool read(Block& block, const std::atomic<bool>& stopping, NSErrorRef& error);
  // The source recorded now (after a change of the default output, the new
  // one's monitor).
  const std::string& sourceName() const { return _source; }
  // Whether the server has sent anything yet (a monitor sends nothing until
  // its sink next renders). Any thread.
  bool heard() const { return _heard.load(std::memory_order_acquire); }

 private:
  PulseRecording() = default;
  NSErrorRef ended(const std::string& why) const;
  // When the piece about to be read was taken: now less the stream's
  // latency; absent before the server's first timing.
  std::optional<int64_t> pieceTaken() const;
  // Moves the stream to the default output's monitor when that changed.
  void followDefaultOutput();

  std::string _what;
  std::string _source;               // the source's name, as the server calls it
  bool _followsDefaultOutput = false;
  bool _defaultOutputChanged = false;  // set by the server's event, on this thread
  std::unique_ptr<PulseConnection> _connection;
  pa_stream* _stream = nullptr;
  SoundClock _clock{kRate};
  int64_t _position = 0;               // frames read from the stream, holes included
  std::vector<uint8_t> _pending;       // frames read but not yet handed on
  std::atomic<bool> _heard{false};     // set by the reading thread at the first piece
  int64_t _pendingPosition = 0;        // the stream position of _pending's first frame
};
