#include "host/Broadcast.h"
#include "host/ProcessLaunch.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "capture/HostClock.h"
#include "host/NSExtensionDeclarations.h"
#include "host/RecordingSettings.h"
#include "host/RecordingWatch.h"
#include "host/SampleSources.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainQueue.h"
#include "recording/RecordingNames.h"
#include "platform/foundation/NSUserDefaults.h"
#include "platform/uikit/UIScreen.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

namespace {

// How long after the broadcast a pending notice may still take to show.
constexpr double kNoticeGraceSeconds = 2.0;
// How long past the recording's end its last sound may come.
constexpr double kMostSoundLagSeconds = 0.3;
// How long a stop right after the start waits for the source's first picture.
constexpr double kFirstPictureWaitSeconds = 2.0;

std::chrono::steady_clock::duration durationOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The extension's frame rate, asked once the source is open, since reading
// the settings may create the store. The source keeps it within what it
// grabs at; here it only must not wrap.
GrabPacing grabPacing(RecordingStatistics& statistics) {
  GrabPacing pacing{nullptr, [&statistics] { statistics.noteVideoFrameLeftOut(); }};
  if (const NSExtensionPreferredFrameRate::Reader& rate = NSExtensionPreferredFrameRate::registered()) {
    pacing.framesPerSecond = [rate] {
      return static_cast<int>(std::clamp<int64_t>(rate(), 0, std::numeric_limits<int>::max()));
    };
  }
  return pacing;
}

int refused(const std::string& why) {
  std::fprintf(stderr, "scr-broadcast: %s\n", why.c_str());
  return 2;
}

}  // namespace

Broadcast::Broadcast(BroadcastOptions options)
    : _options(std::move(options)),
      _services(_options, _statistics,
                [this] {
                  _hostAppAskedStop = true;
                  MainQueue::main().wake();
                }),
      _signals([this] { return _finishing.load(); }) {}

Broadcast::~Broadcast() = default;

int Broadcast::run() {
  if (std::optional<int> status = open()) return *status;
  // A stop that came while the source opened, or during the countdown, ends
  // the broadcast before the handler starts: nothing reaches the store.
  if (!countDown()) {
    _status->finish(nullptr);
    std::fprintf(stderr, "scr-broadcast: stopped before the recording began; nothing was recorded\n");
    return 0;
  }
  finish(record());
  return close();
}

std::optional<int> Broadcast::open() {
  if (std::optional<int> status = takeRecorderLock()) return status;
  if (std::optional<int> status = openSource()) return status;
  if (std::optional<int> status = answerSettings()) return status;
  _status.emplace(_options.quiet, _statistics);
  makeHandler();
  return std::nullopt;
}

std::optional<int> Broadcast::takeRecorderLock() {
  // One recorder per app group; a second is refused before it opens
  // anything. The container also keeps the user's screen-sharing choice.
  const std::string& group = NSExtensionAppGroup::registered();
  if (group.empty()) return std::nullopt;
  std::optional<std::string> container = platform::fileManager().containerURLForSecurityApplicationGroupIdentifier(group);
  if (!container) return std::nullopt;
  _keptChoice = *container + "/Library/Preferences/screencast-restore-token";
  std::string refusal;
  _recorderLock = RecorderLock::take(*container, refusal);
  if (!_recorderLock) return refused(refusal);
  return std::nullopt;
}

bool Broadcast::hostAppAskedStopSinceLaunch(NSUserDefaults& store) {
  // The bus has heard every request since the services began listening; one
  // posted while this program was still loading left only its time.
  std::optional<int64_t> launched = launchedAtMilliseconds();
  return launched && store.integerForKey(kStopRequestedAtKey) >= *launched;
}

std::optional<int> Broadcast::openSource() {
  // A stop while the source opens (the user picking a window) cancels it.
  NSErrorRef error;
  _source = makeSampleSource(_options, [this] { return stopAskedBeforeTheStart(); }, _keptChoice,
                             grabPacing(_statistics), error);
  if (!_source) return refused(describe(error));
  return std::nullopt;
}

