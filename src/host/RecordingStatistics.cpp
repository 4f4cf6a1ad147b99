/*
 * Keeps the session start and the recording's paths under one mutex, and judges whether the
 * frame-rate cap would have kept a refused frame.
 */
#include "host/RecordingStatistics.h"

void RecordingStatistics::noteSessionStart(CMTime time) {
  std::lock_guard<std::mutex> guard(_mutex);
  _sessionStart = time;
}

bool RecordingStatistics::capWouldKeep(CMTime time, int64_t keptBefore) {
  std::optional<CMTime> start;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    start = _sessionStart;
  }
  int64_t fps = _framesPerSecond.load();
  // With no earlier frame, start time or rate to measure by, the frame counts as one the cap would
  // keep.
  if (keptBefore < 1 || !start || fps <= 0) return true;
  double elapsed = CMTimeGetSeconds(time) - CMTimeGetSeconds(*start);
  if (!(elapsed > 0)) return true;
  // At 30 fps, one second in, 29 earlier frames give 30 and pass; 30 give 31 and do not.
  return static_cast<double>(keptBefore + 1) / elapsed <= static_cast<double>(fps);
}

void RecordingStatistics::setWriterPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(_mutex);
  _writerPath = path;
}

std::optional<std::string> RecordingStatistics::writerPath() {
  std::lock_guard<std::mutex> guard(_mutex);
  return _writerPath;
}

void RecordingStatistics::noteMove(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> guard(_mutex);
  // Matching the saved path too follows a second move; moves of unrelated files change nothing.
  if ((_writerPath && *_writerPath == from) || (_savedPath && *_savedPath == from)) _savedPath = to;
}

std::optional<std::string> RecordingStatistics::savedPath() {
  std::lock_guard<std::mutex> guard(_mutex);
  return _savedPath;
}
