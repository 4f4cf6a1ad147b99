#pragma once
// Starting a thread without throwing: where the system refuses one (out of
// memory or of threads, a tight `ulimit -v`), std::thread throws, which
// nothing here catches; every start goes through this instead and handles
// the refusal as a failure of its own.

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/NSError.h"

// Starts `thread` running `body`. False, with `error` saying that the thread
// for `what` could not be started and why, when the system refuses.
template <typename Body>
bool startThread(std::thread& thread, const std::string& what, Body&& body, NSErrorRef& error) {
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error& refused) {
    error = NSError::make(NSPOSIXErrorDomain, refused.code().value(),
                          "Cannot start the thread " + what + ": " + refused.code().message());
    return false;
  }
}

// The same into a list of threads.
template <typename Body>
bool startThread(std::vector<std::thread>& threads, const std::string& what, Body&& body, NSErrorRef& error) {
  std::thread thread;
  if (!startThread(thread, what, std::forward<Body>(body), error)) return false;
  threads.push_back(std::move(thread));
  return true;
}