std::optional<int> Broadcast::answerSettings() {
  CGSize screen = _source->screenSize();
  double scale = _source->screenScale();
  if (_options.screenGiven) {
    screen = {_options.screenWidth, _options.screenHeight};
    scale = _options.screenScale;
  }
  const CGSize pixels{screen.width * scale, screen.height * scale};
  _hostStore = platform::userDefaultsProvider().initWithSuiteName(NSExtensionAppGroup::registered());
  _storedSoundDrops.emplace(_hostStore.get(), _statistics);
  if (_hostStore && hostAppAskedStopSinceLaunch(*_hostStore)) _hostAppAskedStop = true;
  answerRecordingSettings(_options, pixels, _hostStore.get(), _services.settings);
  // A video the writer would refuse: for what the user typed, refused here
  // before anything is written; for what the host app stored, the handler's
  // start fails on it, so that the host app reads in the store why nothing
  // was recorded.
  if (std::string why = videoRefusal(pixels); !why.empty()) {
    if (refusedWithoutStoredSettings(_options, pixels, _hostStore.get(), _services.settings)) return refused(why);
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    _storedSettingsRefused.emplace(NSError::make(SCRMediaErrorDomain, 0, why));
    _refusedWriters.emplace(*_storedSettingsRefused);
    _refusedWritersSlot.emplace(*_refusedWriters);
  }
  UIScreen::mainScreen().setBounds(screen, scale);
  return std::nullopt;
}

void Broadcast::makeHandler() {
  _handler = NSExtensionPrincipalClass::registered()();
  _handler->setBroadcastEndedHandler([this](NSErrorRef error) {
    {
      std::lock_guard<std::mutex> guard(_endMutex);
      if (!_ended) {
        _ended = true;
        _error = std::move(error);
      }
    }
    MainQueue::main().wake();
  });
}

bool Broadcast::countDown() {
  // The source is open (the window picked): host apps count down from here.
  if (_hostStore) {
    const double delay = _storedSettingsRefused ? 0 : _options.delaySeconds.value_or(0);
    const auto endsAt = std::chrono::system_clock::now() + durationOf(delay);
    _hostStore->setInteger(
        std::chrono::duration_cast<std::chrono::milliseconds>(endsAt.time_since_epoch()).count(), kCountdownEndsAtKey);
  }
  // Nothing to count down to when the start will fail.
  if (!_options.delaySeconds || _storedSettingsRefused) return true;
  const auto begin = std::chrono::steady_clock::now() + durationOf(*_options.delaySeconds);
  MainQueue::main().runUntil([&] {
    const double left = std::chrono::duration<double>(begin - std::chrono::steady_clock::now()).count();
    _status->setState("starting in " + std::to_string(static_cast<int>(std::ceil(std::max(left, 0.0)))) + " s");
    return left <= 0 || stopAskedBeforeTheStart();
  });
  return !stopAskedBeforeTheStart();
}

bool Broadcast::stopAskedBeforeTheStart() const { return _signals.asked() || _hostAppAskedStop; }

Broadcast::StopReason Broadcast::record() {
  _handler->broadcastStartedWithSetupInfo({});
  if (_options.durationSeconds) _deadline = std::chrono::steady_clock::now() + durationOf(*_options.durationSeconds);
  // Pause and resume, on the main queue: the paused time is left out of the
  // file and of --duration.
  if (_hostStore) {
    _hostStore->setInteger(0, kPausedKey);
    _hostStore->setInteger((_services.replay && !_options.replaySaveOnStop) || _options.noFile ? 1 : 0,
                           kEndsWithoutFileKey);
    if (!_services.streams) _hostStore->setObject("[]", kLiveStreamsKey);
  }
  _pauseControls.emplace([this](PauseControls::Request request) { applyPause(request); });
  if (!hasEnded()) startDelivering();
  if (_services.replay && _delivering) startReplaySaves();
  if (_services.streams) {
    _streamWatch.emplace(_services.streams, _hostStore.get());
    _status->showStreams([this] { return _streamWatch->statusText(); });
  }
  if (_hostStore) {
    _hostStore->setObject(_options.keys ? kKeysWayDesktop : "", kKeysWayKey);
    _hostStore->setObject("", kKeysProblemKey);
  }
  if (_options.keys && _delivering) grabKeys();
  std::optional<StopReason> reason;
  MainQueue::main().runUntil([&] { return (reason = stopAsked()).has_value(); });
  return *reason;
}

