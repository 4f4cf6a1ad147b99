#pragma once
// One track of the file: a bounded queue filled by the sample threads and an
// encoder thread that turns the queued samples into packets.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/StartThread.h"
#include "platform/media/AVAssetWriterInput.h"
#include "platform/media/ffmpeg/Mp4Muxer.h"
#include "platform/media/ffmpeg/SampleQueue.h"

class EncoderTrack : public AVAssetWriterInputSink {
 public:
  EncoderTrack(Mp4Muxer& muxer, int64_t queueCapacity, SampleQueue::Weigh weigh = {})
      : _muxer(muxer), _queue(queueCapacity, std::move(weigh)) {}
  // Subclasses call finishAndJoin() in their destructor, while encode() is
  // still theirs to run.
  ~EncoderTrack() override = default;

  bool isReadyForMoreMediaData() override { return taking() && _queue.hasRoom(); }
  bool appendSampleBuffer(const CMSampleBufferRef& sample) override { return taking() && _queue.push(sample); }
  // Refuses later samples; what is queued is encoded when the writer finishes.
  void markAsFinished() override { _markedFinished.store(true, std::memory_order_release); }

  // Makes the encoder and the file's stream; false with `error` set when it cannot.
  virtual bool open(AVFormatContext* output, NSErrorRef& error) = 0;
  // Leading samples of the encoder's output that are not media (0 for video).
  virtual int64_t primingSamples() const { return 0; }
  // How far the track reaches, in seconds from the session start; read once
  // its thread has been joined.
  virtual double lengthSeconds() const { return 0; }
  // A track that got nothing is filled to this length when it finishes, so
  // that every input is a track of the file. Call before finishAndJoin().
  void setLengthIfEmpty(double seconds) { _lengthIfEmpty = seconds; }
  // Starts the track's thread; false with `error` set when the system
  // refuses one.
  bool startThread(NSErrorRef& error) { return ::startThread(_thread, "of a track", [this] { run(); }, error); }
  // Samples are taken from here on, placed relative to `start`.
  void startSession(CMTime start) {
    _sessionStart = start;
    _accepting.store(true, std::memory_order_release);
  }
  // The file's timeline ends at `end` (the stop's instant): the track's last
  // sample lasts until then, and nothing of it reaches past. Before the
  // writer finishes; any thread.
  void endSession(CMTime end) {
    std::lock_guard<std::mutex> guard(_endMutex);
    _sessionEnd = end;
  }
  // Frees the encoder and its buffers once the track is finished, so that
  // the finishing rewrite of the file does not add to the recording's peak.
  virtual void releaseEncoder() = 0;
  // Waits until every sample appended so far is encoded and its packets are
  // written; false when `deadline` came first.
  virtual bool waitUntilEncoded(std::chrono::steady_clock::time_point deadline) {
    return _queue.waitUntilDrained(deadline);
  }
  // Refuses further samples, drains the queue, flushes the encoder.
  void finishAndJoin() {
    _queue.close();
    if (_thread.joinable()) _thread.join();
  }

 protected:
  // Takes the sample, so that a track can let go of it (and of the source's
  // buffer behind it) as soon as it has what it needs.
  virtual void encode(CMSampleBufferRef sample) = 0;
  virtual void flush() = 0;

  bool taking() const {
    return _accepting.load(std::memory_order_acquire) && !_markedFinished.load(std::memory_order_acquire) &&
           _muxer.state() == Mp4Muxer::State::Writing;
  }

  // Sends `frame` (null to drain) and writes every packet that comes out.
  void encodeFrame(AVCodecContext* encoder, AVStream* stream, AVFrame* frame, int64_t packetDuration = 0);

  // `time` relative to the session start, in units of 1/`rate` s, rounded.
  int64_t sinceSessionStart(CMTime time, int64_t rate) const;
  // The session's end relative to its start, as sinceSessionStart gives it;
  // absent unless endSession named one after the start.
  std::optional<int64_t> sessionEnd(int64_t rate) const;

  Mp4Muxer& _muxer;
  double _lengthIfEmpty = 0;  // set before the queue closes; read by flush() after it closed

 private:
  void run();

  SampleQueue _queue;
  CMTime _sessionStart;  // written before _accepting is released; read after a pop
  mutable std::mutex _endMutex;
  CMTime _sessionEnd = kCMTimeInvalid;  // guarded by _endMutex
  std::atomic<bool> _accepting{false};  // set once the session has started
  std::atomic<bool> _markedFinished{false};  // set by markAsFinished, from any thread
  std::thread _thread;
  PacketPtr _packet{av_packet_alloc()};  // used only by the encoder thread
};
