/*
 * Runs one thread that carries requests and readings between the window and the shared store.
 * Callers leave requests in fields under _mutex and wake the thread; run() takes them out
 * together, works on them without the lock, builds a fresh Snapshot and puts it into _latest
 * before it calls _changed. A pass keeps a fixed order: posts, save, choices, read, temporary
 * folder, list. The read therefore already sees what the same pass saved.
 */
#include "app/HostLink.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <utility>

#include "app/VideosFolder.h"
#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "host_apps/HostContract.h"
#include "host_apps/RecorderLiveness.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"

namespace {

constexpr auto kReadEvery = std::chrono::milliseconds(500);

// Each choice under its key; a name without one is not kept.
void keepChoices(NSUserDefaults& store, const HostLink::Choices& choices) {
  for (const auto& [choice, key] : kWindowChoiceKeys) {
    // A choice missing from the map leaves the word stored earlier as it is.
    if (auto word = choices.find(choice); word != choices.end()) store.setObject(word->second, key);
  }
  store.flush();
}

// What a file being written holds: the recorder leaves room for the index
// at its start, a hole until the recording ends, which its size counts and
// its blocks do not.
uintmax_t bytesHeld(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return 0;
  // Linux counts st_blocks in units of 512 bytes: a file with a size of 10,000,000 and 2,000
  // blocks holds 1,024,000 bytes. Taking the smaller number also keeps a partly filled last block
  // from counting beyond the file's end.
  return std::min<uintmax_t>(static_cast<uintmax_t>(facts.st_size), static_cast<uintmax_t>(facts.st_blocks) * 512);
}

void heardSuccess(CFNotificationCenterRef, void* observer, CFStringRef, const void*, CFDictionaryRef) {
  static_cast<HostLink*>(observer)->successSignalCame();
}

}  // namespace

HostLink::HostLink(std::function<void()> changed) : _changed(std::move(changed)) {
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, heardSuccess,
                                  kSCRRecordScreenNotiRecordSuccess, nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  // Started last, when the members that run() uses have all been built.
  _thread = std::thread([this] { run(); });
}

HostLink::~HostLink() {
  // The registration holds a bare pointer to this object, so it goes before anything is torn down.
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                     kSCRRecordScreenNotiRecordSuccess, nullptr);
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // Set under the mutex, so that the thread cannot miss it between testing its wait condition
    // and falling asleep.
    _stopping = true;
    _wake.notify_all();
  }
  // The thread finishes the pass it is in, with its call to _changed, before it sees _stopping;
  // whatever _changed uses must live until this join returns.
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

void HostLink::saveSettings(SettingsChange change, std::string outputFolder, WindowStream stream) {
  std::lock_guard<std::mutex> guard(_mutex);
  // One slot, not a queue: a save asked before the thread took the previous one replaces it, and
  // the two get a single answer.
  _save = Save{std::move(change), std::move(outputFolder), std::move(stream)};
  _wake.notify_all();
}

void HostLink::remember(Choices choices) {
  std::lock_guard<std::mutex> guard(_mutex);
  _remember = std::move(choices);
  _wake.notify_all();
}