void Broadcast::startDelivering() {
  const bool desktop = recordsTheDesktop(_options);
  const RecordingGuard::Watched watched{desktop && _options.appAudio != "none", desktop && _options.mic != "none",
                                        static_cast<int64_t>(_options.warnAfterSeconds * 1e9)};
  _watch.emplace(_hostStore.get(), watched, [this](const std::string& warning) {
    _status->setWarning(warning);
    if (warning.empty()) logNote("the recording looks right again");
    else logWarning("check the recording: " + warning);
  });
  _routing.emplace(*_handler, SoundTracks::of(_options), _pause, _statistics, &*_watch);
  if (_options.durationSeconds) _routing->end().lastFor(*_options.durationSeconds);
  _delivering = true;
  _status->setState(recordingState());
  _source->start([this](const CMSampleBufferRef& sample, RPSampleBufferType type) { _routing->deliver(sample, type); },
                 [this](NSErrorRef reason) {
                   {
                     std::lock_guard<std::mutex> guard(_endMutex);
                     _sourceLost = std::move(reason);
                   }
                   _sourceRanOut = true;
                   MainQueue::main().wake();
                 });
}

void Broadcast::startReplaySaves() {
  std::string folder = _options.output.value_or(std::string());
  if (folder.empty()) {
    // The recordings folder, where the recorder's own finish puts a file.
    const std::string& group = NSExtensionAppGroup::registered();
    auto container = platform::fileManager().containerURLForSecurityApplicationGroupIdentifier(group);
    folder = container.value_or(".") + "/" + kSCRRecordingsFolder;
    NSErrorRef ignored;
    platform::fileManager().createDirectoryAtPath(folder, true, ignored);
  }
  _replaySaver.emplace(_services.replay, folder);
  std::shared_ptr<ReplayBuffer> replay = _services.replay;
  _status->showHeld([replay] { return static_cast<double>(replay->bytesHeld()); });
}

void Broadcast::grabKeys() {
  auto onMain = [this](PauseControls::Request request) {
    return [this, request] { MainQueue::main().async([this, request] { applyPause(request); }); };
  };
  struct Key {
    const char* id;
    const char* description;
    std::string name;
    std::function<void()> pressed;
  };
  std::vector<Key> keys{{"toggle-pause", "Pause or resume the recording", _options.keys->togglePause,
                         onMain(PauseControls::Request::Toggle)},
                        {"stop", "Stop the recording", _options.keys->stop, [this] {
                           _keyAskedStop = true;
                           MainQueue::main().wake();
                         }}};
  if (_services.replay) {
    keys.push_back({"save-replay", "Save the replay", _options.keys->saveReplay, onMain(PauseControls::Request::SaveReplay)});
  }
  NSErrorRef error;
  // An X11 display takes a grab; elsewhere (Wayland) only the desktop can
  // bind keys, through its portal.
  const char* x11 = std::getenv("DISPLAY");
  if (!recordsThroughPortal(_options) && ((x11 && *x11) || !_options.display.empty())) {
    std::vector<X11KeyGrab::Binding> bindings;
    for (Key& key : keys) {
      std::string problem;
      if (auto parsed = parseX11Key(key.name, problem)) bindings.push_back({key.name, *parsed, std::move(key.pressed)});
    }
    std::vector<std::string> refused;
    _keys = X11KeyGrab::grab(_options.display, std::move(bindings), refused, error);
    std::string problem;
    for (const std::string& key : refused) problem += (problem.empty() ? "" : "; ") + key + " is held by another program";
    if (_keys) logNote("keys: grabbed on the X11 display");
    else logWarning("the keys are not grabbed: " + (problem = describe(error)));
    tellKeys(_keys ? kKeysWayX11 : kKeysWayDesktop, problem);
    return;
  }
  std::vector<PortalShortcuts::Shortcut> shortcuts;
  for (Key& key : keys) shortcuts.push_back({key.id, key.description, portalTrigger(key.name), std::move(key.pressed)});
  _portalKeys = PortalShortcuts::bind(
      std::move(shortcuts),
      [this](NSErrorRef failed) {
        if (failed) logWarning("the keys are not bound: " + describe(failed));
        else logNote("keys: bound through the desktop portal's GlobalShortcuts");
        tellKeys(failed ? kKeysWayDesktop : kKeysWayPortal, failed ? describe(failed) : "");
      },
      error);
  if (!_portalKeys) {
    logWarning("the keys are not bound: " + describe(error));
    tellKeys(kKeysWayDesktop, describe(error));
  }
}

