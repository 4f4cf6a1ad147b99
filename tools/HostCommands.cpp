#include "tools/HostCommands.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "app_group/SCRRecordSettings.h"
#include "recording/RecordingNames.h"
#include "host/PauseControls.h"
#include "host/StoredSoundDrops.h"
#include "host/VideoSizeChoice.h"
#include "tools/ChangeWaiter.h"
#include "tools/RecorderLiveness.h"
#include "tools/SettingsChange.h"
#include "capture/X11Display.h"
#include "platform/foundation/Platform.h"
#include "platform/media/WriterLimits.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"

namespace {

std::atomic<int> gSuccessSignals{0};
std::atomic<bool> gInterrupted{false};

void onSuccessSignal(CFNotificationCenterRef, void*, CFStringRef, const void*, CFDictionaryRef) {
  ++gSuccessSignals;
  ChangeWaiter::wake();
}

// What the writer and the sources allow (docs/recording-file.md).
constexpr int64_t kMostFramesOffered = 60;
constexpr double kLargestVideoSide = kWriterMaxVideoSide;
constexpr int64_t kHighestBitRate = kWriterMaxVideoBitRate;

NSUserDefaults* storeOrComplain() {
  NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
  if (!store) {
    std::fprintf(stderr,
                 "scr-host: the shared store is unavailable (set XDG_DATA_HOME or HOME, and check the warning "
                 "above)\n");
  }
  return store;
}

std::string localTime(int64_t seconds) {
  if (seconds <= 0) return "never";
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

int64_t now() { return static_cast<int64_t>(SystemClock().timeIntervalSince1970()); }

// Registers for the recorder's success signal for the life of the object.
class SuccessListener {
 public:
  SuccessListener() {
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, onSuccessSignal,
                                    kSCRRecordScreenNotiRecordSuccess, nullptr,
                                    CFNotificationSuspensionBehaviorDeliverImmediately);
  }
  ~SuccessListener() {
    CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                       kSCRRecordScreenNotiRecordSuccess, nullptr);
    platform::shutdown();
  }
};

// The recording that the settings give on the test picture and on the
// current X11 display; and a warning for each value that the recorder will
// not take as it stands.
void printWhatTheRecorderMakes(const SCRRecordSettings& applied) {
  std::vector<std::pair<std::string, CGSize>> screens{{"the test picture", {1170, 2532}}};
  const char* current = std::getenv("DISPLAY");
  if (auto screen = current && *current ? describeX11Display(current) : std::nullopt) {
    screens.push_back({"the X11 display " + screen->display, {double(screen->width), double(screen->height)}});
  }
  // x264 counts in whole kbit/s and takes at least 1.
  long long kbits = std::max<long long>(applied.bitRate / 1000, 1);
  std::printf("\nWhat the recorder makes of them: H.264 at %lld kbit/s, at most %lld frames a second\n", kbits,
              static_cast<long long>(std::min<int64_t>(applied.fps, kMostFramesOffered)));
  bool tooLarge = false;
  for (const auto& [name, size] : screens) {
    CGSize video = SCRRenderSize(size, {double(applied.stdWidth), double(applied.stdHeight)});
    bool refused = video.width > kLargestVideoSide || video.height > kLargestVideoSide || video.width < 2 ||
                   video.height < 2;
    std::printf("  %-28s %5.0fx%-5.0f -> video %.0fx%.0f%s\n", name.c_str(), size.width, size.height, video.width,
                video.height, refused ? "  (refused)" : "");
    tooLarge = tooLarge || refused;
  }
  if (applied.bitRate < 1000) {
    std::printf("warning: a bit rate below 1000 bit/s is encoded at 1000 bit/s\n");
  } else if (applied.bitRate > kHighestBitRate) {
    std::printf("warning: the recorder refuses a bit rate above %lld bit/s: recordings will fail to start\n",
                static_cast<long long>(kHighestBitRate));
  }
  if (applied.fps > kMostFramesOffered) {
    std::printf("warning: the screen and the test picture offer at most %lld frames a second; a recording has no "
                "more\n",
                static_cast<long long>(kMostFramesOffered));
  }
  if (tooLarge) {
    std::printf("warning: a video side must be 2 to %lld pixels: recordings on a screen marked (refused) will "
                "fail to start\n",
                static_cast<long long>(kLargestVideoSide));
  }
}

}  // namespace

