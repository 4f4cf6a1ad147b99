/*
 * Takes the blocked signals one at a time on a thread of its own, which counts each and wakes the
 * main queue.
 */
#include "host/StopSignals.h"

#include <signal.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainQueue.h"
#include "platform/foundation/StartThread.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : kStopSignals) sigaddset(&set, number);
  return set;
}

}  // namespace

void StopSignals::blockInEveryThread() {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::pending() {
  sigset_t pending;
  sigpending(&pending);
  for (int number : kStopSignals) {
    if (sigismember(&pending, number)) return true;
  }
  return false;
}

StopSignals::StopSignals(std::function<bool()> finishing) : _finishing(std::move(finishing)) {
  NSErrorRef refused;
  _watching = startThread(_thread, "that waits for Ctrl-C", [this] { watch(); }, refused);
}

StopSignals::~StopSignals() {
  _stopping = true;
  if (_thread.joinable()) _thread.join();
}

// Without the watcher nothing takes the signals, so a blocked one stays pending and can be seen
// there.
bool StopSignals::asked() const { return _taken > 0 || (!_watching && pending()); }

void StopSignals::watch() {
  sigset_t set = stopSignalSet();
  // The wait ends every 100 ms to read _stopping, which bounds how long the destructor's join
  // takes.
  timespec poll{0, 100'000'000};
  while (!_stopping) {
    if (sigtimedwait(&set, nullptr, &poll) < 0) continue;
    // fetch_add gives the count before this signal: 0 for the first, which therefore never brings
    // the note.
    if (_taken.fetch_add(1) > 0 && _finishing()) {
      logLine(LogLevel::Note, "scr-broadcast: still finishing the recording; it is saved in a moment");
    }
    MainQueue::main().wake();
  }
}
