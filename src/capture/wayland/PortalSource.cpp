#include "capture/wayland/PortalSource.h"
#include "platform/foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "capture/HostClock.h"
#include "capture/wayland/FirstPicture.h"

namespace {

constexpr size_t kMostTokenBytes = 256;  // a UUID and a line's end, with room to spare

// The kept choice, read as what it is: a short line in a regular file of the
// user's own. Anything else at its path (a pipe, a link, a device, another
// user's file, a long or malformed text) is not used, and the desktop asks.
std::optional<std::string> readToken(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) logWarning("the screen-sharing choice kept in '" + path + "' cannot be read (" +
                                    std::strerror(errno) + "); the desktop asks again");
    return std::nullopt;
  }
  struct stat info {};
  char text[kMostTokenBytes + 1];
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    got = ::read(fd, text, sizeof text);
  }
  ::close(fd);
  std::string token = got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!wellFormedRestoreToken(token)) {
    logWarning("the screen-sharing choice kept in '" + path + "' is not one a desktop gives; it is not used and "
               "the desktop asks again");
    return std::nullopt;
  }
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
  // A choice is kept for each kind of source: a monitor's would be restored
  // as a monitor when a window is asked for.
  const std::string tokenPath =
      options.restoreTokenPath.empty() || !options.window ? options.restoreTokenPath : options.restoreTokenPath + "-window";
  request.restoreToken = readToken(tokenPath);
  request.cancelled = options.cancelled;
  source->_session = startScreenCast(request, error);
  if (!source->_session) return nullptr;
  if (source->_session->restoreToken) {
    keepToken(tokenPath, *source->_session->restoreToken);
  } else if (source->_session->restoreTokenRefused) {
    ::unlink(tokenPath.c_str());
  }
  int fd = source->_session->pipewireFd;
  source->_session->pipewireFd = -1;  // the stream takes it
  // A pointer sent beside the picture is drawn here, and only when wanted.
  const bool pointerBeside = source->_session->pointerBeside;
  source->_video = PipeWireVideo::open(fd, source->_session->node, options.cursor && pointerBeside, error);
  if (!source->_video) return nullptr;
  source->_firstPicture = firstPicture(*source->_video, options.window, options.cursor && !pointerBeside);
  return source;
}

PortalSource::~PortalSource() { stop(); }

void PortalSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _ended = std::move(ended);
  _stopping = false;
  _deliverVideo = _sound->pictureFirst(_deliver);
  NSErrorRef refused;
  if (!_stillScreen.start(
          [this](std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds) {
            _deliverVideo(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(nanoseconds), std::move(pixels)),
                          RPSampleBufferTypeVideo);
          },
          refused)) {
    lose(std::move(refused));
    return;
  }
  // The stream's own frame, if one came meanwhile, follows it.
  if (_firstPicture) _stillScreen.frame(std::move(_firstPicture), HostClock::nowNanoseconds());
  _video->start([this](std::shared_ptr<CVPixelBuffer> pixels,
                       int64_t nanoseconds) { _stillScreen.frame(std::move(pixels), nanoseconds); },
                [this](NSErrorRef reason) { lose(std::move(reason)); }, [this] { _stillScreen.keepOwnCopy(); });
  _sound->start(_deliver, [this](NSErrorRef reason) { lose(std::move(reason)); });
}

void PortalSource::stop() {
  _stopping = true;
  if (_video) _video->stop();
  if (_sound) _sound->stop();
  // After the stream: the last picture lasts until now.
  _stillScreen.stop();
}

void PortalSource::lose(NSErrorRef reason) {
  if (_stopping || _lost.exchange(true)) return;
  if (_ended) _ended(std::move(reason));
}
