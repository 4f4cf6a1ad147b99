#include "host/NSExtensionMain.h"

#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/BroadcastOptions.h"
#include "host/BroadcastSettings.h"
#include "host/RecordingSettings.h"
#include "host/CountingAssetWriter.h"
#include "host/MoveNotingFileManager.h"
#include "host/OpenableNotices.h"
#include "host/BroadcastPause.h"
#include "host/PauseControls.h"
#include "host/SoundMixer.h"
#include "capture/HostClock.h"
#include "host/OutputPlacement.h"
#include "host/RecorderLock.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"
#include "host/RecordingStatistics.h"
#include "host/StatusLine.h"
#include "host/StoredSoundDrops.h"
#include "host/SampleSources.h"
#include "capture/SourceList.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainQueue.h"
#include "platform/foundation/NSUserDefaults.h"
#include "platform/foundation/StartThread.h"
#include "platform/media/WriterLimits.h"
#include "platform/foundation/Platform.h"
#include "platform/uikit/UIScreen.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

namespace {

// How long after the broadcast a pending notice may still take to show.
constexpr double kNoticeGraceSeconds = 2.0;

NSExtensionPrincipalClass::Factory& principalClass() {
  static NSExtensionPrincipalClass::Factory factory;
  return factory;
}

std::string& appGroup() {
  static std::string identifier;
  return identifier;
}

NSExtensionPreferredFrameRate::Reader& preferredFrameRate() {
  static NSExtensionPreferredFrameRate::Reader reader;
  return reader;
}

const NSExtensionSettingsKeys*& settingsKeys() {
  static const NSExtensionSettingsKeys* keys = nullptr;
  return keys;
}

NSExtensionVideoSettings::Reader& videoSettings() {
  static NSExtensionVideoSettings::Reader reader;
  return reader;
}

// What the screen is grabbed at: the extension's rate, within 1 to 60. Asked
// once the source is open, since reading the settings may create the store.
int grabRate() {
  constexpr int64_t kFastest = 60;
  int64_t rate = preferredFrameRate() ? preferredFrameRate()() : kFastest;
  return static_cast<int>(rate < 1 || rate > kFastest ? kFastest : rate);
}

// What the broadcast's end looks like to the main thread.
struct BroadcastEnd {
  std::mutex mutex;
  bool ended = false;     // guarded by mutex: finishBroadcastWithError was called
  NSErrorRef error;       // guarded by mutex
  std::atomic<int> stopSignals{0};
  std::atomic<bool> finishing{false};
  std::atomic<bool> sourceRanOut{false};
  NSErrorRef sourceLost;  // guarded by mutex: why the source ended on its own, when it was lost

  bool hasEnded() {
    std::lock_guard<std::mutex> guard(mutex);
    return ended;
  }
};

// The signals that end a recording the way the user's stop does: Ctrl-C,
// a polite kill, the terminal closing, and the user signals, whose default
// would otherwise end the process with the recording unfinished.
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, number);
  return set;
}

// Waits for the stop signals, which every other thread blocks.
class SignalWatcher {
 public:
  explicit SignalWatcher(BroadcastEnd& end) : _end(end) {
    NSErrorRef refused;
    _running = startThread(_thread, "that waits for Ctrl-C", [this] { run(); }, refused);
  }
  ~SignalWatcher() {
    _stopping = true;
    if (_thread.joinable()) _thread.join();
  }
  // False where the system refused its thread: the main thread then looks
  // for the stop signals itself.
  bool running() const { return _running; }

 private:
  void run() {
    sigset_t set = stopSignalSet();
    timespec poll{0, 100'000'000};
    while (!_stopping) {
      if (sigtimedwait(&set, nullptr, &poll) < 0) continue;
      if (_end.stopSignals.fetch_add(1) > 0 && _end.finishing) {
        logLine(LogLevel::Note, "scr-broadcast: still finishing the recording; it is saved in a moment");
      }
      MainQueue::main().wake();
    }
  }

