// scr-host recover: saves the recordings that a killed recorder left in the
// temporary folder, exactly once, and finishes the moves to where the user
// asked (--output) that a kill cut short. It never loses or alters a recording: a
// file that a recorder may still write is left alone, a finish cut short is
// completed before the file is judged, an original is removed only once its
// copy is written, synced and read back (or once an identical copy is found
// saved already, which a move across file systems cut short leaves), and a
// file with nothing playable in it is set aside under another name rather
// than removed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "host/PlacementRecord.h"
#include "host_apps/HostContract.h"
#include "host_apps/RecorderLiveness.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileSync.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSUUID.h"
#include "platform/foundation/SystemClock.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/media/RecordingFile.h"
#include "platform/notify/CFNotificationCenter.h"
#include "recording/RecordingNames.h"
#include "tools/HostCommands.h"

namespace fs = std::filesystem;

namespace {

// A file that changed this recently may belong to a recorder that could not
// lock it; it is left for a later run.
constexpr double kQuietSeconds = 5;
// How long a run waits for another run to finish with the folder.
constexpr auto kFolderPatience = std::chrono::seconds(30);
// How far a recording's moment of creation lies from its recorder's start.
constexpr int64_t kStartSlackSeconds = 2;
// Creation times that are one moment: written to the microsecond, read back
// as seconds in a double.
constexpr double kSameMoment = 1e-5;
// How much shorter a saved copy may be than its original (the original's
// last frame has no length of its own) and still hold all of it.
constexpr double kLengthTolerance = 0.1;
// What a file with nothing playable in it is renamed to, out of the way of
// later runs.
constexpr const char* kSetAsideSuffix = ".unplayable";

// An exclusive lock on the temporary folder for the whole run, so that two
// runs never work on the same files.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : _fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  bool acquire() {
    auto giveUp = std::chrono::steady_clock::now() + kFolderPatience;
    while (_fd) {
      if (::flock(_fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  UniqueFd _fd;
};

double secondsSinceChange(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return 0;
  double changed = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
  return SystemClock().timeIntervalSince1970() - changed;
}

// The day a recording began: as the file says, else when the file was made,
// else when it last changed.
double recordingStart(const fs::path& file) {
  if (auto created = recordingCreationTime(file)) return *created;
  struct statx info {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) == 0) {
    if (info.stx_mask & STATX_BTIME) return static_cast<double>(info.stx_btime.tv_sec);
    return static_cast<double>(info.stx_mtime.tv_sec);
  }
  return SystemClock().timeIntervalSince1970();
}

// True when the two files hold the same bytes.
bool sameContents(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
      return false;
    }
  }
  return first.eof() && second.eof();
}

// A new, empty file only this run knows of beside `final`: created
// exclusively, so that nothing planted at a guessable name (a link) is ever
// written through. It gets the mode the umask gives a new file, as the
// recorder's own recordings do.
std::optional<std::string> makeStagingFile(const std::string& final, NSErrorRef& error) {
  std::string staging = final + "." + NSUUIDString() + ".partial";
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = NSError::fromErrno(errno, "Cannot create", staging);
    return std::nullopt;
  }
  ::close(fd);
  return staging;
}

class Recovery {
 public:
  Recovery(std::string temporary, std::string recordings)
      : _temporary(std::move(temporary)), _recordings(std::move(recordings)) {}

  int run() {
    auto [files, leftovers] = candidates();
    for (const fs::path& leftover : leftovers) tidy(leftover);
    // A recorder that is writing may be moving its last recording.
    if (!aRecorderIsWriting(_temporary)) {
      for (const fs::path& staging : stagingLeftovers()) tidy(staging);
    }
    if (files.empty() && leftovers.empty()) {
      std::printf("nothing to recover in %s\n", _temporary.c_str());
      return 0;
    }
    if (!files.empty()) {
      NSErrorRef folderError;
      if (!NSFileManager::defaultManager().createDirectoryAtPath(_recordings, true, folderError)) {
        std::fprintf(stderr, "scr-host: %s\n", describe(folderError).c_str());
        return 2;
      }
    }
    for (const fs::path& file : files) recover(file);
    return _failures ? 1 : 0;
  }
  // What this run saved, and the recordings it found saved already.
  const std::vector<std::string>& saved() const { return _saved; }
  const std::vector<std::string>& savedBefore() const { return _savedBefore; }

