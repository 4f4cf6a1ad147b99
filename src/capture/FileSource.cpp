#include "capture/FileSource.h"
#include "platform/media/WriterLimits.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "capture/HostClock.h"
#include "platform/media/FFmpegOwners.h"
#include "platform/foundation/StartThread.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Packets from the demuxer to one stream's delivery thread. push waits while
// the queue is full: a file can always be read later, so the reader slows
// down instead of dropping.
class PacketQueue {
 public:
  bool push(PacketPtr packet) {
    std::unique_lock<std::mutex> lock(_mutex);
    // Closing also ends this wait; otherwise a reader stuck on a full queue would hang the join in
    // stop.
    _changed.wait(lock, [this] { return _closed || _packets.size() < kCapacity; });
    if (_closed) return false;
    _packets.push_back(std::move(packet));
    // Reader and player wait on the same condition variable, hence notify_all: each rechecks its
    // own predicate.
    _changed.notify_all();
    return true;
  }
  // Null once the queue is closed and empty.
  PacketPtr pop() {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return _closed || _ended || !_packets.empty(); });
    // Emptiness is tested rather than `_ended`, so after end() the remaining packets still come
    // out one by one before the null. close() clears the queue, so there the null comes at once.
    if (_packets.empty()) return nullptr;
    PacketPtr packet = std::move(_packets.front());
    _packets.pop_front();
    _changed.notify_all();
    return packet;
  }
  // No more packets will come; what is queued is still delivered.
  void end() {
    std::lock_guard<std::mutex> guard(_mutex);
    _ended = true;
    _changed.notify_all();
  }
  // Stop now: pending and future packets are dropped.
  void close() {
    std::lock_guard<std::mutex> guard(_mutex);
    _closed = true;
    _packets.clear();
    _changed.notify_all();
  }

 private:
  // Counted in packets, per stream. One reader feeds all the queues, so when the 65th packet for a
  // stream has to wait, reading stops for the other streams too and they live on what they have
  // queued.
  static constexpr size_t kCapacity = 64;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<PacketPtr> _packets;  // guarded by _mutex
  bool _ended = false, _closed = false;  // guarded by _mutex
};

struct StreamPlayer {
  int index = -1;
  RPSampleBufferType type = RPSampleBufferTypeVideo;
  CodecContextPtr decoder;
  PacketQueue queue;
  // Timestamps that go back (a file whose times restart halfway) are played
  // on from where the stream was: `shift` is added to every later time.
  int64_t shift = 0;     // in the stream's time base
  int64_t started = AV_NOPTS_VALUE;  // the start of the latest frame, shifted
  int64_t reached = AV_NOPTS_VALUE;  // the end of the latest frame, shifted
  // What the audio resampler was made for; it is made anew when that changes.
  AVChannelLayout resampledLayout{};
  int resampledRate = 0;
  int resampledFormat = -1;

  ~StreamPlayer() { av_channel_layout_uninit(&resampledLayout); }
};

// The frame's time on a timeline that never goes back: when it starts
// before the previous frame did, by however little, the stream's times went
// back, and it continues from where the previous frame ended. (Frames taken
// at their times would be left out by the recorder until the times caught up
// again.)
int64_t continuedTime(StreamPlayer& player, int64_t pts, int64_t duration) {
  int64_t shifted = pts + player.shift;
  if (player.started != AV_NOPTS_VALUE && shifted < player.started) {
    player.shift += player.reached - shifted;
    shifted = player.reached;
  }
  player.started = shifted;
  player.reached = std::max(player.reached == AV_NOPTS_VALUE ? shifted : player.reached, shifted + std::max<int64_t>(duration, 0));
  return shifted;
}

}  // namespace

struct FileSource::Reader {
  InputContextPtr input;
  std::vector<std::unique_ptr<StreamPlayer>> players;  // video, then up to two audio streams
  int64_t firstPtsNanoseconds = 0;
  int64_t originNanoseconds = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  SampleSource::Deliver deliver;
  SampleSource::Ended ended;
  NSErrorRef readError;  // written by readPackets before the queues end

  // Takes a pts already passed through continuedTime. If the file starts at 1.4 s, a pts of 1.5 s
  // comes out 0.1 s after the origin.
  int64_t hostTime(const StreamPlayer& player, int64_t pts) const {
    AVRational base = input->streams[player.index]->time_base;
    return originNanoseconds + av_rescale_q(pts, base, {1, 1'000'000'000}) - firstPtsNanoseconds;
  }
  bool waitUntil(int64_t nanoseconds) {
    while (!stopping) {
      int64_t now = HostClock::nowNanoseconds();
      if (now >= nanoseconds) return true;
      // Sleeps at most 50 ms at a time, so that a stop during a long gap between frames is noticed
      // soon. A time already past returns true at once: late samples are delivered, not dropped.
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(nanoseconds - now, 50'000'000)));
    }
    return false;
  }
  void readPackets();
  void play(StreamPlayer& player);
  void deliverVideo(StreamPlayer& player, AVFrame* frame, SwsPtr& scaler);
  void deliverAudio(StreamPlayer& player, AVFrame* frame, SwrPtr& resampler);
};

