/*
 * Runs one worker loop that turns requests from other threads into bus posts, and the store and
 * folders into snapshots. Callers set a flag, a counter or a queue entry under the one mutex and
 * wake the loop. A pass takes those requests, does its slow work unlocked, publishes a whole
 * Snapshot under the mutex and then calls back unlocked. latest() hands out copies, so readers
 * share no state with the worker.
 */
#include "tools/app/HostLink.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "host/PauseControls.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"
#include "recording/RecordingNames.h"
#include "tools/RecorderLiveness.h"

namespace {

constexpr auto kReadEvery = std::chrono::milliseconds(500);

void heardSuccess(CFNotificationCenterRef, void* observer, CFStringRef, const void*, CFDictionaryRef) {
  static_cast<HostLink*>(observer)->successSignalCame();
}

}  // namespace

HostLink::HostLink(std::function<void()> changed) : _changed(std::move(changed)) {
  // A signal that comes before the thread starts only raises the counter and the flag, which the
  // first pass reads.
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, heardSuccess,
                                  kSCRRecordScreenNotiRecordSuccess, nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  _thread = std::thread([this] { run(); });
}

HostLink::~HostLink() {
  // The observer goes first, as it holds a bare pointer to this object. The join is outside the
  // lock, because run() needs the mutex to see _stopping and leave.
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                     kSCRRecordScreenNotiRecordSuccess, nullptr);
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _stopping = true;
    _wake.notify_all();
  }
  _thread.join();
  platform::shutdown();
}

HostLink::Snapshot HostLink::latest() {
  std::lock_guard<std::mutex> guard(_mutex);
  return _latest;
}

void HostLink::post(std::string name) {
  std::lock_guard<std::mutex> guard(_mutex);
  _posts.push_back(std::move(name));
  _wake.notify_all();
}

void HostLink::refresh() {
  std::lock_guard<std::mutex> guard(_mutex);
  _refresh = true;
  _wake.notify_all();
}

void HostLink::successSignalCame() {
  std::lock_guard<std::mutex> guard(_mutex);
  ++_successSignals;
  _refresh = true;  // a new recording to list
  _wake.notify_all();
}

void HostLink::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    std::deque<std::string> posts = std::move(_posts);
    _posts.clear();
    const bool list = std::exchange(_refresh, false);
    lock.unlock();

    for (const std::string& name : posts) {
      CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), name.c_str(), nullptr,
                                           nullptr, true);
    }
    Snapshot next;
    next.readAt = static_cast<int64_t>(SystemClock().timeIntervalSince1970());
    if (NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault()) {
      next.reading.state = store->integerForKey(kSCRRecordScreenStateKey);
      next.reading.paused = store->integerForKey(kPausedKey) == 1;
      next.reading.lastStart = store->integerForKey(kSCRRecordScreenLastStartTimeKey);
      next.reading.lastWrite = store->integerForKey(kSCRRecordScreenLastWriteTimeKey);
      next.reading.error = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
    } else {
      next.problem = "The shared store cannot be opened (set XDG_DATA_HOME or HOME)";
    }
    if (auto container = SCRAppGroupManager::instance().groupDirPath()) {
      const std::string temporary = *container + "/" + kSCRTemporaryFolder;
      next.reading.recorderWriting = aRecorderIsWriting(temporary);
      std::error_code code;
      for (const auto& entry : std::filesystem::directory_iterator(temporary, code)) {
        // An entry that cannot be read sets `code` and counts for nothing. The largest file wins:
        // 3 MB and 40 MB give 40 MB.
        const uintmax_t bytes = entry.is_regular_file(code) ? entry.file_size(code) : 0;
        if (!code) next.recordingBytes = std::max(next.recordingBytes, bytes);
        next.leftBehind = next.leftBehind || (!code && entry.path().extension() == ".mp4");
      }
      // A recording lies here normally while a recorder writes, so it counts as left behind only
      // when none does.
      next.leftBehind = next.leftBehind && !next.reading.recorderWriting;
    }
    std::optional<std::string> folder = recordingsFolder();
    if (folder) next.recordingsFolder = *folder;

    lock.lock();
    next.successSignals = _successSignals;
    // The list is read when asked (at the start, on each success signal,
    // after a file was moved to the trash), not each half second.
    if (list && folder) {
      lock.unlock();
      next.recordings = savedRecordings(*folder);
      lock.lock();
    } else {
      // Moved out under the same lock that replaces _latest, so latest() never sees the list
      // emptied.
      next.recordings = std::move(_latest.recordings);
    }
    _latest = std::move(next);
    lock.unlock();
    // Called without the mutex, so that the callback can call latest() without a deadlock.
    _changed();
    lock.lock();
    // The predicate is tested before sleeping, so a request that came while the mutex was open
    // starts the next pass at once.
    _wake.wait_for(lock, kReadEvery, [&] { return _stopping || _refresh || !_posts.empty(); });
  }
}