int runSettings(const SettingsArguments& arguments) {
  SettingsChange change{{"--fps", arguments.fps},
                        {"--width", arguments.width},
                        {"--height", arguments.height},
                        {"--bitrate", arguments.bitRate},
                        {"--size", arguments.size}};
  std::string problem;
  std::optional<SettingsChange::Checked> checked = change.check(problem);
  if (!checked) {
    std::fprintf(stderr, "scr-host: %s; nothing written\n", problem.c_str());
    return 2;
  }
  NSUserDefaults* store = storeOrComplain();
  if (!store) return 2;
  if (!checked->empty()) {
    if (!writeSettings(*store, *checked)) {
      std::fprintf(stderr, "scr-host: the settings were not written (see the warning above)\n");
      return 1;
    }
    for (const auto& [key, number] : checked->numbers) std::printf("%s = %lld\n", key, static_cast<long long>(number));
    if (checked->size) std::printf("%s = %s\n", kVideoSizeKey, checked->size->c_str());
    return 0;
  }
  SCRRecordSettings stored{store->integerForKey(kSCRRecordScreenFpsKey), store->integerForKey(kSCRRecordScreenWidthKey),
                           store->integerForKey(kSCRRecordScreenHeightKey),
                           store->integerForKey(kSCRRecordScreenBitRateKey)};
  SCRRecordSettings applied = SCRRecordSettingsApplyingDefaults(stored);
  const std::tuple<const char*, int64_t, int64_t> rows[] = {
      {kSCRRecordScreenFpsKey, stored.fps, applied.fps},
      {kSCRRecordScreenWidthKey, stored.stdWidth, applied.stdWidth},
      {kSCRRecordScreenHeightKey, stored.stdHeight, applied.stdHeight},
      {kSCRRecordScreenBitRateKey, stored.bitRate, applied.bitRate}};
  std::printf("%-27s %-22s %s\n", "key", "stored", "the recorder applies");
  for (const auto& [key, value, appliedValue] : rows) {
    std::printf("%-27s %-22lld %lld\n", key, static_cast<long long>(value), static_cast<long long>(appliedValue));
  }
  auto kept = store->stringForKey(kVideoSizeKey);
  auto choice = kept ? parseVideoSize(*kept, problem) : std::nullopt;
  std::printf("%-27s %-22s %s\n", kVideoSizeKey, kept ? kept->c_str() : "0",
              (choice ? choice->text() : std::string("native")).c_str());
  printWhatTheRecorderMakes(applied);
  std::printf("The screen, a region or a window is recorded at %s (scr-host settings --size, or --size for one "
              "recording); the sizes above are those of the test picture and files.\n",
              choice && !choice->native ? ("a shorter side of " + std::to_string(choice->shorterSide) + " pixels").c_str()
                                        : "its own size");
  return 0;
}

int runPause(PauseRequest request) {
  auto container = SCRAppGroupManager::instance().groupDirPath();
  if (!container || !aRecorderIsWriting(*container + "/" + kSCRTemporaryFolder)) {
    std::fprintf(stderr, "scr-host: no recording is running\n");
    return 2;
  }
  const char* name = request == PauseRequest::Pause    ? kPauseNotification
                     : request == PauseRequest::Resume ? kResumeNotification
                                                       : kTogglePauseNotification;
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), name, nullptr, nullptr, true);
  platform::shutdown();
  std::printf("posted %s\n", name);
  return 0;
}

