#pragma once
// The window's link to the recorder's contract. A thread of its own reads
// the shared store each half second (and at once when asked), lists the
// saved recordings when asked, posts the stop and pause requests, and hears
// the success signal; each time it learns something it calls `changed` on
// its thread (the window hands that on to its own). The window's thread
// never waits for the store or the bus.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/SavedRecordings.h"
#include "tools/app/RecorderPanel.h"

class HostLink {
 public:
  struct Snapshot {
    RecorderPanel::Reading reading;
    int64_t readAt = 0;         // seconds since 1970
    int successSignals = 0;     // heard since the link began
    std::vector<SavedRecording> recordings;
    std::string recordingsFolder;
    uintmax_t recordingBytes = 0;  // of the file being written, while one is
    bool leftBehind = false;       // a killed recorder's file waits for recovery
    std::string problem;        // why the store cannot be read; empty when it can
  };

  explicit HostLink(std::function<void()> changed);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  Snapshot latest();
  // Posts the notification `name` (a stop or pause request) from the link's thread.
  void post(std::string name);
  // Reads the store and lists the recordings again, soon.
  void refresh();
  // The success signal came (on the bus's thread).
  void successSignalCame();

 private:
  void run();

  std::function<void()> _changed;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;
  bool _refresh = true;
  int _successSignals = 0;
  std::deque<std::string> _posts;
  Snapshot _latest;
  std::thread _thread;
};