void Broadcast::tellKeys(const char* way, const std::string& problem) {
  if (!_hostStore) return;
  _hostStore->setObject(problem, kKeysProblemKey);
  _hostStore->setObject(way, kKeysWayKey);
}

void Broadcast::applyPause(PauseControls::Request request) {
  if (!_delivering || hasEnded() || _finishing) return;
  if (request == PauseControls::Request::SaveReplay) {
    if (_replaySaver) {
      _replaySaver->request();
    } else {
      logNote("there is no replay to save: this broadcast records a file (scr-broadcast --replay keeps one)");
    }
    return;
  }
  const int64_t now = HostClock::nowNanoseconds();
  const bool toPause =
      request == PauseControls::Request::Pause || (request == PauseControls::Request::Toggle && !_pause.paused());
  if (toPause && _pause.pause(now)) {
    _pausedSince = std::chrono::steady_clock::now();
    _handler->broadcastPaused();
    // What was recorded is in the file before the store says "paused": a
    // kill during the pause loses nothing before it.
    _services.writers.writeOutAppended();
    _status->setState("paused");
    if (_hostStore) _hostStore->setInteger(1, kPausedKey);
  } else if (!toPause && _pause.resume(now)) {
    if (_deadline != std::chrono::steady_clock::time_point::max()) {
      _deadline += std::chrono::steady_clock::now() - _pausedSince;
    }
    _handler->broadcastResumed();
    _status->setState(recordingState());
    if (_hostStore) _hostStore->setInteger(0, kPausedKey);
  }
}

std::optional<Broadcast::StopReason> Broadcast::stopAsked() {
  if (hasEnded()) return StopReason::Ended;
  if (_signals.asked() || _keyAskedStop) return StopReason::Signal;
  if (_hostAppAskedStop) return StopReason::HostApp;
  if (_sourceRanOut) return StopReason::SourceEnded;
  if (!_pause.paused() && std::chrono::steady_clock::now() >= _deadline) return StopReason::Duration;
  return std::nullopt;
}

void Broadcast::finish(StopReason reason) {
  _finishing = true;
  _status->setState("finishing");
  _keys.reset();
  _portalKeys.reset();
  // A save under way completes first; the end then saves the buffer only
  // when asked to.
  if (_replaySaver) {
    _replaySaver->stop();
    logNote(_replaySaver->summary());
    _replaySaver.reset();
  }
  if ((_services.replay && !_options.replaySaveOnStop) || _options.noFile) _services.endsWithoutFile = true;
  std::optional<int64_t> end;
  if (_delivering && reason != StopReason::SourceEnded) {
    awaitFirstPicture();
    end = endAtTheStop(reason);
  }
  if (_delivering) _source->stop();
  _delivering = false;
  if (_routing) _routing->flush();
  if (end) _services.writers.endLatestSessionAt(HostClock::timeFromNanoseconds(*end));
  if (hasEnded()) return;  // the handler ended it, with its outcome recorded
  if (reason == StopReason::HostApp) _services.stopRequest.deliver();
  // Every other stop, and a request that no observer took, as the user's.
  if (!hasEnded()) _handler->broadcastFinished();
}