std::unique_ptr<FileSource> FileSource::open(const std::string& path, NSErrorRef& error) {
  auto reader = std::make_unique<Reader>();
  AVFormatContext* raw = nullptr;
  quietFFmpegLog();
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    error = avError("Cannot read the file '" + path + "'", rc);
    return nullptr;
  }
  reader->input.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    error = avError("Cannot read the streams of '" + path + "'", rc);
    return nullptr;
  }
  int video = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The file '" + path + "' has no video to play as a screen");
    return nullptr;
  }
  // The first audio stream is app audio, the second the microphone.
  std::vector<std::pair<int, RPSampleBufferType>> chosen = {{video, RPSampleBufferTypeVideo}};
  // The size of `chosen` doubles as the count of roles given: 1 means only the video is in, so the
  // next audio stream is app audio; at 3 the loop ends and further audio streams are ignored.
  for (unsigned i = 0; i < raw->nb_streams && chosen.size() < 3; ++i) {
    if (raw->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    chosen.emplace_back(static_cast<int>(i), chosen.size() == 1 ? RPSampleBufferTypeAudioApp : RPSampleBufferTypeAudioMic);
  }
  for (auto [index, type] : chosen) {
    AVStream* stream = raw->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    auto player = std::make_unique<StreamPlayer>();
    player->index = index;
    player->type = type;
    player->decoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    // A missing decoder is turned into an error code so that it takes the same exit as the other
    // failures. An audio stream that cannot be decoded fails the whole open, as the video would.
    rc = codec ? avcodec_parameters_to_context(player->decoder.get(), stream->codecpar) : AVERROR_DECODER_NOT_FOUND;
    if (rc >= 0) rc = avcodec_open2(player->decoder.get(), codec, nullptr);
    if (rc < 0) {
      error = avError("Cannot decode stream " + std::to_string(index) + " of '" + path + "'", rc);
      return nullptr;
    }
    reader->players.push_back(std::move(player));
  }
  // The video is first in `chosen`, so it is players[0]; screenSize relies on this order as well.
  const AVCodecContext* picture = reader->players[0]->decoder.get();
  if (picture->width < 2 || picture->height < 2) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The video of '" + path + "' has no usable size");
    return nullptr;
  }
  if (std::string refusal = sourcePictureRefusal(picture->width, picture->height); !refusal.empty()) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The video of '" + path + "' is " + refusal);
    return nullptr;
  }
  // The container's start time is in units of 1/AV_TIME_BASE second: 1400000 becomes 1,400,000,000
  // ns. Subtracting this one value from all streams keeps the offsets between them.
  int64_t start = raw->start_time == AV_NOPTS_VALUE ? 0 : raw->start_time;
  reader->firstPtsNanoseconds = av_rescale_q(start, {1, AV_TIME_BASE}, {1, 1'000'000'000});
  return std::unique_ptr<FileSource>(new FileSource(std::move(reader)));
}

FileSource::FileSource(std::unique_ptr<Reader> reader) : _reader(std::move(reader)) {}

FileSource::~FileSource() { stop(); }

CGSize FileSource::screenSize() const {
  const AVCodecContext* video = _reader->players[0]->decoder.get();
  return {static_cast<double>(video->width), static_cast<double>(video->height)};
}

void FileSource::start(Deliver deliver, Ended ended) {
  _reader->deliver = std::move(deliver);
  _reader->ended = std::move(ended);
  _reader->originNanoseconds = HostClock::nowNanoseconds();
  // Set, like the callbacks and the origin, before the first thread starts: the threads read them
  // without a lock, and a short stream could otherwise count down before the count was there.
  _reader->running = static_cast<int>(_reader->players.size());
  NSErrorRef refused;
  bool started = true;
  for (auto& player : _reader->players) {
    StreamPlayer* p = player.get();
    started = started && startThread(_threads, "that plays the file", [this, p] { _reader->play(*p); }, refused);
  }
  started = started && startThread(_threads, "that reads the file", [this] { _reader->readPackets(); }, refused);
  if (!started) {
    // The threads that started end without reporting; this is the one end.
    _reader->stopping = true;
    if (_reader->ended) _reader->ended(refused);
  }
}

void FileSource::stop() {
  // The flag comes first, then the closing of the queues, which wakes threads blocked in push or
  // pop; joining before that could wait forever. Samples are delivered on these threads, so
  // calling stop from `deliver` would make a thread join itself. A second call finds no threads
  // left and does nothing more.
  _reader->stopping = true;
  for (auto& player : _reader->players) player->queue.close();
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void FileSource::Reader::readPackets() {
  for (;;) {
    PacketPtr packet(av_packet_alloc());
    if (stopping) break;
    int rc = av_read_frame(input.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A read error ends the file early but does not cut playback: what is queued still plays,
      // and the error is then handed to `ended`.
      readError = avError("Reading '" + std::string(input->url) + "' failed before its end", rc);
      break;
    }
    for (auto& player : players) {
      if (player->index == packet->stream_index) {
        // The result can be ignored: after a close the packet is simply freed, and the loop leaves
        // at its next check of `stopping`. Packets of streams not chosen are freed at the end of
        // the pass.
        player->queue.push(std::move(packet));
        break;
      }
    }
  }
  // Taking each queue's lock here, after `readError` is written, is what lets a player thread read
  // it once pop has returned null.
  for (auto& player : players) player->queue.end();
}

void FileSource::Reader::play(StreamPlayer& player) {
  FramePtr frame(av_frame_alloc());
  SwsPtr scaler;
  SwrPtr resampler;
  auto drain = [&] {
    // Takes out all the frames that are ready, since a decoder whose output is full refuses the
    // next packet.
    while (!stopping && avcodec_receive_frame(player.decoder.get(), frame.get()) >= 0) {
      if (player.type == RPSampleBufferTypeVideo) deliverVideo(player, frame.get(), scaler);
      else deliverAudio(player, frame.get(), resampler);
      av_frame_unref(frame.get());
    }
  };
  while (PacketPtr packet = player.queue.pop()) {
    // A packet the decoder rejects is skipped, and playback goes on with the next one.
    if (avcodec_send_packet(player.decoder.get(), packet.get()) >= 0) drain();
  }
  if (!stopping) {
    // A null packet puts the decoder into draining, which releases the frames it still holds back,
    // for instance for reordering. Without it the last pictures would be lost.
    avcodec_send_packet(player.decoder.get(), nullptr);
    drain();
  }
  // The last stream to finish ends the broadcast, as the user's stop would.
  if (--running == 0 && !stopping && ended) ended(readError);
}

void FileSource::Reader::deliverVideo(StreamPlayer& player, AVFrame* frame, SwsPtr& scaler) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return;
  AVStream* stream = input->streams[player.index];
  int64_t duration = frame->pkt_duration > 0 ? frame->pkt_duration
                     : stream->avg_frame_rate.num > 0 ? av_rescale_q(1, av_inv_q(stream->avg_frame_rate), stream->time_base)
                                                      : 0;
  pts = continuedTime(player, pts, duration);
  auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, frame->width, frame->height);
  if (!pixels) return;  // no memory for it: a frame left out
  scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                    static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                    AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return;
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, pixels->planes, pixels->strides);
  int64_t at = hostTime(player, pts);
  if (!waitUntil(at)) return;
  deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(at), std::move(pixels)), player.type);
}