 private:
  // The recordings to save, and the unfinished copies (X.mp4.regular) that
  // a killed finish left beside them.
  std::pair<std::vector<fs::path>, std::vector<fs::path>> candidates() {
    std::vector<fs::path> files, leftovers;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(_temporary, code)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const fs::path& path = entry.path();
      std::string name = path.filename().string();
      if (path.extension() == ".mp4") {
        files.push_back(path);
      } else if (name.size() > 12 && name.compare(name.size() - 12, 12, ".mp4.regular") == 0) {
        // Without its recording beside it, the copy is all there is.
        fs::path original = path.parent_path() / name.substr(0, name.size() - 8);
        (fs::exists(original) ? leftovers : files).push_back(path);
      }
    }
    std::sort(files.begin(), files.end());
    std::sort(leftovers.begin(), leftovers.end());
    return {files, leftovers};
  }

  // Copies that a move across file systems, or a run of ours, was making in
  // the recordings' folder when it was killed: `<name>.mp4.<UUID>.partial`.
  // The original is still in the temporary folder.
  std::vector<fs::path> stagingLeftovers() {
    std::vector<fs::path> found;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(_recordings, code)) {
      const std::string name = entry.path().filename().string();
      constexpr size_t kTail = 5 + 36 + 8;  // ".mp4." UUID ".partial"
      if (!entry.is_regular_file() || entry.is_symlink() || name.size() <= kTail) continue;
      if (name.compare(name.size() - 8, 8, ".partial") == 0 && name.compare(name.size() - kTail, 5, ".mp4.") == 0) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // The same recording saved already under a final name: a file in the
  // recordings' folder with the same bytes (a move across file systems
  // renames its whole copy into place before it removes the original), or
  // with the same moment of creation, which every copy of a recording keeps
  // to the microsecond, and at least its length (a run of ours cut short
  // after saving its copy). Anything less is saved again: twice is better
  // than lost.
  std::optional<fs::path> savedCopyOf(const fs::path& file) {
    std::error_code code;
    const auto size = fs::file_size(file, code);
    if (code) return std::nullopt;
    const std::optional<double> created = recordingCreationTime(file);
    std::optional<double> seconds;
    for (const auto& entry : fs::directory_iterator(_recordings, code)) {
      if (!entry.is_regular_file() || entry.is_symlink() || entry.path().extension() != ".mp4") continue;
      if (entry.file_size(code) == size && sameContents(file, entry.path())) return entry.path();
      std::optional<double> savedCreated = created ? recordingCreationTime(entry.path()) : std::nullopt;
      if (!savedCreated || std::abs(*savedCreated - *created) > kSameMoment) continue;
      if (!seconds) seconds = probeRecording(file).value_or(RecordingFacts{}).seconds;
      auto saved = probeRecording(entry.path());
      if (saved && saved->seconds >= *seconds - kLengthTolerance) return entry.path();
    }
    return std::nullopt;
  }

  bool mayBeLive(const fs::path& file) {
    if (FileLock::isHeldElsewhere(file)) {
      std::printf("skipped %s: a recorder is still writing it\n", file.c_str());
      return true;
    }
    if (double quiet = secondsSinceChange(file); quiet < kQuietSeconds) {
      std::printf("skipped %s: it changed %.1f s ago, so a recorder may still be writing it; try again later\n",
                  file.c_str(), std::max(quiet, 0.0));
      return true;
    }
    return false;
  }

  // An unfinished copy (beside its recording, or of a move): the recording
  // is what gets saved, so the copy goes.
  void tidy(const fs::path& leftover) {
    if (mayBeLive(leftover)) return;
    if (::unlink(leftover.c_str()) == 0) {
      std::printf("removed %s: an unfinished copy that a stopped recorder left\n", leftover.c_str());
    }
  }

  void recover(const fs::path& file) {
    if (mayBeLive(file)) return;
    if (auto saved = savedCopyOf(file)) {
      ::unlink(file.c_str());
      syncParentFolder(file);
      _savedBefore.push_back(saved->string());
      std::printf("removed %s: it is saved already as %s\n", file.c_str(), saved->c_str());
      return;
    }
    // A finish in place cut short leaves a file that players refuse until
    // it is completed.
    if (completeInterruptedFinish(file)) std::printf("completed the finish of %s\n", file.c_str());
    if (!decodesAVideoFrame(file)) {
      setAside(file);
      return;
    }
    std::string final = firstFreeRecordingPath(_recordings, SystemClock::formatDateYYYYMMDD(recordingStart(file)));
    NSErrorRef error;
    double seconds = 0;
    auto staging = makeStagingFile(final, error);
    bool copied = staging && recoverToRegularMp4(file, *staging, &seconds, error);
    if (copied && !(syncFile(*staging) && decodesAVideoFrame(*staging))) {
      copied = false;
      error = NSError::make(SCRMediaErrorDomain, 0, "the copy '" + *staging + "' does not read back");
    }
    if (copied) copied = moveToFreeRecordingPath(*staging, final, error);
    if (!copied) {
      if (staging) ::unlink(staging->c_str());
      ++_failures;
      std::printf("left %s where it is: %s\n", file.c_str(), describe(error).c_str());
      return;
    }
    ::unlink(file.c_str());
    syncParentFolder(file);
    _saved.push_back(final);
    std::printf("recovered %s -> %s (%.1f s)\n", file.c_str(), final.c_str(), seconds);
  }

  // Nothing in the file can be played (a recorder killed before its first
  // frame reached the disk): it is renamed out of the way, once, not removed.
  void setAside(const fs::path& file) {
    std::string aside = file.string() + kSetAsideSuffix;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      std::printf("set aside %s as %s: nothing in it can be played\n", file.c_str(), aside.c_str());
    } else {
      ++_failures;
      std::printf("left %s where it is: nothing in it can be played, and it cannot be set aside: %s\n",
                  file.c_str(), describe(NSError::fromErrno(errno, "Cannot rename", aside)).c_str());
    }
  }

  const std::string _temporary;
  const std::string _recordings;
  std::vector<std::string> _saved, _savedBefore;
  int _failures = 0;
};

