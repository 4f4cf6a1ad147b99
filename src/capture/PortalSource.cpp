/*
 * Joins the desktop portal's screen cast and a sound capture into one sample source. open()
 * gathers the sound, the portal session and the PipeWire stream in turn, and a failure at any step
 * returns null while the half-built source is destroyed. After start() both captures deliver
 * through the same callback, and a loss on either side meets in lose(), which reports the first
 * one.
 */
#include "capture/PortalSource.h"
#include "platform/foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "capture/HostClock.h"

namespace {

// A missing, unreadable or empty file gives nullopt, and the request then goes out without a
// token. Only the first line counts.
std::optional<std::string> readToken(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream file(path);
  std::string token;
  if (!std::getline(file, token) || token.empty()) return std::nullopt;
  return token;
}

// Only the user may read the token: with it, a program records the screen
// without asking.
void keepToken(const std::string& path, const std::string& token) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The token is written whole and synced under a side name before the rename puts it in place, so
  // a failure part way leaves the earlier token file as it was.
  bool written = fd >= 0 && ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                 ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    logWarning("the screen-sharing choice could not be kept in '" + path + "'; the desktop will ask again");
  }
}

}  // namespace

std::unique_ptr<PortalSource> PortalSource::open(const Options& options, NSErrorRef& error) {
  std::unique_ptr<PortalSource> source(new PortalSource());
  // The sound first: a missing sound server is told before the dialog.
  source->_sound = SoundCapture::open(options.sound, error);
  if (!source->_sound) return nullptr;
  ScreenCastRequest request;
  request.window = options.window;
  request.cursor = options.cursor;
  request.restoreToken = readToken(options.restoreTokenPath);
  request.cancelled = options.cancelled;
  source->_session = startScreenCast(request, error);
  if (!source->_session) return nullptr;
  if (source->_session->restoreToken) keepToken(options.restoreTokenPath, *source->_session->restoreToken);
  int fd = source->_session->pipewireFd;
  // With -1 here the session's destructor skips its close(), so the descriptor is not closed from
  // two places.
  source->_session->pipewireFd = -1;  // the stream takes it
  source->_video = PipeWireVideo::open(fd, source->_session->node, error);
  if (!source->_video) return nullptr;
  return source;
}

PortalSource::~PortalSource() { stop(); }

void PortalSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _ended = std::move(ended);
  _stopping = false;
  _video->start(
      [this](std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds) {
        _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(nanoseconds), std::move(pixels)),
                 RPSampleBufferTypeVideo);
      },
      [this](NSErrorRef reason) { lose(std::move(reason)); });
  _sound->start(_deliver, [this](NSErrorRef reason) { lose(std::move(reason)); });
}

void PortalSource::stop() {
  // Set before the captures stop, so that a loss they report while winding down is dropped in
  // lose(). The null checks below serve a source that open() gave up on half way.
  _stopping = true;
  if (_video) _video->stop();
  if (_sound) _sound->stop();
}

void PortalSource::lose(NSErrorRef reason) {
  if (_stopping || _lost.exchange(true)) return;
  if (_ended) _ended(std::move(reason));
}
