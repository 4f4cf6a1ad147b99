#pragma once
// What every copy of a recording's packets shares (the rewrite at the
// finish, the index-only copy, the recovery): the source opened, an output
// with the same tracks, the priming moved before 0, and each track's packets
// held a step so that every packet gets a duration. Each copy runs its own
// loop over these.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/media/ffmpeg/FFmpegSupport.h"

// Opens the recording at `source`, reading through `io` when given. Nothing
// is decoded to learn more about its tracks: each is taken as the file's
// header describes it. Null with `error` set on failure.
InputContextPtr openRecording(const std::string& source, AVIOContext* io, NSErrorRef& error);

// An MP4 output for `destination` with the tracks of `input` (read from
// `source`), their names and the recording's creation time; its header is
// not yet written. Null with `error` set on failure, or when the input holds
// no video.
OutputContextPtr outputLike(AVFormatContext* input, const std::string& source, const std::string& destination,
                            NSErrorRef& error);

// Opens `destination` for `output` and writes the header of a regular MP4
// whose index goes before the media, so that a player (a browser) starts
// before the whole file has arrived.
bool beginRegularMp4(AVFormatContext* output, const std::string& destination, NSErrorRef& error);
// Writes the index and closes the file, seeing a failed close.
bool endRegularMp4(AVFormatContext* output, const std::string& destination, NSErrorRef& error);

// Copies the packets of `input` (read from `source`) into a new regular MP4
// at `destination`, each moved back by its track's priming, leaving out
// those `leaveOut` names (absent: none). A read that fails ends the copy
// with that error, unless `tornEndIsTheEnd`: a file cut short lists packets
// it never got, and what it did get of the other tracks after them is still
// copied; it fails only when nothing could be. `seconds`, when given, gets
// the copy's length.
// On failure, false with `error` set; the partial destination stays.
using PacketFilter = std::function<bool(const AVPacket& packet, const AVStream& in)>;
bool copyToRegularMp4(AVFormatContext* input, const std::string& source, const std::string& destination,
                      const std::vector<int64_t>& primingSamples, const PacketFilter& leaveOut, bool tornEndIsTheEnd,
                      double* seconds, NSErrorRef& error);

// Moves `packet` of the track `in` back by that track's priming samples
// (`primingSamples` per track; absent or 0: none): the encoder's leading
// samples, which the edit list of a regular MP4 hides before time 0.
void shiftPriming(AVPacket& packet, const AVStream& in, const std::vector<int64_t>& primingSamples);

// Each track's packet is held until the next one comes, so that a packet
// without a duration (the last of a fragmented file has none) gets one: the
// time to the next, or for the last the time to the track's end that the
// fragments tell (else the one before); a track's only packet lasts until
// the copy's end.
class HeldPackets {
 public:
  // Writes a packet already in the output's time base; below 0 it failed.
  using Write = std::function<int(AVPacket* packet)>;

  // The packets held are shifted by `primingSamples` (shiftPriming).
  HeldPackets(AVFormatContext* input, AVFormatContext* output, Write write,
              const std::vector<int64_t>& primingSamples = {});

  // Takes `packet`'s reference, and writes the one held before on its track.
  // Gives what the write gave, or 0.
  int hold(AVPacket* packet);
  // Writes what is still held, the tracks whose last packet has a length
  // first: they set the end.
  int flush();

  int64_t count() const { return _count; }  // packets taken
  double end() const { return _end; }       // seconds, of the latest written

 private:
  int writeHeld(size_t index, int64_t nextDts);
  // Where the track ends, for its last packet; AV_NOPTS_VALUE where the
  // fragments do not tell.
  int64_t lastPacketEnd(size_t index) const;

  AVFormatContext* const _input;
  AVFormatContext* const _output;
  const Write _write;
  std::vector<PacketPtr> _held;
  std::vector<bool> _holding;
  std::vector<int64_t> _lastDuration;
  std::vector<int64_t> _shift;  // each track's priming, in its time base
  int64_t _count = 0;
  double _end = 0;
};
