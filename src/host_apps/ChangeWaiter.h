#pragma once
// Waits without polling for something a host-side command watches: a change
// of the files in a folder (the shared store's database and its journal), or
// a wake from a signal handler or a bus callback. Bounded: every wait ends
// after its timeout, so a change that the folder does not show (another
// machine's write to a shared disk) is still seen, only later.

#include <chrono>
#include <string>

#include "platform/foundation/UniqueFd.h"

class ChangeWaiter {
 public:
  explicit ChangeWaiter(const std::string& folder);
  ChangeWaiter(const ChangeWaiter&) = delete;
  ChangeWaiter& operator=(const ChangeWaiter&) = delete;

  // Returns after a change in the folder, a wake(), or `timeout`; true
  // when something changed or woke it.
  bool wait(std::chrono::milliseconds timeout);
  // Async-signal-safe; any thread.
  static void wake();

 private:
  UniqueFd _inotify;
};
