/*
 * Runs replay saves one at a time on a dedicated thread. request() claims _busy, sets _asked under
 * the mutex and wakes run(), which calls saveOnce() and only then gives _busy back. saveOnce() has
 * the buffer write a piece under a free name, counts the outcome and, for a written piece alone,
 * calls the callback, posts the signal and sends the notice. stop() ends the loop and joins the
 * thread.
 */
#include "host/ReplaySaver.h"

#include <cinttypes>
#include <cstdio>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRNotificationHelper.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/StartThread.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"
#include "recording/CompletionNotice.h"
#include "recording/RecordingNames.h"

ReplaySaver::ReplaySaver(std::shared_ptr<ReplayBuffer> buffer, std::string folder,
                         std::function<void(const std::string&)> saved)
    : _buffer(std::move(buffer)), _folder(std::move(folder)), _onSaved(std::move(saved)) {
  NSErrorRef refused;
  if (!startThread(_thread, "that saves the replay", [this] { run(); }, refused)) {
    // With no thread to clear it, _busy stays true and request() refuses every time.
    _busy.store(true);
    logWarning("the replay cannot be saved: " + describe(refused));
  }
}

ReplaySaver::~ReplaySaver() { stop(); }

// A second call finds nothing to join, so the destructor may follow an explicit stop. Not to be
// called from the `saved` callback, which runs on the very thread joined here.
void ReplaySaver::stop() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // Set under the mutex so that the thread cannot check the flag, miss the wake-up and then
    // sleep for good.
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool ReplaySaver::request() {
  bool idle = false;
  // Of several requests at once, only the one that turns _busy from false to true goes on; the
  // others are counted as refused. After a stop the winner falls through to the refusal too.
  if (_busy.compare_exchange_strong(idle, true)) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_stopping) {
      _asked = true;
      _wake.notify_all();
      return true;
    }
  }
  _refused.fetch_add(1);
  logNote("a save of the replay is under way; this request is left out");
  return false;
}

void ReplaySaver::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      // The condition also covers a request made before the thread got here. When both flags are
      // set, the save runs first and the next pass returns.
      _wake.wait(lock, [this] { return _asked || _stopping; });
      // A save asked before the stop is made; none after it.
      if (!_asked) return;
      _asked = false;
    }
    saveOnce();
    // Cleared after the callback and the notice, so a request made from within them is still
    // refused.
    _busy.store(false);
  }
}

void ReplaySaver::saveOnce() {
  const std::string date = SystemClock::formatDateYYYYMMDD(platform::clock().timeIntervalSince1970());
  std::string path = firstFreeRecordingPath(_folder, date);
  NSErrorRef error;
  // Read before the save, so it tells what the buffer held then and not the length of the piece;
  // hence "up to" in the message.
  const double held = _buffer->secondsHeld();
  switch (_buffer->save(path, nextFreeRecordingPath, error)) {
    case ReplayBuffer::Saved::NothingNew:
      _nothingNew.fetch_add(1);
      logNote("nothing new to save: the replay holds nothing since the last piece");
      return;
    case ReplayBuffer::Saved::Failed:
      _failed.fetch_add(1);
      logLine(LogLevel::Error, "error: the replay was not saved: " + describe(error));
      return;
    case ReplayBuffer::Saved::Piece:
      break;
  }
  _saved.fetch_add(1);
  char line[64];
  std::snprintf(line, sizeof line, "%.1f", held);
  logNote(std::string("saved the replay (up to ") + line + " s) as " + path);
  if (_onSaved) _onSaved(path);
  // Told as a finished recording is, but the state stays: the broadcast goes on.
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), kSCRRecordScreenNotiRecordSuccess,
                                       nullptr, nullptr, true);
  SCRNotificationHelper::sendScheduleNotificationWithInfo(completionNoticeInfo(lastPathComponent(path)));
}

std::string ReplaySaver::summary() const {
  char line[200];
  std::snprintf(line, sizeof line,
                "replay: %" PRId64 " saved, %" PRId64 " with nothing new, %" PRId64 " failed, %" PRId64
                " refused while a save was under way",
                _saved.load(), _nothingNew.load(), _failed.load(), _refused.load());
  return line;
}
