#pragma once
// One broadcast, from the command line's options to the exit status:
//   open()       takes the app group's recorder lock, opens the source and
//                answers the recorder's settings for its picture;
//   countDown()  --delay's countdown on the status line;
//   record()     starts the handler and delivers the source's samples until
//                something asks for the stop, and says what did; with
//                --replay it saves the buffer when asked (ReplaySaver);
//   finish()     the one way every stop takes, whatever asked for it;
//   close()      puts the recording where the user asked, lets its notice
//                show, shuts the services down and gives the exit status.
// run() does them in that order.
//
// Exit status: 0 when the broadcast ended without an error (or was stopped
// during the countdown), 1 when it ended with one, 2 when another recorder
// runs, the source cannot be opened or the writer would refuse the settings,
// 3 when the source was lost during the recording (what was recorded is
// saved, and the reason printed), 4 when the recording was saved but could
// not be moved where --output asked (it stays in the recordings folder, and
// the message says where; 4 outranks 3).
//
// Threads: every method on the main thread, which also runs the main queue
// (pause requests) while it waits. The handler's samples come on the
// source's delivery threads, through SampleRouting.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/SampleSource.h"
#include "capture/wayland/PortalShortcuts.h"
#include "capture/x11/X11KeyGrab.h"
#include "host/BroadcastOptions.h"
#include "host/BroadcastPause.h"
#include "host/BroadcastServices.h"
#include "host/PauseControls.h"
#include "host/RecorderLock.h"
#include "host/RefusedWriterFactory.h"
#include "host/RecordingStatistics.h"
#include "host/ReplaySaver.h"
#include "host/SampleRouting.h"
#include "host/StatusLine.h"
#include "host/StoredSoundDrops.h"
#include "host/StopSignals.h"
#include "host/StreamWatch.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"

class Broadcast {
 public:
  // What asked for the stop.
  enum class StopReason {
    Signal,       // Ctrl-C, a polite kill (also the window's death), the terminal closing, SIGUSR1/2,
                  // --keys' stop key
    HostApp,      // the host app's stop request (scr-host stop)
    Duration,     // --duration ran out
    SourceEnded,  // the source ran out or was lost
    Ended,        // the handler ended the broadcast itself: a failed start, a writer that failed
  };

  // How long the live streams may take, once the recording is finished, to
  // send what they still hold.
  static constexpr std::chrono::milliseconds kStreamEndPatience{3000};

  explicit Broadcast(BroadcastOptions options);
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  int run();

  // Absent when the broadcast can record; else the exit status, the reason
  // printed.
  std::optional<int> open();
  // False when a stop came first (a signal or the host app's request, from
  // the broadcast's construction on): nothing is recorded.
  bool countDown();
  StopReason record();
  // Stops the source first, so that its last samples reach the handler (a
  // still screen's picture lasting until the stop; a stop right after the
  // start first waits briefly for the source's first picture, whichever way
  // it came, so that the screen as it was is saved), gives the handler the
  // sound still held for mixing, and then lets the handler's own stop for
  // `reason` run: the host app's request as the handler observes it, every
  // other stop as the user's. Returns once the handler has finished.
  void finish(StopReason reason);
  int close();

 private:
  std::optional<int> takeRecorderLock();
  std::optional<int> openSource();
  std::optional<int> answerSettings();
  void makeHandler();
  void startDelivering();
  void startReplaySaves();
  void grabKeys();
  // Keeps in the store, for host apps, which way the keys work and what
  // went wrong (kKeysWayKey); any thread.
  void tellKeys(const char* way, const std::string& problem);
  void applyPause(PauseControls::Request request);
  // Ends the recording at the stop's instant, and waits for the source's
  // samples up to it; the end, where the stop sets one.
  std::optional<int64_t> endAtTheStop(StopReason reason);
  void awaitFirstPicture();
  std::optional<StopReason> stopAsked();
  bool stopAskedBeforeTheStart() const;
  // True when the host app asked for a stop after this process started:
  // scr-host stop notes its request's time in the store before it posts.
  static bool hostAppAskedStopSinceLaunch(NSUserDefaults& store);
  std::string recordingState() const;
  bool hasEnded();

  const BroadcastOptions _options;
  RecordingStatistics _statistics;
  std::atomic<bool> _hostAppAskedStop{false};  // set on the bus's delivery thread
  std::atomic<bool> _finishing{false};         // read by the signal watcher
  BroadcastServices _services;
  // When the host app's stored settings give a video the writer refuses:
  // why, and the writer factory that gives the handler's start that error.
  std::optional<NSErrorRef> _storedSettingsRefused;
  std::optional<RefusedWriterFactory> _refusedWriters;
  std::optional<platform::ScopedOverride<AVAssetWriterFactory>> _refusedWritersSlot;
  StopSignals _signals;
  std::optional<RecorderLock> _recorderLock;
  std::string _keptChoice;  // the file that keeps the user's screen-sharing choice
  std::unique_ptr<SampleSource> _source;
  std::shared_ptr<NSUserDefaults> _hostStore;  // the host's own keys; null without a store
  // With --stream, from the recording's start; before the status line, which
  // asks it for its text until the line stops, so that it outlives the line.
  std::optional<StreamWatch> _streamWatch;
  std::optional<StatusLine> _status;
  std::optional<StoredSoundDrops> _storedSoundDrops;  // the sound blocks each track lost, for the host app
  BroadcastPause _pause;
  std::chrono::steady_clock::time_point _deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point _pausedSince;
  std::unique_ptr<RPBroadcastSampleHandler> _handler;
  std::optional<RecordingWatch> _watch;  // the levels and the guard, while it delivers
  std::optional<SampleRouting> _routing;
  std::optional<PauseControls> _pauseControls;
  std::optional<ReplaySaver> _replaySaver;  // with --replay, while the broadcast records
  std::unique_ptr<X11KeyGrab> _keys;        // with --keys on X11, while the broadcast records
  std::unique_ptr<PortalShortcuts> _portalKeys;  // with --keys elsewhere, the portal's
  std::atomic<bool> _keyAskedStop{false};   // set on the keys' thread
  bool _delivering = false;

  // What the handler and the source report of the broadcast's end.
  std::mutex _endMutex;
  bool _ended = false;                // guarded by _endMutex: the handler ended the broadcast
  NSErrorRef _error;                  // guarded by _endMutex: with this error
  NSErrorRef _sourceLost;             // guarded by _endMutex: why the source ended, when it was lost
  std::atomic<bool> _sourceRanOut{false};  // set on a delivery thread
};
