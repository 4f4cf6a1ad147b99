// The live streams over the FFmpeg writer: a tap on the writer's packets
// that hands each one (a reference, never a copy) to every stream's queue.

#include <array>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/media/LiveStreams.h"
#include "platform/media/StreamAddress.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "platform/media/ffmpeg/LiveStream.h"
#include "platform/media/ffmpeg/PacketTap.h"

namespace {

// Makes the writers of a recording and receives their packets back as the tap. setTracks opens one
// LiveStream per address once the recording's tracks are known; push then queues every picture or
// sound packet of the chosen tracks on each stream, whose own thread does the sending, so the
// writer does not wait on a network here. reports and finish may be called from other threads:
// _mutex guards the list of streams and _finished, and a finished object makes no more streams.
class FFmpegLiveStreams : public LiveStreams, public AVAssetWriterFactory, public PacketTap {
 public:
  explicit FFmpegLiveStreams(Options options) : _options(std::move(options)) {}
  // No patience: whatever is still queued is broken off, but each stream's thread is joined before
  // the members it uses go.
  ~FFmpegLiveStreams() override { finish(std::chrono::milliseconds(0)); }

  AVAssetWriterFactory& writers() override { return *this; }

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                            NSErrorRef& error) override {
    if (!FFmpegAssetWriterFactory::writes(fileType, error)) return nullptr;
    // The writer gets this object as its tap by plain reference, not as a shared owner, so this
    // object has to outlive it.
    return std::make_shared<FFmpegAssetWriter>(path, *this, _options.fileToo);
  }

  void setTracks(AVFormatContext* output, const std::vector<int64_t>& primingSamples) override {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_streams.empty() || _finished) return;  // one recording a broadcast
    std::optional<StreamTrack> video, audio;
    for (unsigned i = 0; i < output->nb_streams; ++i) {
      const AVStream* stream = output->streams[i];
      const AVMediaType type = stream->codecpar->codec_type;
      // FLV carries one sound track: the first, apps' sound with the microphone.
      if ((type == AVMEDIA_TYPE_VIDEO && video) || (type == AVMEDIA_TYPE_AUDIO && audio)) continue;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
      StreamTrack track;
      // The tracks own a copy of the parameters, since the streams' threads read them at each
      // reconnection, whatever has become of the writer's output. The streams share that one copy.
      track.parameters.reset(avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
      avcodec_parameters_copy(track.parameters.get(), stream->codecpar);
      track.timeBase = stream->time_base;
      // Priming is counted in samples and kept in the track's time base: 1024 samples at 48000 Hz
      // in a 1/1000 base become 21.
      if (i < primingSamples.size() && primingSamples[i] > 0 && stream->codecpar->sample_rate > 0) {
        track.priming = av_rescale_q(primingSamples[i], {1, stream->codecpar->sample_rate}, stream->time_base);
      }
      (type == AVMEDIA_TYPE_VIDEO ? video : audio) = std::move(track);
      (type == AVMEDIA_TYPE_VIDEO ? _videoIndex : _audioIndex) = static_cast<int>(i);
    }
    // A connection's time starts at a key frame, so without a picture no stream is made, and
    // reports goes on listing the addresses as waiting.
    if (!video) return;
    for (const std::string& address : _options.addresses) {
      auto stream = std::make_unique<LiveStream>(address, *video, audio, _options.queueSeconds);
      NSErrorRef error;
      if (!stream->start(error)) logWarning("a live stream cannot start: " + describe(error));
      // Kept even when its thread did not start, so that reports still has an entry for each
      // address.
      _streams.push_back(std::move(stream));
    }
    _timeBases = {video->timeBase, audio ? audio->timeBase : AVRational{1, 1}};
    _primings = {video->priming, audio ? audio->priming : int64_t{0}};
  }

  void push(const AVPacket* packet) override {
    const bool video = packet->stream_index == _videoIndex;
    if (!video && packet->stream_index != _audioIndex) return;
    // One clone serves all the queues and is freed when the last lets go. LiveStream::send shifts
    // the times on a reference of its own, so this one must stay unchanged.
    std::shared_ptr<AVPacket> held(av_packet_clone(packet), [](AVPacket* p) { av_packet_free(&p); });
    if (!held) return;
    const int which = video ? 0 : 1;
    // Only a picture packet may count as a key frame here, whatever flag the sound carries.
    // Seconds leave out the priming: in a 1/1000 base with priming 21, pts 1021 is 1.0 s.
    QueuedPacket queued{std::move(held), video, video && (packet->flags & AV_PKT_FLAG_KEY),
                        static_cast<double>(packet->pts - _primings[which]) * av_q2d(_timeBases[which])};
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& stream : _streams) stream->push(queued);
  }

  std::vector<StreamReport> reports() const override {
    std::lock_guard<std::mutex> guard(_mutex);
    std::vector<StreamReport> out;
    for (auto& stream : _streams) out.push_back(stream->report());
    if (_streams.empty()) {
      // Before the recording's first packet: each stream waits.
      for (const std::string& address : _options.addresses) {
        StreamReport waiting;
        waiting.address = maskedStreamAddress(address);
        out.push_back(waiting);
      }
    }
    return out;
  }

  void finish(std::chrono::milliseconds patience) override {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      // From here setTracks adds nothing, so the loop below can walk _streams without _mutex, and
      // push and reports are not held up while the streams drain.
      _finished = true;
    }
    // The streams send what they hold side by side, within one patience.
    const auto until = std::chrono::steady_clock::now() + patience;
    // Two callers must not join the same thread at once; the second waits here and then finds the
    // threads already joined.
    std::lock_guard<std::mutex> guard(_finishMutex);
    for (auto& stream : _streams) stream->finish(until);
  }

 private:
  const Options _options;
  mutable std::mutex _mutex;
  std::mutex _finishMutex;
  std::vector<std::unique_ptr<LiveStream>> _streams;  // guarded by _mutex; made once
  bool _finished = false;                             // guarded by _mutex
  // -1 matches no real packet, so push drops the sound when there is no such track.
  int _videoIndex = -1, _audioIndex = -1;             // set with _streams, before any push
  std::array<AVRational, 2> _timeBases{AVRational{1, 1}, AVRational{1, 1}};  // set with _streams
  std::array<int64_t, 2> _primings{0, 0};                                  // set with _streams
};

}  // namespace

std::shared_ptr<LiveStreams> LiveStreams::make(Options options) {
  return std::make_shared<FFmpegLiveStreams>(std::move(options));
}
