#pragma once
// What the recorder's window shows and lets the user do now, worked out from
// what a host app learns: the shared store's state, heartbeat and pause,
// the success signal, and the exit status of the scr-broadcast it started.
// No toolkit here: the window only shows a View and passes on the clicks.
// Times are whole seconds on the wall clock (the store's own unit). Not
// thread-safe: the window's thread alone calls it.

#include <cstdint>
#include <optional>
#include <string>

class RecorderPanel {
 public:
  enum class Phase {
    Idle,         // nothing records: Record may be pressed
    CountingDown, // Record was pressed with a delay, which our scr-broadcast counts
    Starting,     // the countdown is over; the recording has not begun
    Recording,
    Paused,
    Finishing,    // the file is being completed
    Saved,        // the last recording was saved
    Failed,       // the last recording failed, or could not start
  };

  // The store, as read at one moment.
  struct Reading {
    int64_t state = 0;      // the recorder's state key (0: none yet)
    bool paused = false;
    int64_t lastStart = 0;  // when the latest recording began
    int64_t lastWrite = 0;  // the heartbeat
    std::optional<std::string> error;
    // A recorder holds a file it writes (see RecorderLiveness.h): a paused
    // one writes no heartbeat but is still there.
    bool recorderWriting = false;
    // The recorder keeps only a replay buffer (scr-broadcast --replay): a
    // success signal while it runs is a piece saved, not its end, and its
    // end saves no file.
    bool replay = false;
    // Its live streams in a few words (WindowStream.h's streamsInWords),
    // said beside the recording's state; empty when it streams nothing.
    std::string streams;
    // When the recorder's countdown ends, in ms since 1970 (kCountdownEndsAtKey):
    // written once its source is open, after the user picked a window.
    int64_t countdownEndsAt = 0;
  };

  struct View {
    Phase phase = Phase::Idle;
    bool canRecord = false, canPause = false, canResume = false, canStop = false;
    bool canChangeSettings = false;
    bool canSaveReplay = false;  // a replay recording runs, paused or not
    std::string status;   // a line in plain words
    std::string failure;  // why the last recording failed; empty otherwise
    int64_t elapsed = 0;  // recorded seconds, pauses left out
  };

  // The user asked for a recording that starts in `delay` seconds. False
  // (and nothing changes) while a recording is on. True: the window starts
  // scr-broadcast at once, which counts the delay itself, so that the
  // picture begins the moment the countdown ends.
  // With `picksWindow` (--window select) the user first clicks the window
  // to record, which the status says; the countdown begins once the
  // recorder has it.
  bool record(int64_t delay, int64_t now, bool picksWindow = false);
  // The window started scr-broadcast at `now` (or could not: `launched`
  // false, with why).
  void launched(bool launched, int64_t now, const std::string& why = {});
  // Stop was pressed: during the countdown it cancels the recording (the
  // window stops its scr-broadcast, which then records nothing).
  void stopPressed();
  // The store, read each second and on each change.
  void read(const Reading& reading, int64_t now);
  // The success signal came: the recording was saved, or, while a replay
  // recording runs, a piece of it.
  void saved();
  // Our scr-broadcast ended with `status`; `lastWords` is the last line it
  // printed to its error output.
  void exited(int status, const std::string& lastWords);

  View view(int64_t now) const;

 private:
  bool recordingOn() const;
  bool replayRuns() const {
    return (_phase == Phase::Recording || _phase == Phase::Paused) && _reading.replay;
  }
  // Before the recorder's first picture.
  bool beforeTheStart() const { return _phase == Phase::CountingDown || _phase == Phase::Starting; }
  // Adds up the paused time from what the store says of the pause.
  void countPauses(const Reading& reading, int64_t now);
  // A recording on: whether it records, is paused, finishes, or has ended.
  void followRecording(const Reading& reading, int64_t now);

  Phase _phase = Phase::Idle;
  int64_t _startAt = 0;      // when the countdown ends
  int64_t _delay = 0;
  bool _picking = false;     // the user is to click the window first
  bool _ours = false;        // our scr-broadcast runs
  int64_t _launchedAt = 0;   // when we started it
  Reading _reading;
  int64_t _pausedSince = 0;  // 0: not paused
  int64_t _pausedSeconds = 0;
  std::string _failure;
  std::string _note;         // said beside a saved recording (it ended early)
  bool _stopAsked = false;
};

// The phase's name for the window's state label and for tests.
const char* phaseName(RecorderPanel::Phase phase);
