#include "tools/HostCommands.h"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "app_group/SCRRecordSettings.h"
#include "host/DisplaySize.h"
#include "host_apps/ChangeWaiter.h"
#include "host_apps/HostContract.h"
#include "host_apps/RecorderLiveness.h"
#include "host_apps/RecordingArrivals.h"
#include "host_apps/SettingsChange.h"
#include "host_apps/VideoSizeChoice.h"
#include "platform/foundation/Platform.h"
#include "platform/media/WriterLimits.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"

namespace {

// Never reset: runStop compares it with the number of recorders, runWatch with the number it has
// printed so far.
std::atomic<int> gSuccessSignals{0};
std::atomic<bool> gInterrupted{false};

void onSuccessSignal(CFNotificationCenterRef, void*, CFStringRef, const void*, CFDictionaryRef) {
  // Counted before the wake, so a watcher that the wake brings back from its wait finds the new
  // number.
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

// Zero or less means that no time was stored, so an unset key reads "never" and not a date in
// 1970.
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
  // The object's own address identifies the observer, and the destructor removes the registration
  // with the same address and signal name.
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

using Clock = std::chrono::steady_clock;
constexpr auto kLookEvery = std::chrono::milliseconds(20);

// The request's time first, for a recorder that is starting and not yet on
// the bus; then the request.
void postStop() {
  if (NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    store->setInteger(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), kStopRequestedAtKey);
    store->flush();
  }
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), kSCRRecordScreenNotiStop, nullptr,
                                       nullptr, true);
}

// What tells the outcome of a stop: this app group's store, and the
// recordings that reach its recordings folder. The success signal only says
// when to look: it is name-only, so any recorder on the bus (another app
// group's) or anyone at all can send it.
struct StopOutcome {
  NSUserDefaults& store;
  RecordingArrivals& arrivals;
  ChangeWaiter& changes;
};

// Says where the saved recording is, from what arrived in the recordings
// folder: the last of them, or the last `count`.
void sayWhereSaved(const std::vector<std::string>& arrived, size_t count) {
  for (size_t i = arrived.size() - count; i < arrived.size(); ++i) {
    std::error_code code;
    const bool there = std::filesystem::exists(arrived[i], code);
    std::printf("the recording is saved: %s%s\n", arrived[i].c_str(),
                there ? "" : " (and has since moved on, where its recorder's --output asked)");
  }
}

// The outcome of a stop that one recorder (or none) heard, as scr-host
// stop --wait's exit status; absent when none came by `deadline`.
std::optional<int> waitForOne(StopOutcome outcome, int64_t before, int64_t startedAt, Clock::time_point deadline) {
  NSUserDefaults& store = outcome.store;
  // A signal on the bus reaches only who listens at that moment: a recorder
  // that is finding the bus again after a restart would miss it. So while the
  // same recording still records, the request is posted again each second.
  auto nextPost = Clock::now() + std::chrono::seconds(1);
  // A final state counts only once the state has moved since the post, so a
  // state left by an earlier recording is not taken for this one's outcome.
  bool moved = false;
  for (; Clock::now() < deadline; outcome.changes.wait(kLookEvery)) {
    const int64_t state = store.integerForKey(kSCRRecordScreenStateKey);
    moved = moved || state != before || state == SCRRecordScreenStateRecording ||
            state == SCRRecordScreenStateFinishing;
    if (moved && state == SCRRecordScreenStateCompleted) {
      // The recorder moves the file into the recordings folder before it
      // stores state 4, so it has arrived by now.
      const std::vector<std::string>& arrived = outcome.arrivals.collect();
      if (!arrived.empty()) {
        sayWhereSaved(arrived, 1);
        return 0;
      }
      if (store.integerForKey(kEndsWithoutFileKey) == 1) {
        std::printf("the replay broadcast ended; what it saved is in its pieces, and the stop saves nothing more\n");
        return 0;
      }
      std::printf("the recorder stored the recording as saved, but no recording reached %s\n",
                  recordingsFolder().value_or("the recordings folder").c_str());
      return 1;
    }
    if (moved && state == SCRRecordScreenStateFailed) {
      auto text = store.stringForKey(kSCRRecordScreenStateErrorMsgKey);
      std::printf("the recording failed: %s\n", text ? text->c_str() : "(no text)");
      return 1;
    }
    if (Clock::now() >= nextPost && state == SCRRecordScreenStateRecording &&
        store.integerForKey(kSCRRecordScreenLastStartTimeKey) == startedAt) {
      postStop();
      nextPost += std::chrono::seconds(1);
    }
  }
  return std::nullopt;
}