int runStatus(bool json) {
  NSUserDefaults* store = storeOrComplain();
  if (!store) return 2;
  int64_t state = store->integerForKey(kSCRRecordScreenStateKey);
  int64_t start = store->integerForKey(kSCRRecordScreenLastStartTimeKey);
  int64_t heartbeat = store->integerForKey(kSCRRecordScreenLastWriteTimeKey);
  auto error = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
  auto container = SCRAppGroupManager::instance().groupDirPath();
  bool stopped = container && recorderStoppedUnexpectedly(*container + "/" + kSCRTemporaryFolder);
  if (json) {
    nlohmann::json out = {{"state", state},
                          {"stateName", SCRRecordScreenStateName(state)},
                          {"lastStartTime", start},
                          {"lastWriteTime", heartbeat},
                          {"heartbeatAgeSeconds", heartbeat > 0 ? nlohmann::json(now() - heartbeat) : nlohmann::json()},
                          {"errorMessage", error ? nlohmann::json(*error) : nlohmann::json()},
                          {"container", container ? nlohmann::json(*container) : nlohmann::json()},
                          {"recorderStoppedUnexpectedly", stopped},
                          {"paused", state == SCRRecordScreenStateRecording && store->integerForKey(kPausedKey) == 1},
                          {"appAudioBlocksDropped", store->integerForKey(kAppSoundBlocksDroppedKey)},
                          {"micAudioBlocksDropped", store->integerForKey(kMicSoundBlocksDroppedKey)}};
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  const bool paused = state == SCRRecordScreenStateRecording && store->integerForKey(kPausedKey) == 1;
  std::printf("state:          %lld (%s%s)\n", static_cast<long long>(state), SCRRecordScreenStateName(state),
              paused ? ", paused" : "");
  std::printf("started:        %s\n", localTime(start).c_str());
  std::printf("last heartbeat: %s", localTime(heartbeat).c_str());
  if (heartbeat > 0) std::printf(" (%lld s ago)", static_cast<long long>(now() - heartbeat));
  std::printf("\n");
  // The error belongs to a failed recording; shown with any other state it
  // reads as that recording's.
  if (state == SCRRecordScreenStateFailed) std::printf("error:          %s\n", error ? error->c_str() : "none given");
  std::printf("sound dropped:  %lld blocks of the first track, %lld of the second\n",
              static_cast<long long>(store->integerForKey(kAppSoundBlocksDroppedKey)),
              static_cast<long long>(store->integerForKey(kMicSoundBlocksDroppedKey)));
  std::printf("container:      %s\n", container ? container->c_str() : "unavailable");
  if (stopped) {
    std::printf("note: no recorder is running and the heartbeat stopped %lld s ago: the recorder stopped "
                "unexpectedly. Run 'scr-host recover' to save what it recorded.\n",
                static_cast<long long>(now() - heartbeat));
  }
  return 0;
}

int runStop(std::optional<double> waitSeconds) {
  NSUserDefaults* store = waitSeconds ? storeOrComplain() : nullptr;
  if (waitSeconds && !store) return 2;
  SuccessListener listener;
  int64_t before = store ? store->integerForKey(kSCRRecordScreenStateKey) : 0;
  int64_t startedAt = store ? store->integerForKey(kSCRRecordScreenLastStartTimeKey) : 0;
  auto container = SCRAppGroupManager::instance().groupDirPath();
  std::string temporary = container ? *container + "/" + kSCRTemporaryFolder : std::string();
  // Every running recorder hears the request and answers for itself.
  int recorders = store && container ? recordersWriting(temporary) : 0;
  auto post = [] {
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), kSCRRecordScreenNotiStop,
                                         nullptr, nullptr, true);
  };
  post();
  std::printf("posted %s\n", kSCRRecordScreenNotiStop);
  if (!waitSeconds) return 0;
  // A signal on the bus reaches only who listens at that moment: a recorder
  // that is finding the bus again after a restart would miss it. So while the
  // same recording still records, the request is posted again each second.
  auto nextPost = std::chrono::steady_clock::now() + std::chrono::seconds(1);

  // A final state counts only once the state has moved since the post, so a
  // state left by an earlier recording is not taken for this one's outcome.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*waitSeconds);
  bool moved = false;
  std::optional<std::chrono::steady_clock::time_point> allGone;
  while (std::chrono::steady_clock::now() < deadline) {
    int64_t state = store->integerForKey(kSCRRecordScreenStateKey);
    if (recorders > 1) {
      // Saved only when each of them sent its success signal; once none
      // writes any more (and late signals had a moment), the rest failed.
      if (gSuccessSignals >= recorders) {
        std::printf("the %d recordings are saved\n", recorders);
        return 0;
      }
      if (!aRecorderIsWriting(temporary)) {
        if (!allGone) allGone = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *allGone > std::chrono::milliseconds(500)) {
          auto text = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
          std::printf("%d of the %d recordings failed: %s\n", recorders - gSuccessSignals.load(), recorders,
                      text ? text->c_str() : "(no text)");
          return 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    moved = moved || state != before || state == SCRRecordScreenStateRecording ||
            state == SCRRecordScreenStateFinishing;
    if (gSuccessSignals > 0 || (moved && state == SCRRecordScreenStateCompleted)) {
      std::printf("the recording is saved\n");
      return 0;
    }
    if (moved && state == SCRRecordScreenStateFailed) {
      auto text = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
      std::printf("the recording failed: %s\n", text ? text->c_str() : "(no text)");
      return 1;
    }
    if (std::chrono::steady_clock::now() >= nextPost && state == SCRRecordScreenStateRecording &&
        store->integerForKey(kSCRRecordScreenLastStartTimeKey) == startedAt) {
      post();
      nextPost += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "scr-host: no outcome within %g s (is a recorder running?)\n", *waitSeconds);
  return 2;
}

int runWatch() {
  NSUserDefaults* store = storeOrComplain();
  if (!store) return 2;
  auto interrupted = [](int) {
    gInterrupted = true;
    ChangeWaiter::wake();
  };
  signal(SIGINT, interrupted);
  signal(SIGTERM, interrupted);
  SuccessListener listener;
  // Woken by the store's files changing and by the success signal, not by a
  // clock: an idle watch costs nothing.
  auto container = SCRAppGroupManager::instance().groupDirPath();
  ChangeWaiter changes(container ? *container + "/Library/Preferences" : std::string("/nonexistent"));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t lastState = INT64_MIN;
  int seenSignals = 0;
  bool settle = false;
  while (!gInterrupted) {
    // The signals are counted before the state is read: a recorder stores
    // its state before it signals, so the state read after them is printed
    // first, as it came (read the other way, a signal that arrived between
    // the two came out before the state 4 it follows).
    const int signals = gSuccessSignals;
    int64_t state = store->integerForKey(kSCRRecordScreenStateKey);
    if (state != lastState) {
      std::printf("%s state %lld (%s)", localTime(now()).c_str(), static_cast<long long>(state),
                  SCRRecordScreenStateName(state));
      if (state == SCRRecordScreenStateFailed) {
        auto text = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
        std::printf(": %s", text ? text->c_str() : "(no text)");
      }
      std::printf("\n");
      lastState = state;
    }
    for (; seenSignals < signals; ++seenSignals) {
      std::printf("%s signal %s\n", localTime(now()).c_str(), kSCRRecordScreenNotiRecordSuccess);
    }
    // A change wakes us at the first byte of a write, maybe before the
    // write is whole: after one, look again shortly, until all is quiet.
    bool changed = changes.wait(settle ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000));
    settle = changed;
  }
  return 0;
}
