/*
 * Collects names from queued inotify events while the watch holds, and from a scan of the folder
 * by write time once it does not. Both ways go through note(), which filters and adds to one
 * growing list.
 */
#include "host_apps/RecordingArrivals.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

RecordingArrivals::RecordingArrivals(std::string folder)
    : _folder(std::move(folder)),
      _inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      // A second earlier: a file system's clock may lag the system's a little.
      _since(std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1)) {
  _watching = _inotify && inotify_add_watch(_inotify.get(), _folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
}

void RecordingArrivals::note(const std::string& name) {
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) return;
  const std::string path = _folder + "/" + name;
  // One file can come up several times, as by two events or by repeated scans, so a known path is
  // not added again.
  if (std::find(_arrived.begin(), _arrived.end(), path) == _arrived.end()) _arrived.push_back(path);
}

const std::vector<std::string>& RecordingArrivals::collect() {
  alignas(inotify_event) char buffer[8192];
  for (ssize_t got; _watching && (got = ::read(_inotify.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in length: with a 16-byte header and a len of 16, the next begins 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_IGNORED) _watching = false;  // the folder is gone
      if (event->len > 0) note(event->name);
    }
  }
  // A watch that failed or ended is not set up again, so each later call scans.
  if (_watching) return _arrived;
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(_folder, code)) {
    std::error_code timeCode;
    if (entry.last_write_time(timeCode) >= _since && !timeCode) note(entry.path().filename().string());
  }
  return _arrived;
}
