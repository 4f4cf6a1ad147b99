#pragma once
// Captures what the log seam receives while it lives, in place of stderr.

#include <mutex>
#include <string>

#include "platform/foundation/Log.h"

class LogCapture {
 public:
  // Every line received so far, each ending in a newline.
  std::string text() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _text;
  }
  // The lines received at `level`.
  std::string at(LogLevel level) const {
    std::lock_guard<std::mutex> guard(_mutex);
    return level == LogLevel::Error ? _errors : level == LogLevel::Warning ? _warnings : _notes;
  }

 private:
  void take(LogLevel level, const std::string& line) {
    std::lock_guard<std::mutex> guard(_mutex);
    _text += line + "\n";
    (level == LogLevel::Error ? _errors : level == LogLevel::Warning ? _warnings : _notes) += line + "\n";
  }

  mutable std::mutex _mutex;
  std::string _text, _errors, _warnings, _notes;  // guarded by _mutex
  ScopedLogSink _sink{[this](LogLevel level, const std::string& line) { take(level, line); }};
};
