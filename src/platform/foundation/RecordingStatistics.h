#pragma once
// What the broadcast host tells the user about a recording: counted by the
// platform pieces that see it happen (the source, the writer, the file
// manager), read by the host's status line and summary. Process-wide.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class RecordingStatistics {
 public:
  static RecordingStatistics& shared();

  std::atomic<int64_t> videoFramesOffered{0};    // by the source
  std::atomic<int64_t> videoFramesAppended{0};   // taken by the writer
  std::atomic<int64_t> videoFramesRefusedBusy{0};  // "not ready": the writer's queue was full

  void setWriterPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(_mutex);
    _writerPath = path;
  }
  std::optional<std::string> writerPath() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _writerPath;
  }
  // Called on every successful move: a move of the written file is where the
  // recording went.
  void noteMove(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_writerPath && *_writerPath == from) _savedPath = to;
  }
  std::optional<std::string> savedPath() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _savedPath;
  }

 private:
  std::mutex _mutex;
  std::optional<std::string> _writerPath;  // guarded by _mutex
  std::optional<std::string> _savedPath;   // guarded by _mutex
};
