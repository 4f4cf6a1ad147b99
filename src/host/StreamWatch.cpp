/*
 * Polls the streams' reports and compares each set with the one before, to decide what to log and
 * when to write the store. look() does this for the constructor, for the thread in run() and, a
 * last time, for stop(). The latest reports stay in _last under _mutex, from which statusText()
 * answers without asking the streams.
 */
#include "host/StreamWatch.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host_apps/HostContract.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSUserDefaults.h"
#include "platform/foundation/StartThread.h"

namespace {

std::string rate(double bitsPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f Mbit/s", bitsPerSecond / 1e6);
  return text;
}

}  // namespace

StreamWatch::StreamWatch(std::shared_ptr<LiveStreams> streams, NSUserDefaults* store)
    : _streams(std::move(streams)), _store(store) {
  // Done before the thread exists, so statusText() and the store have the first reports at once.
  look(false);
  NSErrorRef error;
  if (!startThread(_thread, "that watches the live streams", [this] { run(); }, error)) {
    logWarning("the live streams are told only at the end: " + describe(error));
  }
}

StreamWatch::~StreamWatch() { stop(); }

void StreamWatch::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    _wake.wait_for(lock, std::chrono::milliseconds(500));
    if (_stopping) break;
    // look() locks _mutex itself, and std::mutex cannot be locked twice by one thread.
    lock.unlock();
    look(false);
    lock.lock();
  }
}

void StreamWatch::stop() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // A second call, such as the destructor's after the owner's, does nothing.
    if (_stopping) return;
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  // After the join, so it cannot overlap a look() of the thread; it writes the store whatever has
  // changed.
  look(true);
}

void StreamWatch::look(bool last) {
  std::vector<StreamReport> now = _streams->reports();
  std::vector<StreamReport> before;
  bool store = last;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    before = std::move(_last);
    _last = now;
    const auto at = std::chrono::steady_clock::now();
    if (at - _storedAt >= std::chrono::seconds(1)) store = true;
    if (before.size() != now.size()) store = true;
    // Reports are matched by their position, so the comparison relies on reports() keeping its
    // order.
    for (size_t i = 0; i < now.size() && i < before.size(); ++i) {
      if (now[i].state != before[i].state || now[i].reason != before[i].reason) store = true;
    }
    if (store) _storedAt = at;
  }
  // Logged with _mutex released: the log sink may take locks of its own, held by a thread that is
  // asking for statusText().
  for (size_t i = 0; i < now.size(); ++i) {
    // A stream with no earlier report counts as changed. A new rate or drop count alone brings no
    // log line and reaches the store with the next write.
    const bool changed = i >= before.size() || now[i].state != before[i].state || now[i].reason != before[i].reason;
    if (!changed || now[i].state == StreamReport::State::Waiting) continue;
    const std::string line = "stream " + described(now[i]);
    const auto state = now[i].state;
    if (state == StreamReport::State::Reconnecting || state == StreamReport::State::Refused ||
        state == StreamReport::State::Failed) {
      logWarning(line);
    } else {
      logNote(line);
    }
  }
  if (_store && store) _store->setObject(stored(now), kLiveStreamsKey);
}

std::string StreamWatch::stored(const std::vector<StreamReport>& reports) {
  nlohmann::json out = nlohmann::json::array();
  for (const StreamReport& r : reports) {
    // The rate loses its fraction, while the queued time is rounded to hundredths: 1.237 becomes
    // 1.24.
    out.push_back({{"address", r.address},
                   {"state", streamStateName(r.state)},
                   {"reason", r.reason},
                   {"bitsPerSecond", static_cast<int64_t>(r.bitsPerSecond)},
                   {"groupsDropped", r.groupsDropped},
                   {"framesDropped", r.framesDropped},
                   {"connections", r.connections},
                   {"secondsQueued", std::round(r.secondsQueued * 100) / 100}});
  }
  // Written on one line; bytes that are not valid UTF-8 are replaced, where dump() would otherwise
  // throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rate is given only while live, and the drops only once there are any.
std::string StreamWatch::described(const StreamReport& r) {
  std::string text = r.address + ": " + streamStateName(r.state);
  if (r.state == StreamReport::State::Live) text += ", " + rate(r.bitsPerSecond);
  if (!r.reason.empty()) text += " (" + r.reason + ")";
  if (r.groupsDropped > 0) {
    text += ", " + std::to_string(r.groupsDropped) + " groups of pictures dropped (" + std::to_string(r.framesDropped) +
            " frames)";
  }
  return text;
}

std::string StreamWatch::statusText() const {
  std::lock_guard<std::mutex> guard(_mutex);
  std::string text;
  for (const StreamReport& r : _last) {
    // The two leading spaces set the text off from what it is appended to; without reports it
    // stays empty.
    text += text.empty() ? "  stream " : ", ";
    text += streamStateName(r.state);
    if (r.state == StreamReport::State::Live) text += " " + rate(r.bitsPerSecond);
    if (r.groupsDropped > 0) text += " " + std::to_string(r.groupsDropped) + " dropped";
  }
  return text;
}
