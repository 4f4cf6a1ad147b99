/*
 * Keeps one row of stderr up to date and lets log lines pass above it. The constructor takes over
 * the log sink and then starts a thread on which run() draws what live() composes, every half
 * second or so. run() and print() share _shown under _printMutex, so a log line can clear the row
 * and put the same text back. finish() ends the thread, erases the row and writes the closing
 * lines; the destructor works with or without it. _mutex guards only stopping, and _stateMutex the
 * texts and callbacks that other threads set.
 */
#include "host/StatusLine.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "host/RecordingStatistics.h"
#include "platform/foundation/StartThread.h"
#include "platform/media/RecordingFile.h"

namespace {

// 1,572,864 bytes give "1.5 MiB".
std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

// The terminal's width; 80 when stderr is no terminal or does not say.
size_t terminalColumns() {
  // Asked anew at each redraw, so a resized window is followed.
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// 0 stands alike for no path, a path stat refuses and an empty file; live() takes it as the sign
// to try the saved path.
double fileSize(const std::optional<std::string>& path) {
  struct stat info {};
  return path && ::stat(path->c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

std::string frames(RecordingStatistics& s) {
  return "video frames offered " + std::to_string(s.videoFramesOffered.load()) + ", kept " +
         std::to_string(s.videoFramesAppended.load()) + ", dropped because the writer was busy " +
         std::to_string(s.videoFramesRefusedBusy.load());
}

std::string soundDrops(RecordingStatistics& s) {
  return "sound blocks dropped because the writer was busy: " + std::to_string(s.soundBlocksDropped[0].load()) +
         " of the first track, " + std::to_string(s.soundBlocksDropped[1].load()) + " of the second";
}

// On the live line only when there are any: "  sound lost 3 / 0".
std::string liveSoundDrops(RecordingStatistics& s) {
  const int64_t first = s.soundBlocksDropped[0].load(), second = s.soundBlocksDropped[1].load();
  if (first == 0 && second == 0) return "";
  return "  sound lost " + std::to_string(first) + " / " + std::to_string(second);
}

}  // namespace

StatusLine::StatusLine(bool quiet, RecordingStatistics& statistics)
    : _statistics(statistics), _quiet(quiet), _live(!quiet && ::isatty(STDERR_FILENO)) {
  // Set before the thread is started, so that a warning about the refused thread already finds
  // print() in place.
  _logSink.emplace([this](LogLevel level, const std::string& line) { print(level, line); });
  NSErrorRef refused;
  // Without a thread of its own the live line is left out.
  if (_live && !startThread(_thread, "of the status line", [this] { run(); }, refused)) logWarning(describe(refused));
}

StatusLine::~StatusLine() {
  // The sink goes first, so that later log lines do not call into an object being taken down.
  _logSink.reset();
  {
    // Set under _mutex, or the notification could fall between run()'s check and its wait, and the
    // join would last until the timeout.
    std::lock_guard<std::mutex> guard(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

// Called by run() with _mutex and _printMutex held. Nothing it calls on this thread, _held and
// _streams included, may log through the sink, as print() would lock _printMutex a second time.
std::string StatusLine::live() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - _began).count();
  auto& s = _statistics;
  char clock[32];
  // Minutes are not carried into hours: 3725 seconds show as "62:05".
  std::snprintf(clock, sizeof clock, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  // The file keeps its size on the line while it is finished and moved.
  double bytes = fileSize(s.writerPath());
  if (bytes == 0) bytes = fileSize(s.savedPath());
  char full[384], compact[256];
  std::string video = s.videoSize();
  std::string state;
  std::string size;
  {
    // The callbacks run under this lock too, so they must not call the setters of this object.
    std::lock_guard<std::mutex> guard(_stateMutex);
    state = _state;
    if (_streams) state += _streams();
    if (!_warning.empty()) state += "  check: " + _warning;
    size = _held ? mebibytes(_held()) + " held" : mebibytes(bytes);
  }
  const std::string sound = liveSoundDrops(s);
  std::snprintf(full, sizeof full, "%s  %s  frames %lld offered / %lld kept / %lld busy%s  %s  %s", clock, video.c_str(),
                static_cast<long long>(s.videoFramesOffered.load()), static_cast<long long>(s.videoFramesAppended.load()),
                static_cast<long long>(s.videoFramesRefusedBusy.load()), sound.c_str(), size.c_str(), state.c_str());
  std::snprintf(compact, sizeof compact, "%s  %lld kept%s  %s  %s", clock,
                static_cast<long long>(s.videoFramesAppended.load()), sound.c_str(), size.c_str(), state.c_str());
  // One line that fits the terminal, or it wraps and scrolls at every redraw.
  size_t width = terminalColumns();
  // At width 80 a full line of 79 bytes stays; one of 80 gives way to the compact form, which is
  // cut to 79 if need be. The last column stays free.
  std::string line = full;
  if (line.size() >= width) line = compact;
  if (line.size() >= width) line.resize(width > 1 ? width - 1 : 0);
  // The row is overwritten from its start, and the escape erases what a longer line left behind.
  return "\r" + line + "\033[K";
}

void StatusLine::run() {
  // Held while drawing and given up only in the wait, so whoever sets _stopping waits for a redraw
  // to end.
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    {
      std::lock_guard<std::mutex> guard(_printMutex);
      _shown = live();
      std::fputs(_shown.c_str(), stderr);
    }
    _changed.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void StatusLine::print(LogLevel level, const std::string& line) {
  if (_quiet && level != LogLevel::Error) return;
  std::lock_guard<std::mutex> guard(_printMutex);
  // One write: the row cleared, the line, and the live line again below it.
  std::string text = (_shown.empty() ? "" : "\r\033[K") + line + "\n" + _shown;
  std::fputs(text.c_str(), stderr);
}

void StatusLine::finish(const NSErrorRef& error, const NSErrorRef& sourceLost) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  // Joined before the row is erased, or run() could draw it once more below the summary.
  if (_thread.joinable()) _thread.join();
  {
    std::lock_guard<std::mutex> guard(_printMutex);
    if (!_shown.empty()) std::fputs("\r\033[K", stderr);
    // Log lines that come later are then printed plainly, with no row to clear or restore.
    _shown.clear();
  }
  // The reasons are always told, quiet or not.
  if (sourceLost) {
    std::fprintf(stderr, "scr-broadcast: the recording ended early: %s\n", describe(sourceLost).c_str());
  }
  if (error) std::fprintf(stderr, "scr-broadcast: the recording failed: %s\n", describe(error).c_str());
  if (_quiet) return;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time of the whole process, in seconds.
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  char resources[96];
  // Linux gives ru_maxrss in KiB, hence the factor.
  std::snprintf(resources, sizeof resources, "CPU %.1f s, peak memory %s", cpu, mebibytes(usage.ru_maxrss * 1024.0).c_str());
  if (error) {
    std::fprintf(stderr, "scr-broadcast: %s; %s; %s\n", frames(_statistics).c_str(), soundDrops(_statistics).c_str(),
                 resources);
    return;
  }
  auto saved = _statistics.savedPath();
  if (saved) {
    // A file that cannot be probed is still reported as saved, with the default facts.
    RecordingFacts facts = probeRecording(*saved).value_or(RecordingFacts{});
    std::fprintf(stderr, "scr-broadcast: saved %s (%.1f s, %dx%d, %s); %s; %s; %s\n", saved->c_str(), facts.seconds,
                 facts.width, facts.height, mebibytes(fileSize(saved)).c_str(), frames(_statistics).c_str(),
                 soundDrops(_statistics).c_str(), resources);
  } else {
    std::fprintf(stderr, "scr-broadcast: the broadcast ended; %s; %s; %s\n", frames(_statistics).c_str(),
                 soundDrops(_statistics).c_str(), resources);
  }
}