// A chain of checks in which the first failure sets the message and ends the matter; the store is
// written only in the last branch. Making the folder comes after the other checks because it
// already changes the disk.
void HostLink::save(NSUserDefaults* store, const Save& asked, Snapshot& next) {
  const SettingsChange& change = asked.change;
  const std::string& outputFolder = asked.outputFolder;
  std::string problem;
  std::optional<SettingsChange::Checked> checked = change.check(problem);
  if (!checked) {
    next.settingsMessage = problem + "; nothing was saved";
  } else if (!outputFolder.empty() && outputFolder.front() != '/') {
    next.settingsMessage = "The output folder must be a whole path, starting with /, not '" + outputFolder +
                           "'; nothing was saved";
  } else if (std::string streamProblem = windowStreamProblem(asked.stream); !streamProblem.empty()) {
    next.settingsMessage = streamProblem + "; nothing was saved";
  } else if (!store) {
    next.settingsMessage = "The settings were not saved: the shared store cannot be opened";
  } else if (std::string why = change.unrecordable(*checked, *store); !why.empty()) {
    // The branch is taken only for a text that is not empty, so there is a first letter to raise.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    next.settingsMessage = why + "; nothing was saved";
  } else if (std::error_code code; !outputFolder.empty() && !std::filesystem::is_directory(outputFolder) &&
                                   !std::filesystem::create_directories(outputFolder, code)) {
    next.settingsMessage = "The output folder '" + outputFolder + "' cannot be made (" + code.message() +
                           "); nothing was saved";
  } else {
    store->setObject(outputFolder, kWindowOutputFolderKey);
    // The address holds no key (windowStreamProblem): the key stays in its file.
    store->setObject(asked.stream.address, kWindowStreamAddressKey);
    // Without an address the key file's path is cleared too, so none is kept for a stream that is
    // switched off.
    store->setObject(asked.stream.address.empty() ? "" : asked.stream.keyFile, kWindowStreamKeyFileKey);
    next.settingsMessage = writeSettings(*store, *checked) ? "Settings saved; they apply from the next recording"
                                                           : "The settings were not saved: the store did not keep them";
  }
}

void HostLink::read(NSUserDefaults* store, bool settings, Snapshot& next) {
  // Without a store the readings keep the defaults of a new Snapshot, and `problem` tells why.
  if (!store) {
    next.problem = "The shared store cannot be opened (set XDG_DATA_HOME or HOME)";
    return;
  }
  next.reading.state = store->integerForKey(kSCRRecordScreenStateKey);
  next.reading.paused = store->integerForKey(kPausedKey) == 1;
  next.reading.lastStart = store->integerForKey(kSCRRecordScreenLastStartTimeKey);
  next.reading.lastWrite = store->integerForKey(kSCRRecordScreenLastWriteTimeKey);
  next.reading.error = store->stringForKey(kSCRRecordScreenStateErrorMsgKey);
  next.reading.replay = store->integerForKey(kEndsWithoutFileKey) == 1;
  next.reading.streams = streamsInWords(store->stringForKey(kLiveStreamsKey).value_or(""));
  next.reading.countdownEndsAt = store->integerForKey(kCountdownEndsAtKey);
  next.keysWay = store->stringForKey(kKeysWayKey).value_or("");
  next.keysProblem = store->stringForKey(kKeysProblemKey).value_or("");
  // Written together when a recording begins; a recorder that writes no
  // levels leaves them silent (an absent integer reads as 0, full scale).
  if (std::optional<std::string> warning = store->stringForKey(kRecordingWarningKey)) {
    next.warning = *warning;
    next.appLevel = static_cast<int>(store->integerForKey(kAppSoundLevelKey));
    next.micLevel = static_cast<int>(store->integerForKey(kMicSoundLevelKey));
  }
  // When not asked for, next.settings stays empty, which run() takes as the sign to carry the
  // previous settings over.
  if (settings) {
    next.settings = Settings{store->integerForKey(kSCRRecordScreenFpsKey), store->integerForKey(kSCRRecordScreenBitRateKey),
                             store->stringForKey(kVideoSizeKey).value_or(""),
                             store->stringForKey(kWindowOutputFolderKey).value_or(""), {},
                             {store->stringForKey(kWindowStreamAddressKey).value_or(""),
                              store->stringForKey(kWindowStreamKeyFileKey).value_or("")}};
    for (const auto& [choice, key] : kWindowChoiceKeys) {
      // Only stored choices get an entry, so that one never made can be told from one that is
      // kept.
      if (auto word = store->stringForKey(key)) next.settings->choices[choice] = *word;
    }
  }
}

void HostLink::lookIntoTemporaryFolder(Snapshot& next) {
  const std::optional<std::string> temporary = temporaryFolder();
  if (!temporary) return;
  next.reading.recorderWriting = aRecorderIsWriting(*temporary);
  std::error_code code;
  // With an error code given, a folder that cannot be opened makes an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(*temporary, code)) {
    const uintmax_t bytes = entry.is_regular_file(code) ? bytesHeld(entry.path()) : 0;
    // The largest file counts as the recording: beside a file holding 4 KB, one holding 12 MB
    // gives 12 MB.
    if (!code) next.recordingBytes = std::max(next.recordingBytes, bytes);
    next.leftBehind = next.leftBehind || (!code && entry.path().extension() == ".mp4");
  }
  // While a recorder writes, an .mp4 here may be its own file, so it counts as left behind only
  // when none does. This has to follow the loop, which looks at names alone.
  next.leftBehind = next.leftBehind && !next.reading.recorderWriting;
}