void FileSource::Reader::deliverAudio(StreamPlayer& player, AVFrame* frame, SwrPtr& resampler) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE || frame->nb_samples <= 0 || frame->sample_rate <= 0) return;
  AVRational base = input->streams[player.index]->time_base;
  pts = continuedTime(player, pts, av_rescale_q(frame->nb_samples, {1, frame->sample_rate}, base));
  int channels = frame->ch_layout.nb_channels;
  // A stream may change its channels, rate or sample format midway: the
  // resampler is made for what each frame has.
  bool changed = !resampler || av_channel_layout_compare(&player.resampledLayout, &frame->ch_layout) != 0 ||
                 player.resampledRate != frame->sample_rate || player.resampledFormat != frame->format;
  if (changed) {
    resampler.reset();
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &frame->ch_layout,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
      swr_free(&swr);
      return;
    }
    resampler.reset(swr);
    av_channel_layout_uninit(&player.resampledLayout);
    av_channel_layout_copy(&player.resampledLayout, &frame->ch_layout);
    player.resampledRate = frame->sample_rate;
    player.resampledFormat = frame->format;
  }
  AudioBlock block;
  block.format = SampleFormat::F32;
  block.sampleRate = frame->sample_rate;
  block.channels = channels;
  block.data.resize(static_cast<size_t>(frame->nb_samples) * channels * 4);
  uint8_t* out[1] = {block.data.data()};
  int converted = swr_convert(resampler.get(), out, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (converted <= 0) return;
  block.frames = converted;
  block.data.resize(static_cast<size_t>(converted) * channels * 4);
  int64_t at = hostTime(player, pts);
  if (!waitUntil(at)) return;
  deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(at), std::move(block)), player.type);
}
