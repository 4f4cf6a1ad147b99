/*
 * Takes a recording from its settings to a finished MP4, or sends its packets to a tap in place of
 * a file. addInput makes an encoder track for each accepted input, startWriting opens the streams
 * and starts the track threads, and startSessionAtSourceTime lets the tracks take samples.
 * Finishing joins the tracks, frees their encoders and turns the fragmented file into a regular
 * one, normally on a thread of its own. The muxer's state goes from Configuring through Writing
 * and Finishing to Completed and decides which calls take effect.
 */
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/media/ffmpeg/AudioTrack.h"
#include "platform/foundation/StartThread.h"
#include "platform/media/RecordingFile.h"
#include "platform/media/WriterLimits.h"
#include "platform/media/ffmpeg/Mp4Finish.h"
#include "platform/media/ffmpeg/Mp4IndexRoom.h"
#include "platform/media/ffmpeg/VideoTrack.h"

namespace {

constexpr std::array<int32_t, 13> kAacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

// An empty string means the settings are accepted. The rate must match the table exactly: 48000
// passes, 48001 is refused.
std::string audioRefusal(const AVAudioOutputSettings& s) {
  if (s.formatID != kAudioFormatMPEG4AAC) return "audio format " + std::to_string(s.formatID) + " is not supported; only AAC is";
  if (std::find(kAacSampleRates.begin(), kAacSampleRates.end(), s.sampleRate) == kAacSampleRates.end())
    return "audio sample rate " + std::to_string(s.sampleRate) + " Hz is not one that AAC supports";
  if (s.numberOfChannels < 1 || s.numberOfChannels > 2)
    return "audio channel count " + std::to_string(s.numberOfChannels) + " is outside 1 to 2";
  return {};
}

}  // namespace

bool FFmpegAssetWriterFactory::writes(const std::string& fileType, NSErrorRef& error) {
  if (fileType == AVFileTypeMPEG4) return true;
  error = NSError::make(SCRMediaErrorDomain, 0, "The file type '" + fileType + "' is not supported; only MPEG-4 is");
  return false;
}

std::shared_ptr<AVAssetWriter> FFmpegAssetWriterFactory::makeWriter(const std::string& path,
                                                                   const std::string& fileType, NSErrorRef& error) {
  if (!writes(fileType, error)) return nullptr;
  if (path.empty()) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The writer needs a file path");
    return nullptr;
  }
  return std::make_shared<FFmpegAssetWriter>(path);
}

FFmpegAssetWriter::FFmpegAssetWriter(std::string path, int64_t finishInPlaceFrom, FileWrites& inPlaceWrites)
    : _muxer(std::move(path)),
      _createdAt(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      _finishInPlaceFrom(finishInPlaceFrom),
      _inPlaceWrites(inPlaceWrites) {
  quietFFmpegLog();
}

FFmpegAssetWriter::FFmpegAssetWriter(std::string path, PacketTap& tap, bool fileToo, LastPiece lastPiece)
    : FFmpegAssetWriter(std::move(path)) {
  _tap = &tap;
  _fileToo = fileToo;
  _lastPiece = std::move(lastPiece);
}

FFmpegAssetWriter::~FFmpegAssetWriter() {
  std::thread finisher;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // Moved out under the lock but joined without it: completeFile may still need _mutex to store
    // a lock, and joining while holding it would deadlock.
    finisher = std::move(_finisher);
  }
  if (finisher.joinable()) finisher.join();
  // Inputs are shared and can outlive the writer, so each lets go of its track before the tracks
  // are destroyed.
  for (auto& input : _inputs) input->attach(nullptr);
  for (auto& track : _tracks) track->finishAndJoin();
}

bool FFmpegAssetWriter::canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) {
  std::string why;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_muxer.state() != Mp4Muxer::State::Configuring) why = "inputs can only be added before writing starts";
  }
  // Later checks replace earlier reasons, so a null input is reported as such even after writing
  // has started. The settings are looked at only while there is no reason yet, which also keeps
  // the null input from being dereferenced.
  if (!input) why = "there is no input";
  if (why.empty()) {
    if (auto* video = std::get_if<AVVideoOutputSettings>(&input->outputSettings())) {
      why = input->mediaType() == AVMediaTypeVideo ? videoSettingsRefusal(*video) : "video settings on a non-video input";
    } else {
      why = input->mediaType() == AVMediaTypeAudio
                ? audioRefusal(std::get<AVAudioOutputSettings>(input->outputSettings()))
                : "audio settings on a non-audio input";
    }
  }
  if (reason) *reason = why;
  return why.empty();
}

void FFmpegAssetWriter::addInput(const std::shared_ptr<AVAssetWriterInput>& input) {
  // A refused input is dropped without an error; callers learn the reason from canAddInput.
  if (!canAddInput(input)) return;
  std::unique_ptr<EncoderTrack> track;
  if (auto* video = std::get_if<AVVideoOutputSettings>(&input->outputSettings())) {
    track = std::make_unique<VideoTrack>(_muxer, *video);
  } else {
    track = std::make_unique<AudioTrack>(_muxer, std::get<AVAudioOutputSettings>(input->outputSettings()));
  }
  input->attach(track.get());
  // Both vectors grow together, so index i names an input and its own track; openStreams relies on
  // this to find the title.
  _inputs.push_back(input);
  _tracks.push_back(std::move(track));
}

