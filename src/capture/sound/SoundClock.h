#pragma once
// When, on the host's clock, each sample of a capture stream was taken.
//
// The sound server says it for every piece of a stream it hands on (the
// piece's arrival less the stream's latency): right on average, but off by
// a millisecond or more each time, now and then by tens of ms, and wrong for
// the first few hundred ms of a new stream while the server sets its source
// up for it. And a source's own clock never runs at quite the host's pace
// (a sound card 0.2 % fast gains 120 ms in a minute).
//
// The clock starts once the readings agree with each other for
// kSettleNanoseconds (the stream's samples before are placed back from
// there, as the continuous stream they arrived as), but not on readings
// of a stream's first kYoungNanoseconds: the client library's timing of a
// new stream can be off by a constant (0.04 to 0.3 s, seen on monitors of
// sinks with low-latency players) that agrees with itself until one of its
// timing updates, up to 1.3 s in, sets it right at once; a clock started
// on it would step there, and leave a gap in the sound. It starts after
// kMostUnsettled at the arrival of its sound if the readings never agreed,
// then follows them with
// a delay-locked loop that learns both where the stream stands and how fast
// its source runs: its stamps are smooth, keep to the readings on average
// and follow a fast or slow source without steps. A reading far off the
// loop is ignored, unless the stream had really stopped (nothing arrived
// for that long: a device that was suspended and resumed), which starts it
// afresh at that reading, so that a real gap stays a gap of its length;
// readings that keep disagreeing settle it afresh.
//
// Threads: one thread at a time.

#include <cstdint>
#include <optional>

class SoundClock {
 public:
  // Readings that agree this long start the clock.
  static constexpr int64_t kSettleNanoseconds = 300'000'000;
  // A stream's readings are not trusted to start the clock for this long
  // after its first piece.
  static constexpr int64_t kYoungNanoseconds = 1'500'000'000;
  // Readings this far off the loop are not followed (PipeWire's move by 15 ms
  // in a stream's first seconds; the writer takes that up without a cut).
  static constexpr int64_t kFollowNanoseconds = 25'000'000;
  // A stop of the stream this long, with readings as far off, is a gap.
  static constexpr int64_t kGapNanoseconds = 30'000'000;
  // Readings that disagree with the loop this long settle it afresh; a
  // stream whose readings never agree is started after kMostUnsettled.
  static constexpr int64_t kMostDisagreement = 500'000'000;
  static constexpr int64_t kMostUnsettled = 2'500'000'000;
  // The server cannot have taken a sample after it arrived; a reading later
  // than this is wrong.
  static constexpr int64_t kLatestTaken = 5'000'000;

  enum class Reading {
    Unsettled,  // the clock is not (or no longer) started
    Started,    // the clock started (or settled afresh) here
    Followed,   // the loop followed it
    Ignored,    // far off the loop, or impossible
    Gap,        // the stream stopped for a while; the clock starts afresh here
  };

  // The clock starts only on readings that say the sound came within this
  // of being taken: a new stream's readings can say, for its first second
  // or two, that its sound was taken half a second before it came, while
  // it comes as it is played, and then move to the truth.
  static constexpr int64_t kMostSettlingLatency = 100'000'000;

  explicit SoundClock(int framesPerSecond, double bandwidthHertz = 0.1);

  // The piece of `frames` of the stream that begins at `position` (frames
  // since the stream began; never less than an earlier piece's) arrived at
  // `arrived`, and the server says its first sample was taken at `taken`
  // (host clock, ns); absent when the server has no timing yet.
  Reading observe(int64_t position, std::optional<int64_t> taken, int64_t arrived, int64_t frames);
  bool started() const { return _started; }
  // When the sample at `position` was taken, by the loop; only once started.
  int64_t timeAt(int64_t position) const;
  // How many of the source's frames pass in a second of the host's clock.
  double framesPerSecond() const { return 1e9 / _nanosecondsPerFrame; }

 private:
  int64_t nanosecondsOf(int64_t frames) const { return frames * 1'000'000'000 / _rate; }
  Reading settle(int64_t position, std::optional<int64_t> taken, int64_t arrived, int64_t frames);
  // Whether a reading can be right: not taken after it arrived.
  static bool possible(int64_t taken, int64_t arrived) { return taken <= arrived + kLatestTaken; }
  void startAt(int64_t position, int64_t taken);

  const int _rate;
  const double _omega;  // the loop's bandwidth, in radians a second
  bool _started = false;
  int64_t _position = 0;        // where the loop's estimate stands
  double _time = 0;             // when the frame at _position was taken, in ns
  double _nanosecondsPerFrame;  // the source's pace, learned
  // The readings that agree so far, while not started.
  struct Agreed {
    int64_t position, taken;
  };
  std::optional<Agreed> _agreedFirst, _agreedLast;
  std::optional<int64_t> _unsettledSince;  // arrival of the first piece while not started
  std::optional<int64_t> _firstArrival;    // of the stream's first piece
  std::optional<int64_t> _disagreeingSince;  // position of the first of the readings off the loop
  int64_t _lastPosition = 0, _lastArrived = 0;
  bool _anyPiece = false;
};