  BroadcastEnd& _end;
  std::atomic<bool> _stopping{false};
  bool _running = false;
  std::thread _thread;
};

}  // namespace

NSExtensionPrincipalClass::NSExtensionPrincipalClass(Factory factory) { principalClass() = std::move(factory); }

const NSExtensionPrincipalClass::Factory& NSExtensionPrincipalClass::registered() { return principalClass(); }

NSExtensionAppGroup::NSExtensionAppGroup(std::string identifier) { appGroup() = std::move(identifier); }

const std::string& NSExtensionAppGroup::registered() { return appGroup(); }

NSExtensionPreferredFrameRate::NSExtensionPreferredFrameRate(Reader reader) { preferredFrameRate() = std::move(reader); }

NSExtensionSettingsKeys::NSExtensionSettingsKeys(std::string fps, std::string width, std::string height,
                                                 std::string bitRate)
    : fps(std::move(fps)), width(std::move(width)), height(std::move(height)), bitRate(std::move(bitRate)) {
  settingsKeys() = this;
}

const NSExtensionSettingsKeys* NSExtensionSettingsKeys::registered() { return settingsKeys(); }

NSExtensionVideoSettings::NSExtensionVideoSettings(Reader reader) { videoSettings() = std::move(reader); }

const NSExtensionVideoSettings::Reader& NSExtensionVideoSettings::registered() { return videoSettings(); }

const NSExtensionPreferredFrameRate::Reader& NSExtensionPreferredFrameRate::registered() { return preferredFrameRate(); }

