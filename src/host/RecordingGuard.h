#pragma once
// Watches a recording for the mistakes that lose one without a word: a
// chosen sound source silent for `after` (a muted microphone, an app that
// plays elsewhere), or a picture that has been black, or has not changed at
// all, for `after` from the start (a window that was closed, a screen that
// is not shared). It sees only values: each sound block's loudest sample
// and each frame's look, at their times in the recording (the paused time
// left out, as in the file), so its clock is the recording's and a test
// feeds it without waiting. A source's silence is measured on its own
// blocks' times, since its blocks may come later than the picture's (a
// sound server's buffer, a clock that settles first); one that gives none
// is silent from the start, once kFirstSoundLateness has passed too.
// The recording itself is never changed.
//
// Threads: none of its own; the caller serializes the calls.

#include <cstdint>
#include <optional>
#include <string>

class RecordingGuard {
 public:
  enum class Sound { App = 0, Mic = 1 };
  // A block whose loudest sample is under this (about -60 dB of full
  // scale) is silence: a working microphone in a quiet room is louder.
  static constexpr double kSilence = 0.001;
  static constexpr int64_t kDefaultAfterNanoseconds = 10'000'000'000;
  // How much later than the picture a source's first block may come: the
  // sound capture hands its blocks on once its clock agrees with the
  // stream's, up to 2 s in.
  static constexpr int64_t kFirstSoundLateness = 2'000'000'000;

  struct Watched {
    // The sound sources the user chose; a source that gives a block is
    // watched from then on too (a file's or the test picture's tracks).
    bool app = false, mic = false;
    int64_t afterNanoseconds = kDefaultAfterNanoseconds;
  };
  // What a frame looks like, as PictureLook.h finds it.
  struct Look {
    bool black = false;
    uint64_t fingerprint = 0;  // equal for equal pictures
  };

  explicit RecordingGuard(Watched watched) : _watched(watched) {}

  // A sound block of `which` at `at` (ns in the recording), `peak` its
  // loudest sample from 0 to 1.
  void sound(Sound which, int64_t at, double peak);
  void picture(int64_t at, const Look& look);
  // Once the picture showed something and changed, its look no longer
  // matters: picture() need not be told it, only the time (see timePassed).
  bool pictureSettled() const { return _sawLight && _sawChange; }
  void timePassed(int64_t at) { saw(at); }
  // What is wrong as of the latest time seen, in words ("the microphone
  // has been silent for 10 s"; the same words while it stays so); empty
  // when nothing is.
  std::string warning() const;

 private:
  void saw(int64_t at);
  int64_t silentFor(Sound which) const;

  Watched _watched;
  std::optional<int64_t> _start;  // the first time seen
  int64_t _latest = 0;
  std::optional<int64_t> _lastBlock[2];         // the latest block's time
  std::optional<int64_t> _lastLoud[2];          // the last block louder than silence
  std::optional<Look> _firstLook;
  bool _sawLight = false, _sawChange = false;   // since the start
};
