#pragma once
// The signals that stop a recording the way the user's stop does: Ctrl-C, a
// polite kill (also what the window sends its recorder when it dies), the
// terminal closing, and the user signals, whose default would otherwise end
// the process with the recording unfinished. They are blocked in every
// thread and taken by one watcher thread, so that none interrupts the
// recording's own threads.

#include <atomic>
#include <functional>
#include <thread>

class StopSignals {
 public:
  // Blocks the stop signals in the calling thread, and so in every thread it
  // makes from then on (a sound server's client threads too). Called on the
  // main thread before any other thread is made.
  static void blockInEveryThread();
  // True while a stop signal waits to be taken; any thread.
  static bool pending();

  // Starts the watcher: each stop signal is counted and wakes the main
  // queue. A signal that comes while `finishing` says true is answered with
  // a note that the recording is saved in a moment, and otherwise ignored.
  explicit StopSignals(std::function<bool()> finishing);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once a stop signal came; where the system refused the watcher's
  // thread, once one is pending. Any thread.
  bool asked() const;

 private:
  void watch();

  const std::function<bool()> _finishing;
  std::atomic<int> _taken{0};  // read by the main thread
  std::atomic<bool> _stopping{false};
  bool _watching = false;
  std::thread _thread;
};