int NSExtensionMain(int argc, char** argv) {
  int exitCode = 0;
  auto options = parseBroadcastOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  if (!principalClass()) {
    std::fprintf(stderr, "scr-broadcast: the extension declares no principal class\n");
    return 1;
  }

  // Every thread made from here on (a sound server's client threads too)
  // inherits the blocked signals, so only the watcher sees them.
  sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader of stderr that went away must not end a recording: a failed
  // write of a message is only a lost message.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) must fail the write, which the writer
  // reports and survives, rather than kill the process with the file
  // unfinished.
  signal(SIGXFSZ, SIG_IGN);
  // The H.264 encoder asks for huge pages for its frames, and each 2 MiB page
  // is backed in full where a frame fills only part of it: about 4 MiB of a
  // recording's memory held for nothing. Small pages cost no measurable time.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  if (options->listSources) return printSourceList(stdout);

  // What the recorder reads of its settings is answered for this broadcast
  // from the options and the picture, before anything reads them.
  BroadcastSettings settings(platform::userDefaultsProvider());
  platform::ScopedOverride<NSUserDefaultsProvider> answeredSettings(settings);

  // One recorder per app group; a second is refused before it opens anything.
  // The container also keeps the user's screen-sharing choice.
  std::optional<RecorderLock> recorderLock;
  std::string keptChoice;
  if (auto container = platform::fileManager().containerURLForSecurityApplicationGroupIdentifier(appGroup());
      container && !appGroup().empty()) {
    keptChoice = *container + "/Library/Preferences/screencast-restore-token";
    std::string refusal;
    recorderLock = RecorderLock::take(*container, refusal);
    if (!recorderLock) {
      std::fprintf(stderr, "scr-broadcast: %s\n", refusal.c_str());
      return 2;
    }
  }

  // A stop while the source opens (the user picking a window) cancels it.
  auto stopPending = [] {
    sigset_t pending;
    sigpending(&pending);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
      if (sigismember(&pending, number)) return true;
    }
    return false;
  };
  RecordingStatistics statistics;
  GrabPacing pacing{grabRate, [&statistics] { statistics.noteVideoFrameLeftOut(); }};
  NSErrorRef sourceError;
  std::unique_ptr<SampleSource> source = makeSampleSource(*options, stopPending, keptChoice, pacing, sourceError);
  if (!source) {
    std::fprintf(stderr, "scr-broadcast: %s\n", describe(sourceError).c_str());
    return 2;
  }
  CGSize screen = source->screenSize();
  double scale = source->screenScale();
  if (options->screenGiven) {
    screen = {options->screenWidth, options->screenHeight};
    scale = options->screenScale;
  }

  // The host's own keys (the kept video size, the pause) in the shared store.
  std::shared_ptr<NSUserDefaults> hostStore = platform::userDefaultsProvider().initWithSuiteName(appGroup());
  StoredSoundDrops storedSoundDrops(hostStore.get(), statistics);
  answerRecordingSettings(*options, {screen.width * scale, screen.height * scale}, hostStore.get(), settings);
  // A video the writer would refuse fails here, before anything is written.
  if (std::string why = videoRefusal({screen.width * scale, screen.height * scale}); !why.empty()) {
    std::fprintf(stderr, "scr-broadcast: %s\n", why.c_str());
    return 2;
  }
  UIScreen::mainScreen().setBounds(screen, scale);

  // The host observes the recording from outside, through wrappers of the
  // file manager and the writer factory that it installs for the broadcast.
  MoveNotingFileManager files(platform::fileManager(), statistics);
  // The desktop's sound: the microphone mixed into the first track, which
  // is all most players play, unless kept apart; alone in it when apps'
  // sound is not recorded.
  const bool desktop = options->source.rfind("screen", 0) == 0 || options->source == "portal";
  const bool micRecorded = desktop && options->mic != "none";
  const bool mixMic = micRecorded && !options->separateAudio && options->appAudio != "none";
  const bool micFirstToo = micRecorded && !options->separateAudio && options->appAudio == "none";
  CountingAssetWriterFactory writers(platform::assetWriterFactory(), statistics,
                                     mixMic ? "App audio and microphone" : micFirstToo ? "Microphone" : "");
  platform::ScopedOverride<NSFileManager> observedFiles(files);
  platform::ScopedOverride<AVAssetWriterFactory> observedWriters(writers);
  OutputPlacement output(options->output, statistics);
  OpenableNotices notices(platform::userNotificationCenter(), statistics, [&output] { output.place(); });
  platform::ScopedOverride<UNUserNotificationCenter> openableNotices(notices);

  BroadcastEnd end;
  SignalWatcher watcher(end);
  StatusLine status(options->quiet, statistics);
  std::unique_ptr<RPBroadcastSampleHandler> handler = principalClass()();
  handler->setBroadcastEndedHandler([&end](NSErrorRef error) {
    {
      std::lock_guard<std::mutex> guard(end.mutex);
      if (!end.ended) {
        end.ended = true;
        end.error = std::move(error);
      }
    }
    MainQueue::main().wake();
  });

  auto stopAsked = [&] { return end.stopSignals > 0 || (!watcher.running() && stopPending()); };
  // --delay: a countdown on the status line; a stop meanwhile records nothing.
  if (options->delaySeconds) {
    auto begin = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(*options->delaySeconds));
    MainQueue::main().runUntil([&] {
      auto left = std::chrono::duration<double>(begin - std::chrono::steady_clock::now()).count();
      status.setState("starting in " + std::to_string(static_cast<int>(std::ceil(std::max(left, 0.0)))) + " s");
      return left <= 0 || stopAsked();
    });
    if (stopAsked()) {
      status.finish(nullptr);
      std::fprintf(stderr, "scr-broadcast: stopped before the recording began; nothing was recorded\n");
      return 0;
    }
  }

  handler->broadcastStartedWithSetupInfo({});
  bool delivering = !end.hasEnded();
  // What the desktop shares may be a window the user picked: say so.
  const char* recordingState = recordsThroughPortal(*options) ? "recording what you share" : "recording";
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (options->durationSeconds) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(*options->durationSeconds));
  }
  // Pause and resume, on the main queue: the paused time is left out of the
  // file and of --duration.
  BroadcastPause pause;
  if (hostStore) hostStore->setInteger(0, kPausedKey);
  std::chrono::steady_clock::time_point pausedSince;
  PauseControls controls([&](PauseControls::Request request) {
    if (!delivering || end.hasEnded() || end.finishing) return;
    const int64_t now = HostClock::nowNanoseconds();
    bool toPause = request == PauseControls::Request::Pause ||
                   (request == PauseControls::Request::Toggle && !pause.paused());
    if (toPause && pause.pause(now)) {
      pausedSince = std::chrono::steady_clock::now();
      handler->broadcastPaused();
      status.setState("paused");
      if (hostStore) hostStore->setInteger(1, kPausedKey);
    } else if (!toPause && pause.resume(now)) {
      if (deadline != std::chrono::steady_clock::time_point::max()) deadline += std::chrono::steady_clock::now() - pausedSince;
      handler->broadcastResumed();
      status.setState(recordingState);
      if (hostStore) hostStore->setInteger(0, kPausedKey);
    }
  });
  std::optional<SoundMixer> mixer;
  if (mixMic) {
    RPBroadcastSampleHandler* target = handler.get();
    mixer.emplace([target](const CMSampleBufferRef& mixed) { target->processSampleBuffer(mixed, RPSampleBufferTypeAudioApp); });
  }
  if (delivering) {
    RPBroadcastSampleHandler* target = handler.get();
    status.setState(recordingState);
    auto deliver = [target, &statistics, &pause, &mixer, micFirstToo](const CMSampleBufferRef& taken,
                                                                      RPSampleBufferType type) {
      const CMTime takenAt = CMSampleBufferGetPresentationTimeStamp(taken);
      std::optional<CMTime> time = pause.retime(takenAt);
      if (!time) return;
      CMSampleBufferRef sample = time->value == takenAt.value && time->timescale == takenAt.timescale
                                     ? taken
                                     : CMSampleBufferCreateCopyWithNewTiming(taken, *time);
      if (type == RPSampleBufferTypeAudioApp && mixer) {
        mixer->app(sample);
        return;
      }
      if (type == RPSampleBufferTypeAudioMic) {
        if (mixer) mixer->microphone(sample);
        if (micFirstToo) target->processSampleBuffer(sample, RPSampleBufferTypeAudioApp);
      }
      if (type != RPSampleBufferTypeVideo) {
        target->processSampleBuffer(sample, type);
        return;
      }
      statistics.deliverVideoFrame(CMSampleBufferGetPresentationTimeStamp(sample),
                                   [&] { target->processSampleBuffer(sample, type); });
    };
    auto ranOut = [&end](NSErrorRef reason) {
      {
        std::lock_guard<std::mutex> guard(end.mutex);
        end.sourceLost = std::move(reason);
      }
      end.sourceRanOut = true;
      MainQueue::main().wake();
    };
    source->start(deliver, ranOut);
  }

  MainQueue::main().runUntil([&] {
    return end.hasEnded() || stopAsked() || end.sourceRanOut ||
           (!pause.paused() && std::chrono::steady_clock::now() >= deadline);
  });
  if (!end.hasEnded()) {
    // The user's stop.
    end.finishing = true;
    status.setState("finishing");
    // The source's last samples first (a still screen's picture lasting
    // until the stop).
    if (delivering) source->stop();
    delivering = false;
    if (mixer) mixer->flush();
    handler->broadcastFinished();
  }
  if (delivering) source->stop();
  if (hostStore) hostStore->setInteger(0, kPausedKey);
  storedSoundDrops.update();
  // Where the user asked the recording to go, unless its notice took it there.
  output.place();

  // Let pending notices show; then stop the bus listener and the notice
  // thread, so that nothing calls the handler once it is gone, and make the
  // store's writes durable.
  UNUserNotificationCenter::currentNotificationCenter().waitForPendingNotificationRequests(kNoticeGraceSeconds);
  platform::shutdown();
  handler.reset();

  std::lock_guard<std::mutex> guard(end.mutex);
  status.finish(end.error, end.sourceLost);
  if (end.error) return 1;
  return end.sourceLost ? 3 : 0;
}
