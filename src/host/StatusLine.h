#pragma once
// What scr-broadcast tells the user while it records and when it ends. While
// recording, and only when stderr is a terminal, one line is redrawn twice a
// second: elapsed time, video frames offered / kept / dropped because the
// writer was busy, the sound blocks each track lost (when any), the
// temporary file's size, the state and what looks wrong (a source silent,
// the picture black). At the end, one summary line. Quiet turns both off.
//
// While it lives it is where the program's log lines go (Log.h): each takes
// the live line's row and the live line is drawn again below it; when quiet,
// only errors are shown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/RecordingStatistics.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSError.h"

class StatusLine {
 public:
  StatusLine(bool quiet, RecordingStatistics& statistics);
  ~StatusLine();

  // Any thread.
  void setState(std::string state) {
    std::lock_guard<std::mutex> guard(_stateMutex);
    _state = std::move(state);
  }
  // What looks wrong with the recording (RecordingWatch), shown after the
  // state until it is set empty.
  void setWarning(std::string warning) {
    std::lock_guard<std::mutex> guard(_stateMutex);
    _warning = std::move(warning);
  }
  // A replay broadcast keeps no file while it records: the line shows what
  // its buffer holds, as `held` gives it (bytes), in the file's place.
  void showHeld(std::function<double()> held) {
    std::lock_guard<std::mutex> guard(_stateMutex);
    _held = std::move(held);
  }
  // A broadcast that streams live: `streams` gives their states in a few
  // words, shown after the recording's.
  void showStreams(std::function<std::string()> streams) {
    std::lock_guard<std::mutex> guard(_stateMutex);
    _streams = std::move(streams);
  }
  // Stops the live line; prints the summary for `error` (absent: saved),
  // with `sourceLost`, when given, as the reason the recording ended early.
  void finish(const NSErrorRef& error, const NSErrorRef& sourceLost = nullptr);

 private:
  void run();
  std::string live();
  void print(LogLevel level, const std::string& line);

  RecordingStatistics& _statistics;
  const bool _quiet;
  const bool _live;
  const std::chrono::steady_clock::time_point _began = std::chrono::steady_clock::now();
  std::mutex _stateMutex;
  std::string _state = "starting";  // guarded by _stateMutex
  std::string _warning;             // guarded by _stateMutex
  std::function<double()> _held;     // guarded by _stateMutex
  std::function<std::string()> _streams;  // guarded by _stateMutex
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _stopping = false;  // guarded by _mutex
  std::mutex _printMutex;  // one writer of stderr's row at a time
  std::string _shown;      // guarded by _printMutex: the live line on the row, if any
  std::optional<ScopedLogSink> _logSink;
  std::thread _thread;
};