std::vector<SavedRecording> HostLink::listRecordings(const std::string& folder) const {
  std::vector<SavedRecording> recordings = savedRecordings(folder);
  const std::string outputFolder = _outputFolder.empty() ? videosFolder() : _outputFolder;
  // When both are the same folder one listing is enough; adding it again would show each recording
  // twice. The order is then the one savedRecordings gives.
  if (outputFolder == folder) return recordings;
  std::vector<SavedRecording> chosen = savedRecordings(outputFolder);
  recordings.insert(recordings.end(), chosen.begin(), chosen.end());
  // Stable, so that of two recordings modified at the same moment the container's comes first.
  std::stable_sort(recordings.begin(), recordings.end(),
                   [](const SavedRecording& a, const SavedRecording& b) { return a.modified > b.modified; });
  return recordings;
}

void HostLink::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    // Each request is taken out and its field emptied under the lock, so one that arrives during
    // the pass waits for the next pass and is not lost.
    std::deque<std::string> posts = std::exchange(_posts, {});
    // A save may choose another output folder, whose recordings are listed too.
    const bool list = std::exchange(_refresh, false) || _save;
    std::optional<Save> toSave = std::exchange(_save, std::nullopt);
    // _readSettings starts true, so the first pass reads the settings; after that only a save
    // does.
    const bool readSettings = std::exchange(_readSettings, false) || toSave;
    std::optional<Choices> toRemember = std::exchange(_remember, std::nullopt);
    // The store, the bus and the folders are used without the lock, so that latest() and the
    // requests do not wait for them.
    lock.unlock();

    for (const std::string& name : posts) {
      CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), name.c_str(), nullptr,
                                           nullptr, true);
    }
    Snapshot next;
    next.readAt = static_cast<int64_t>(SystemClock().timeIntervalSince1970());
    NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
    if (toSave) save(store, *toSave, next);
    if (toRemember && store) keepChoices(*store, *toRemember);
    read(store, readSettings, next);
    lookIntoTemporaryFolder(next);
    std::optional<std::string> folder = recordingsFolder();
    if (folder) next.recordingsFolder = *folder;
    // Must come before listRecordings(), which reads _outputFolder: a newly saved folder is then
    // listed in the same pass.
    if (next.settings) _outputFolder = next.settings->outputFolder;
    // The list is read when asked (at the start, on each success signal,
    // after a file was moved to the trash, after a save), not each half
    // second: the container's folder and the chosen output folder.
    std::optional<std::vector<SavedRecording>> listed;
    if (list && folder) listed = listRecordings(*folder);

    lock.lock();
    // Read after the work, so it includes signals that came during the pass; the refresh they
    // asked for is still set and brings the next pass at once.
    next.successSignals = _successSignals;
    // Two saves may end in the same message; the higher count still shows that a new answer came.
    if (toSave) next.settingsSaves = ++_saves;
    else next.settingsSaves = _saves, next.settingsMessage = _latest.settingsMessage;
    if (!next.settings) next.settings = _latest.settings;
    // Moving out of _latest is fine here, since the lock is held and the next line replaces it
    // whole.
    next.recordings = listed ? std::move(*listed) : std::move(_latest.recordings);
    _latest = std::move(next);
    lock.unlock();
    // Called without the lock, because _mutex is not recursive: a _changed that calls latest()
    // would otherwise block forever.
    _changed();
    lock.lock();
    // The condition is tested before sleeping, so a request made while the lock was released is
    // served at once and not half a second later.
    _wake.wait_for(lock, kReadEvery, [&] { return _stopping || _refresh || _save || _remember || !_posts.empty(); });
  }
}
