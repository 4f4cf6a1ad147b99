#pragma once
// The real writer: an MP4 with H.264 (libx264) and AAC tracks over FFmpeg.
//
// While recording, the file is a fragmented MP4 whose fragments (at most a
// second long) reach the disk as they complete, so a killed process leaves a
// file that plays up to about its last second. finishWriting makes it a
// regular MP4 (Mp4Finish.h).
//
// Each track has its own encoder thread; appends only queue a reference.
// A finish runs on a thread of the writer's and calls the handler there.

#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileWrites.h"
#include "platform/media/AVAssetWriter.h"
#include "platform/media/ffmpeg/EncoderTrack.h"

class FFmpegAssetWriter : public AVAssetWriter {
 public:
  // Files from this size on are finished in place.
  static constexpr int64_t kFinishInPlaceFrom = 32 << 20;

  // `finishInPlaceFrom` and `inPlaceWrites` are for tests.
  explicit FFmpegAssetWriter(std::string path, int64_t finishInPlaceFrom = kFinishInPlaceFrom,
                             FileWrites& inPlaceWrites = FileWrites::direct());
  // A writer whose packets go to `tap`: with `fileToo` (live streams beside
  // the recording) as well as to the file; else instead of one (a replay's
  // ring, live streams alone), and its finish leaves at `path` what
  // `lastPiece` writes there (null: no file).
  using LastPiece = std::function<bool(const std::string& path, NSErrorRef& error)>;
  FFmpegAssetWriter(std::string path, PacketTap& tap, bool fileToo, LastPiece lastPiece = {});
  ~FFmpegAssetWriter() override;

  using AVAssetWriter::canAddInput;
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) override;
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override;
  bool startWriting() override;
  void startSessionAtSourceTime(CMTime time) override;
  void endSessionAtSourceTime(CMTime time) override;
  void finishWritingWithCompletionHandler(std::function<void()> handler) override;
  NSErrorRef error() const override;
  // Waits for the encoders, then ends the file's fragment.
  void writeOutAppended(std::chrono::milliseconds patience) override;

 private:
  bool openFile(NSErrorRef& error);
  bool openStreams(OutputContextPtr& output, NSErrorRef& error);
  bool completeDiverted(NSErrorRef& error);
  bool diverted() const { return _tap && !_fileToo; }
  void finish(std::function<void()> handler);
  bool completeFile(NSErrorRef& error);

  Mp4Muxer _muxer;  // holds the writer's one state
  const double _createdAt;  // seconds since 1970, when the recording began
  const int64_t _finishInPlaceFrom;
  FileWrites& _inPlaceWrites;
  int64_t _indexRoomAt = -1;  // where the room for the index is, if any
  PacketTap* _tap = nullptr;  // where packets also (or only) go; set once, at construction
  bool _fileToo = true;       // set once, at construction
  LastPiece _lastPiece;         // set once, at construction
  std::vector<std::shared_ptr<AVAssetWriterInput>> _inputs;
  std::vector<std::unique_ptr<EncoderTrack>> _tracks;
  mutable std::mutex _mutex;
  bool _sessionStarted = false;  // guarded by _mutex
  std::thread _finisher;         // guarded by _mutex
  // Locks on the file while it is ours, so that a recovery run spares it:
  // the file being written, then the regular file that replaces it.
  std::vector<FileLock> _fileLocks;  // guarded by _mutex
};

class FFmpegAssetWriterFactory : public AVAssetWriterFactory {
 public:
  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                            NSErrorRef& error) override;
  // Whether these writers write `fileType` (MPEG-4 alone); the refusal in
  // `error` when they do not. Every factory of them asks it first.
  static bool writes(const std::string& fileType, NSErrorRef& error);
};
