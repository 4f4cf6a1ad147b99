// The replay buffer over the FFmpeg writer: a ring its writers fill, and the
// save that makes a piece of it without a name until it is whole and synced.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/foundation/FileSync.h"
#include "platform/media/ReplayBuffer.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "platform/media/ffmpeg/ReplayPieceFile.h"
#include "platform/media/ffmpeg/ReplayRing.h"

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class FFmpegReplayBuffer : public ReplayBuffer, public AVAssetWriterFactory {
 public:
  explicit FFmpegReplayBuffer(Options options) : _options(options), _ring(options.seconds) {}

  AVAssetWriterFactory& writers() override { return *this; }

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                            NSErrorRef& error) override {
    if (!FFmpegAssetWriterFactory::writes(fileType, error)) return nullptr;
    FFmpegAssetWriter::LastPiece lastPiece;
    if (_options.lastPieceAtFinish) {
      lastPiece = [this](const std::string& at, NSErrorRef& failure) { return writeLastPiece(at, failure); };
    }
    return std::make_shared<FFmpegAssetWriter>(path, _ring, false, std::move(lastPiece));
  }

  Saved save(std::string& path, const std::function<std::string(const std::string&)>& nextFree, NSErrorRef& error,
             const StepCheck& check) override {
    std::optional<ReplayPiece> piece = nextPiece();
    if (!piece) return Saved::NothingNew;
    auto step = [&](Step which) {
      if (check) error = check(which);
      return !error;
    };
    // A file with no name in the piece's folder: a kill before the link
    // leaves nothing behind, and the link gives a name to a whole file only.
    const std::string folder = folderOf(path);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = NSError::fromErrno(errno, "Cannot make a file for the replay's piece in", folder);
      return Saved::Failed;
    }
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    bool saved = step(Step::Write) && writeReplayPiece(*piece, unnamed, error) && step(Step::Sync) &&
                 syncDescriptor(fd, path, error) && step(Step::Link) && link(unnamed, path, nextFree, error);
    ::close(fd);
    // Once linked, the piece is saved; a folder that cannot be synced only
    // leaves its name less durable.
    if (saved && step(Step::SyncFolder)) syncParentFolder(path);
    if (saved) error = nullptr;
    if (!saved) return Saved::Failed;
    std::lock_guard<std::mutex> guard(_mutex);
    if (_options.keep) _savedUpTo = piece->end;
    return Saved::Piece;
  }

  double secondsHeld() const override { return _ring.secondsHeld(); }
  int64_t bytesHeld() const override { return _ring.bytesHeld(); }

 private:
  std::optional<ReplayPiece> nextPiece() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _ring.piece(_savedUpTo);
  }

  bool writeLastPiece(const std::string& at, NSErrorRef& error) {
    std::optional<ReplayPiece> piece = nextPiece();
    if (!piece) {
      return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "Nothing was recorded since the last piece saved"));
    }
    if (!writeReplayPiece(*piece, at, error)) {
      ::unlink(at.c_str());
      return false;
    }
    if (!syncFile(at)) return failWith(error, NSError::fromErrno(errno, "Cannot sync", at));
    return true;
  }

  static bool syncDescriptor(int fd, const std::string& path, NSErrorRef& error) {
    if (::fsync(fd) == 0) return true;
    return failWith(error, NSError::fromErrno(errno, "Cannot sync the replay's piece for", path));
  }

  // Links the unnamed file at `path`, or at the next free name while the
  // name is taken: nothing is ever replaced.
  static bool link(const std::string& unnamed, std::string& path,
                   const std::function<std::string(const std::string&)>& nextFree, NSErrorRef& error) {
    for (;;) {
      if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno != EEXIST || !nextFree) return failWith(error, NSError::fromErrno(errno, "Cannot save the replay's piece as", path));
      std::string next = nextFree(path);
      if (next == path) return failWith(error, NSError::fromErrno(EEXIST, "Cannot save the replay's piece as", path));
      path = std::move(next);
    }
  }

  const Options _options;
  ReplayRing _ring;
  std::mutex _mutex;
  std::optional<double> _savedUpTo;  // guarded by _mutex: where the last piece ended, with keep
};

}  // namespace

std::shared_ptr<ReplayBuffer> ReplayBuffer::make(Options options) { return std::make_shared<FFmpegReplayBuffer>(options); }