// The moves to where the user asked (--output) that a kill cut short,
// finished as the recorder would have: the recording ends at its
// destination, once, and no unfinished copy stays beside it. A move whose
// destination cannot take it leaves the recording in the recordings' folder.
class PlacementRecovery {
 public:
  PlacementRecovery(std::string container, std::string recordings)
      : _folder(PlacementRecord::folderIn(container)), _recordings(std::move(recordings)) {}

  // The number of moves that could not be finished.
  int run() {
    // A note whose writing was cut short: its move never began.
    for (const std::string& unfinished : PlacementRecord::unfinishedWritesIn(_folder)) {
      if (!FileLock::isHeldElsewhere(unfinished) && ::unlink(unfinished.c_str()) == 0) {
        std::printf("removed %s: a note of a move that never began\n", unfinished.c_str());
      }
    }
    for (const std::string& path : PlacementRecord::recordsIn(_folder)) finish(path);
    return _failures;
  }

 private:
  void finish(const std::string& path) {
    NSErrorRef error;
    auto record = PlacementRecord::take(path, error);
    if (!record) {
      if (error) {
        ++_failures;
        std::printf("left %s where it is: %s\n", path.c_str(), describe(error).c_str());
      } else if (fs::exists(fs::symlink_status(path))) {
        std::printf("skipped %s: a recorder is moving its recording\n", path.c_str());
      }
      return;
    }
    const fs::path from = record->recording(), to = record->destination();
    // A note moves only a recording of this app group.
    if (from.parent_path().lexically_normal() != fs::path(_recordings).lexically_normal() ||
        from.extension() != ".mp4" || !to.is_absolute()) {
      ++_failures;
      std::printf("left %s where it is: it names no recording of this app group\n", path.c_str());
      return;
    }
    removeUnfinishedCopies(to);
    std::error_code code;
    const bool here = fs::is_regular_file(fs::symlink_status(from, code));
    const auto there = fs::symlink_status(to, code).type();
    if (there == fs::file_type::regular && (!here || sameContents(from, to))) {
      if (here) {
        ::unlink(from.c_str());
        syncParentFolder(from);
      }
      std::printf("completed the move of %s to %s\n", from.c_str(), to.c_str());
    } else if (here && there == fs::file_type::not_found) {
      if (NSFileManager::defaultManager().moveItemAtPath(from, to, error)) {
        std::printf("moved %s to %s, where it was asked to go\n", from.c_str(), to.c_str());
      } else {
        ++_failures;
        std::printf("left %s where it is: %s\n", from.c_str(), describe(error).c_str());
      }
    } else if (here) {
      ++_failures;
      std::printf("left %s where it is: %s holds another file\n", from.c_str(), to.c_str());
    } else {
      std::printf("removed %s: neither %s nor %s is there any more\n", path.c_str(), from.c_str(), to.c_str());
    }
    record->remove();
  }