bool FFmpegAssetWriter::startWriting() {
  std::lock_guard<std::mutex> guard(_mutex);
  // A repeated call opens nothing: it returns true while writing and false once the writer has
  // failed or is finishing.
  if (_muxer.state() != Mp4Muxer::State::Configuring) return _muxer.state() == Mp4Muxer::State::Writing;
  NSErrorRef error;
  if (!openFile(error)) {
    _muxer.fail(error);
    return false;
  }
  // Threads start after every stream is open. If a later one is refused, those already running are
  // joined by the finish or the destructor.
  for (auto& track : _tracks) {
    if (!track->startThread(error)) {
      _muxer.fail(error);
      return false;
    }
  }
  return true;
}

bool FFmpegAssetWriter::openStreams(OutputContextPtr& output, NSErrorRef& error) {
  const std::string& path = _muxer.path();
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
  if (rc < 0) {
    error = avError("Cannot prepare the recording file '" + path + "'", rc);
    return false;
  }
  // Owned from here on, so a track that fails to open below does not leak the context.
  output.reset(raw);
  for (size_t i = 0; i < _tracks.size(); ++i) {
    if (!_tracks[i]->open(output.get(), error)) return false;
    // Players list a track by its title, and some by its handler's name.
    const std::string& title = _inputs[i]->title();
    if (!title.empty()) {
      // The stream that open has just added is the last one in the context.
      AVStream* stream = output->streams[output->nb_streams - 1];
      av_dict_set(&stream->metadata, "title", title.c_str(), 0);
      av_dict_set(&stream->metadata, "handler_name", title.c_str(), 0);
    }
  }
  return true;
}

bool FFmpegAssetWriter::openFile(NSErrorRef& error) {
  const std::string& path = _muxer.path();
  OutputContextPtr output;
  if (!openStreams(output, error)) return false;
  // Read after openStreams because the audio encoder, which knows its priming, exists only once
  // its track is open. One entry per track, in track order.
  std::vector<int64_t> priming;
  for (auto& track : _tracks) priming.push_back(track->primingSamples());
  if (diverted()) {
    // An empty file, held while the broadcast runs, tells the host apps that
    // a recorder is at work (as the file of a recording does); the finish
    // removes it or writes the last piece into it.
    int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0) return failWith(error, NSError::fromErrno(errno, "Cannot create", path));
    ::close(made);
    std::optional<FileLock> lock = FileLock::lock(path, error);
    if (!lock) return false;
    _fileLocks.push_back(std::move(*lock));
    _muxer.startDiverted(std::move(output), *_tap, priming);
    return true;
  }
  int rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    error = avError("Cannot create the recording file '" + path + "'", rc);
    return false;
  }
  // When the recording began, for a recovery to name it by that day.
  av_dict_set(&output->metadata, "creation_time", creationTimeText(_createdAt).c_str(), 0);
  AVDictionary* options = nullptr;
  // Fragments of at most a second, each on disk as soon as it is complete.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "1000000", 0);
  av_dict_set(&options, "flush_packets", "1", 0);
  rc = avformat_write_header(output.get(), &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether or not the
  // header was written.
  av_dict_free(&options);
  // Reserved straight after the header, before any fragment follows; the finish gets the position
  // back through _indexRoomAt.
  if (rc >= 0) _indexRoomAt = reserveIndexRoom(output->pb, path);
  // A recording that a recovery run could take for a killed one must not
  // start: the lock is what tells the two apart.
  std::optional<FileLock> lock;
  if (rc >= 0) lock = FileLock::lock(path, error);
  if (rc < 0 || !lock) {
    output.reset();
    ::unlink(path.c_str());
    // A refused lock has already filled in the error, so one is made here only for a failed
    // header.
    if (rc < 0) error = avError("Cannot write the recording file '" + path + "'", rc);
    return false;
  }
  _muxer.startWriting(std::move(output), std::move(*lock), _tap, priming);
  return true;
}

void FFmpegAssetWriter::startSessionAtSourceTime(CMTime time) {
  std::lock_guard<std::mutex> guard(_mutex);
  // A second start is ignored: the encoder threads read the session start without a lock, so it
  // must not change once samples are accepted.
  if (_muxer.state() != Mp4Muxer::State::Writing || _sessionStarted) return;
  _sessionStarted = true;
  for (auto& track : _tracks) track->startSession(time);
}

void FFmpegAssetWriter::endSessionAtSourceTime(CMTime time) {
  std::lock_guard<std::mutex> guard(_mutex);
  if (!_sessionStarted) return;
  for (auto& track : _tracks) track->endSession(time);
}

void FFmpegAssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
  std::function<void()> refusedAThread;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    std::function<void()> finishing;
    if (_finisher.joinable()) {
      // A second finish waits for the first on a thread of its own.
      auto first = std::make_shared<std::thread>(std::move(_finisher));
      // The thread is held by a shared pointer because std::function needs a copyable callable and
      // std::thread cannot be copied. Finishes form a chain: a third joins the second, which has
      // joined the first, so each handler runs after the file is done.
      finishing = [first, handler] {
        first->join();
        if (handler) handler();
      };
    } else {
      finishing = [this, handler] { finish(handler); };
    }
    NSErrorRef refused;
    // Kept for later instead of run here, since completeFile can take _mutex, which this thread
    // still holds.
    if (!startThread(_finisher, "that finishes the recording", finishing, refused)) refusedAThread = finishing;
  }
  // Where the system refuses a thread the finish runs on this one, once the
  // lock is let go: later than asked, but the recording is completed.
  if (refusedAThread) refusedAThread();
}

// The handler runs on success and failure alike; a failure is put in the muxer first, so error()
// can already report it.
void FFmpegAssetWriter::finish(std::function<void()> handler) {
  NSErrorRef error;
  if (!completeFile(error)) _muxer.fail(error);
  if (handler) handler();
}

bool FFmpegAssetWriter::completeFile(NSErrorRef& error) {
  Mp4Muxer::State found;
  // Leaving Writing makes the tracks refuse new samples. When another state is found, the tracks
  // are still joined and released below before the error is returned.
  bool finishing = _muxer.advance(Mp4Muxer::State::Writing, Mp4Muxer::State::Finishing, &found);
  // The first track is the video; an audio track that got nothing lasts as long.
  double length = 0;
  for (auto& track : _tracks) {
    // Set before the join, because flush reads it once the queue is closed. With 12.5 s of video,
    // an audio track without samples is given 12.5; the first track itself gets 0.
    track->setLengthIfEmpty(length);
    track->finishAndJoin();
    if (length == 0) length = track->lengthSeconds();
  }
  // Comes after every join, as the encoder threads use what is freed. primingSamples still answers
  // afterwards, from the value the audio track keeps.
  for (auto& track : _tracks) track->releaseEncoder();
  if (!finishing) {
    error = found == Mp4Muxer::State::Configuring
                ? NSError::make(SCRMediaErrorDomain, 0,
                                "No media was written: the recording never started, because no video frame arrived")
                : _muxer.error();
    return false;
  }
  if (diverted()) return completeDiverted(error);
  AVFormatContext* output = _muxer.context();
  if (_muxer.failed()) {
    // No trailer and no rewrite after a failure; the fragments already written stay at the path.
    avio_closep(&output->pb);
    error = _muxer.error();
    return false;
  }
  const std::string& path = _muxer.path();
  int rc = av_write_trailer(output);
  if (rc < 0) {
    error = avError("Cannot complete the recording file '" + path + "'", rc);
    return false;
  }
  // Closing flushes what is still buffered, so a write error can first show up here.
  rc = avio_closep(&output->pb);
  if (rc < 0) {
    error = avError("Cannot close the recording file '" + path + "'", rc);
    return false;
  }
  if (!_muxer.restoreIfRemoved(error)) return false;

  std::vector<int64_t> priming;
  for (auto& track : _tracks) priming.push_back(track->primingSamples());
  std::optional<FileLock> replacedBy;
  if (!finishAsRegularMp4(path, _indexRoomAt, _finishInPlaceFrom, priming, replacedBy, error, _inPlaceWrites)) return false;
  // Set when a new file has taken the old one's place. Its lock is kept in the writer, so the
  // finished file stays locked until the writer is destroyed.
  if (replacedBy) {
    std::lock_guard<std::mutex> guard(_mutex);
    _fileLocks.push_back(std::move(*replacedBy));
  }
  // Completed comes last, so nobody sees that state while the file is still being rewritten.
  _muxer.advance(Mp4Muxer::State::Finishing, Mp4Muxer::State::Completed);
  return true;
}

// There is no trailer to write here: the placeholder file is either removed or filled by
// _lastPiece, whose failure fails the finish.
bool FFmpegAssetWriter::completeDiverted(NSErrorRef& error) {
  if (_muxer.failed()) return failWith(error, _muxer.error());
  if (!_lastPiece) {
    ::unlink(_muxer.path().c_str());
  } else if (!_lastPiece(_muxer.path(), error)) {
    return false;
  }
  _muxer.advance(Mp4Muxer::State::Finishing, Mp4Muxer::State::Completed);
  return true;
}

NSErrorRef FFmpegAssetWriter::error() const { return _muxer.error(); }

void FFmpegAssetWriter::writeOutAppended(std::chrono::milliseconds patience) {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_muxer.state() != Mp4Muxer::State::Writing) return;
  // One deadline serves all tracks: with 500 ms of patience, a first track that takes 400 ms
  // leaves 100 ms for the next. A track that runs late is not an error; the fragment then ends
  // without its remaining samples. _mutex is held meanwhile, so a finish asked for now waits too.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (auto& track : _tracks) track->waitUntilEncoded(deadline);
  _muxer.endFragment();
}