// The outcome of a stop that `recorders` recorders heard: saved only when
// a recording of each reached the recordings folder; once none writes any
// more (and a last move had a moment), the rest failed. Absent when none
// came by `deadline`.
std::optional<int> waitForSeveral(StopOutcome outcome, const std::string& temporary, int recorders,
                                  Clock::time_point deadline) {
  std::optional<Clock::time_point> allGone;
  for (; Clock::now() < deadline; outcome.changes.wait(kLookEvery)) {
    const std::vector<std::string>& arrived = outcome.arrivals.collect();
    if (arrived.size() >= static_cast<size_t>(recorders)) {
      sayWhereSaved(arrived, static_cast<size_t>(recorders));
      return 0;
    }
    if (aRecorderIsWriting(temporary)) continue;
    if (!allGone) allGone = Clock::now();
    if (Clock::now() - *allGone > std::chrono::milliseconds(500)) {
      auto text = outcome.store.stringForKey(kSCRRecordScreenStateErrorMsgKey);
      std::printf("%zu of the %d recordings failed: %s\n", recorders - arrived.size(), recorders,
                  text ? text->c_str() : "(no text)");
      return 1;
    }
  }
  return std::nullopt;
}

// The recording that the settings give on the test picture and on the
// current X11 display; and a warning for each value that the recorder will
// not take as it stands.
void printWhatTheRecorderMakes(const SCRRecordSettings& applied) {
  std::vector<std::pair<std::string, CGSize>> screens{{"the test picture", {1170, 2532}}};
  const char* current = std::getenv("DISPLAY");
  if (auto size = current && *current ? x11DisplaySize(current) : std::nullopt) {
    screens.push_back({"the X11 display " + std::string(current), *size});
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

// Whether a recorder is running: one holds the file it writes, or one has
// just said it records (state 1, a fresh heartbeat) and takes its file at
// its first frame, which is waited for a little.
bool aRecorderIsRunning(const std::string& temporary) {
  for (int i = 0; i < 40; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (aRecorderIsWriting(temporary)) return true;
    NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
    const bool starting = store && store->integerForKey(kSCRRecordScreenStateKey) == SCRRecordScreenStateRecording &&
                          now() - store->integerForKey(kSCRRecordScreenLastWriteTimeKey) <= kSCRStaleHeartbeatSeconds;
    if (!starting) return false;
  }
  return false;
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
    if (std::string why = change.unrecordable(*checked, *store); !why.empty()) {
      std::fprintf(stderr, "scr-host: %s; nothing written\n", why.c_str());
      return 2;
    }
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
  auto temporary = temporaryFolder();
  if (!temporary || !aRecorderIsRunning(*temporary)) {
    std::fprintf(stderr, "scr-host: no recording is running\n");
    return 2;
  }
  const char* name = request == PauseRequest::Pause        ? kPauseNotification
                     : request == PauseRequest::Resume     ? kResumeNotification
                     : request == PauseRequest::SaveReplay ? kSaveReplayNotification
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
  auto temporary = temporaryFolder();
  bool stopped = temporary && recorderStoppedUnexpectedly(*temporary);
  // A recorder killed while paused leaves the pause behind: it counts only
  // while a recorder runs.
  const bool paused = state == SCRRecordScreenStateRecording && store->integerForKey(kPausedKey) == 1 && temporary &&
                      aRecorderIsWriting(*temporary);
  // The live streams as the broadcast host stored them (addresses masked).
  nlohmann::json streams = nlohmann::json::array();
  if (auto stored = store->stringForKey(kLiveStreamsKey)) {
    nlohmann::json parsed = nlohmann::json::parse(*stored, nullptr, false);
    if (parsed.is_array()) streams = std::move(parsed);
  }
  // What the recorder finds wrong with the recording it makes, while it
  // makes one (a killed recorder leaves its last words behind).
  const bool recording = state == SCRRecordScreenStateRecording && temporary && aRecorderIsWriting(*temporary);
  const std::string warning = recording ? store->stringForKey(kRecordingWarningKey).value_or("") : "";
  if (json) {
    nlohmann::json out = {{"streams", streams},
                          {"state", state},
                          {"stateName", SCRRecordScreenStateName(state)},
                          {"lastStartTime", start},
                          {"lastWriteTime", heartbeat},
                          {"heartbeatAgeSeconds", heartbeat > 0 ? nlohmann::json(now() - heartbeat) : nlohmann::json()},
                          {"errorMessage", error ? nlohmann::json(*error) : nlohmann::json()},
                          {"container", container ? nlohmann::json(*container) : nlohmann::json()},
                          {"recorderStoppedUnexpectedly", stopped},
                          {"paused", paused},
                          {"appAudioBlocksDropped", store->integerForKey(kAppSoundBlocksDroppedKey)},
                          {"micAudioBlocksDropped", store->integerForKey(kMicSoundBlocksDroppedKey)},
                          {"warning", warning}};
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  std::printf("state:          %lld (%s%s)\n", static_cast<long long>(state), SCRRecordScreenStateName(state),
              paused ? ", paused" : "");
  std::printf("started:        %s\n", localTime(start).c_str());
  std::printf("last heartbeat: %s", localTime(heartbeat).c_str());
  if (heartbeat > 0) std::printf(" (%lld s ago)", static_cast<long long>(now() - heartbeat));
  std::printf("\n");
  // The error belongs to a failed recording; shown with any other state it
  // reads as that recording's.
  if (state == SCRRecordScreenStateFailed) std::printf("error:          %s\n", error ? error->c_str() : "none given");
  if (!warning.empty()) std::printf("warning:        %s\n", warning.c_str());
  std::printf("sound dropped:  %lld blocks of the first track, %lld of the second\n",
              static_cast<long long>(store->integerForKey(kAppSoundBlocksDroppedKey)),
              static_cast<long long>(store->integerForKey(kMicSoundBlocksDroppedKey)));
  for (const nlohmann::json& stream : streams) {
    if (!stream.is_object()) continue;
    std::string line = stream.value("address", std::string("?")) + ": " + stream.value("state", std::string("?"));
    if (stream.value("state", std::string()) == "live") {
      char rate[32];
      std::snprintf(rate, sizeof rate, ", %.1f Mbit/s", stream.value("bitsPerSecond", 0.0) / 1e6);
      line += rate;
    }
    if (std::string reason = stream.value("reason", std::string()); !reason.empty()) line += " (" + reason + ")";
    line += ", " + std::to_string(stream.value("groupsDropped", int64_t{0})) + " groups of pictures dropped (" +
            std::to_string(stream.value("framesDropped", int64_t{0})) + " frames)";
    std::printf("stream:         %s\n", line.c_str());
  }
  std::printf("container:      %s\n", container ? container->c_str() : "unavailable");
  if (stopped) {
    std::printf("note: no recorder is running and the heartbeat stopped %lld s ago: the recorder stopped "
                "unexpectedly. Run 'scr-host recover' to save what it recorded.\n",
                static_cast<long long>(now() - heartbeat));
  }
  return 0;
}

std::optional<double> parseStopWait(const std::string& text, std::string& problem) {
  if (text.empty()) return kDefaultStopWaitSeconds;
  double seconds = 0;
  auto [rest, code] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars reads "nan" and "inf" as numbers; neither is a time to wait.
  if (code != std::errc() || rest != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86400) {
    problem = "--wait needs a number of seconds from 0 to 86400 (without a value, " +
              std::to_string(kDefaultStopWaitSeconds) + "), not '" + text + "'";
    return std::nullopt;
  }
  return seconds;
}

int runStop(std::optional<double> waitSeconds) {
  NSUserDefaults* store = waitSeconds ? storeOrComplain() : nullptr;
  if (waitSeconds && !store) return 2;
  SuccessListener listener;
  const int64_t before = store ? store->integerForKey(kSCRRecordScreenStateKey) : 0;
  const int64_t startedAt = store ? store->integerForKey(kSCRRecordScreenLastStartTimeKey) : 0;
  const std::string temporary = temporaryFolder().value_or("");
  // Every running recorder hears the request and answers for itself.
  const int recorders = store && !temporary.empty() ? recordersWriting(temporary) : 0;
  // Watched before the request goes, so that no arrival is missed.
  RecordingArrivals arrivals(recordingsFolder().value_or("/nonexistent"));
  ChangeWaiter changes(storeFolder().value_or("/nonexistent"));
  postStop();
  std::printf("posted %s\n", kSCRRecordScreenNotiStop);
  if (!waitSeconds) return 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*waitSeconds));
  StopOutcome outcome{*store, arrivals, changes};
  std::optional<int> status = recorders > 1 ? waitForSeveral(outcome, temporary, recorders, deadline)
                                            : waitForOne(outcome, before, startedAt, deadline);
  if (status) return *status;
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
  ChangeWaiter changes(storeFolder().value_or("/nonexistent"));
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