  // The copies a move across file systems makes beside its destination,
  // `<destination>.<UUID>.partial`: the move either renamed its copy into
  // place or was cut short, so none is whole and needed.
  void removeUnfinishedCopies(const fs::path& destination) {
    const std::string name = destination.filename().string() + ".";
    constexpr size_t kTail = 36 + 8;  // UUID ".partial"
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(destination.parent_path(), code)) {
      const std::string found = entry.path().filename().string();
      if (!entry.is_regular_file() || entry.is_symlink() || found.size() != name.size() + kTail ||
          found.compare(0, name.size(), name) != 0 || found.compare(found.size() - 8, 8, ".partial") != 0) {
        continue;
      }
      if (::unlink(entry.path().c_str()) == 0) {
        std::printf("removed %s: an unfinished copy that a stopped recorder left\n", entry.path().c_str());
      }
    }
  }

  const std::string _folder, _recordings;
  int _failures = 0;
};

}  // namespace

// The recording a recorder started at `startedAt` (seconds since 1970) saved
// in `recordings`, if it did: its writer is made just before the start is
// stored, and nothing else records for the app group meanwhile.
std::optional<std::string> recordingSavedSince(const std::string& recordings, int64_t startedAt) {
  std::optional<std::string> found;
  double latest = 0;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(recordings, code)) {
    if (!entry.is_regular_file() || entry.is_symlink() || entry.path().extension() != ".mp4") continue;
    auto created = recordingCreationTime(entry.path());
    if (created && *created >= startedAt - kStartSlackSeconds && *created < startedAt + kStartSlackSeconds &&
        *created > latest) {
      latest = *created;
      found = entry.path().string();
    }
  }
  return found;
}

// A recorder that was killed left its state behind; the host app learns
// that it stopped and what was saved. One killed after it saved its
// recording but before it said so is reported as it would have: completed,
// with the success signal.
void reportStoppedRecorder(const Recovery& recovery, const std::string& recordings) {
  NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
  if (!store) return;
  const std::vector<std::string>& saved = recovery.saved();
  if (saved.empty()) {
    std::optional<std::string> done;
    if (!recovery.savedBefore().empty()) done = recovery.savedBefore().back();
    if (!done) done = recordingSavedSince(recordings, store->integerForKey(kSCRRecordScreenLastStartTimeKey));
    if (done) {
      store->setInteger(SCRRecordScreenStateCompleted, kSCRRecordScreenStateKey);
      store->flush();
      CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                           kSCRRecordScreenNotiRecordSuccess, nullptr, nullptr, true);
      std::printf("the recorder stopped after it saved %s; set state 4\n", done->c_str());
      return;
    }
  }
  std::string text = "The recorder stopped unexpectedly";
  if (saved.empty()) {
    text += "; nothing of its recording could be saved";
  } else {
    text += "; scr-host recover saved";
    for (const auto& path : saved) text += " " + lastPathComponent(path);
  }
  store->setObject(text, kSCRRecordScreenStateErrorMsgKey);
  store->setInteger(SCRRecordScreenStateFailed, kSCRRecordScreenStateKey);
  store->flush();
  std::printf("set state 3: %s\n", text.c_str());
}

// A recorder killed while paused left the pause in the store; with no
// recorder running, nothing is paused.
void clearPauseOfAStoppedRecorder(const std::string& temporary) {
  NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
  if (!store || store->integerForKey(kPausedKey) == 0 || aRecorderIsWriting(temporary)) return;
  store->setInteger(0, kPausedKey);
  store->flush();
  std::printf("cleared the pause that a stopped recorder left\n");
}

int runRecover() {
  auto temporaryOrNone = temporaryFolder();
  auto recordingsOrNone = recordingsFolder();
  if (!temporaryOrNone || !recordingsOrNone) {
    std::fprintf(stderr, "scr-host: the app group container is unavailable (set XDG_DATA_HOME or HOME)\n");
    return 2;
  }
  const std::string& temporary = *temporaryOrNone;
  const std::string& recordings = *recordingsOrNone;
  const int unplaced = PlacementRecovery(*SCRAppGroupManager::instance().groupDirPath(), recordings).run();
  clearPauseOfAStoppedRecorder(temporary);
  if (!fs::is_directory(temporary)) {
    std::printf("nothing to recover in %s\n", temporary.c_str());
    return unplaced ? 1 : 0;
  }
  FolderLock lock(temporary);
  if (!lock.acquire()) {
    std::fprintf(stderr, "scr-host: another scr-host recover is still working in %s; try again when it ends\n",
                 temporary.c_str());
    return 2;
  }
  Recovery recovery(temporary, recordings);
  int status = recovery.run();
  // A recorder that was killed left its state behind; the host app learns
  // that it stopped and what was saved.
  if (recorderStoppedUnexpectedly(temporary)) reportStoppedRecorder(recovery, recordings);
  return status == 0 && unplaced ? 1 : status;
}