std::optional<int64_t> Broadcast::endAtTheStop(StopReason reason) {
  // The file ends at the stop's instant: for --duration the length asked
  // after its first frame, which the routing knows; for any other stop,
  // now. While paused, what came before the pause is all there is.
  if (_statistics.videoFramesOffered.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const int64_t now = HostClock::nowNanoseconds();
  std::optional<CMTime> stoppedAt = _pause.retime(HostClock::timeFromNanoseconds(now));
  if (!stoppedAt) return std::nullopt;
  RecordingEnd& end = _routing->end();
  if (reason != StopReason::Duration) end.endAt(HostClock::nanosecondsOf(*stoppedAt));
  const std::optional<int64_t> endsAt = end.end();
  if (!endsAt) return std::nullopt;
  // A sound block comes once it is whole: the sound of the moments before
  // the end is still on its way. Wait for it, a moment at most past the end
  // (which --duration puts after the deadline by as much as the first frame
  // came after the start).
  const int64_t toTheEnd = std::max<int64_t>(0, *endsAt - HostClock::nanosecondsOf(*stoppedAt));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(toTheEnd) + durationOf(kMostSoundLagSeconds);
  MainQueue::main().runUntil(
      [&] { return end.soundReachedEnd() || hasEnded() || _sourceRanOut || std::chrono::steady_clock::now() >= until; },
      std::chrono::milliseconds(5));
  return endsAt;
}

void Broadcast::awaitFirstPicture() {
  // A stop that comes before the source's first picture would leave nothing
  // to save; which door it came by, and how quickly the source's thread got
  // going, would then decide between a saved file and a failure. A stop is
  // a request to keep what the screen showed until then: wait a moment for
  // that picture, so that every stop after the start saves it. A source
  // with no picture by then fails as before ("no video frame arrived").
  const auto until = std::chrono::steady_clock::now() + durationOf(kFirstPictureWaitSeconds);
  MainQueue::main().runUntil([&] {
    return _statistics.videoFramesOffered.load(std::memory_order_relaxed) > 0 || hasEnded() || _sourceRanOut ||
           std::chrono::steady_clock::now() >= until;
  });
}

int Broadcast::close() {
  if (_hostStore) _hostStore->setInteger(0, kPausedKey);
  // The recording is finished; the streams send what they still hold.
  if (_services.streams) _services.streams->finish(kStreamEndPatience);
  if (_streamWatch) _streamWatch->stop();
  if (_storedSoundDrops) _storedSoundDrops->update();
  // Where the user asked the recording to go, unless its notice took it there.
  _services.output.place();
  // Let pending notices show; then stop the bus listener and the notice
  // thread, so that nothing calls the handler once it is gone, and make the
  // store's writes durable.
  UNUserNotificationCenter::currentNotificationCenter().waitForPendingNotificationRequests(kNoticeGraceSeconds);
  // The source stopped: the watch sees nothing more, and its last words
  // (no warning, silent levels) reach the store before it closes.
  _routing.reset();
  _watch.reset();
  platform::shutdown();
  _pauseControls.reset();
  _handler.reset();

  std::lock_guard<std::mutex> guard(_endMutex);
  _status->finish(_error, _sourceLost);
  if (_error) return 1;
  if (_services.output.failed()) return 4;
  return _sourceLost ? 3 : 0;
}

std::string Broadcast::recordingState() const {
  // What the desktop shares may be a window the user picked: say so.
  std::string state = recordsThroughPortal(_options) ? "recording what you share" : "recording";
  if (_options.noFile) state = "streaming (no file)";
  if (_options.replaySeconds) {
    char kept[64];
    std::snprintf(kept, sizeof kept, ", keeping the last %g s (S saves them)", *_options.replaySeconds);
    state += kept;
  }
  return state;
}

bool Broadcast::hasEnded() {
  std::lock_guard<std::mutex> guard(_endMutex);
  return _ended;
}
