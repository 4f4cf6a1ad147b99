#pragma once
// The one seam for the lines this program writes about itself: NSLog, and
// every warning and note of the services. Library code never prints; the
// program decides where lines go by installing a sink (the broadcast host
// keeps them off its status line's row, and shows only errors when quiet).
// Without a sink, a line goes to stderr as it is.
//
// Any thread. Lines are handed to the sink one at a time, whole, so that
// concurrent lines never interleave.

#include <functional>
#include <string>

enum class LogLevel { Error, Warning, Note };

using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// Writes `line` (no newline) at `level`.
void logLine(LogLevel level, const std::string& line);
// "warning: <text>", for what the program works around.
void logWarning(const std::string& text);
// "note: <text>", for what the user may like to know.
void logNote(const std::string& text);

// Installs `sink` while the object lives; the sink before comes back
// afterwards. Made and destroyed on one thread, before and after the lines
// it is meant for.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink _previous;
};
