/*
 * Sends each line to the installed sink, or to stderr without one, under a single mutex.
 * ScopedLogSink swaps the sink under the same mutex.
 */
#include "platform/foundation/Log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// A function-local static is built on first use, so lines logged during static initialization work
// too.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink;  // guarded by sinkMutex()
  return sink;
}

}  // namespace

void logLine(LogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> guard(sinkMutex());
  if (currentSink()) {
    // The sink runs with the mutex held, so it must not log or install a sink itself.
    currentSink()(level, line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void logWarning(const std::string& text) { logLine(LogLevel::Warning, "warning: " + text); }

void logNote(const std::string& text) { logLine(LogLevel::Note, "note: " + text); }

ScopedLogSink::ScopedLogSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(sinkMutex());
  _previous = std::exchange(currentSink(), std::move(sink));
}

ScopedLogSink::~ScopedLogSink() {
  std::lock_guard<std::mutex> guard(sinkMutex());
  currentSink() = std::move(_previous);
}
