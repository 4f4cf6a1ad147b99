#include "platform/media/ffmpeg/LiveStream.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "platform/foundation/StartThread.h"
#include "platform/media/StreamAddress.h"

namespace {

int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errorText(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

// The server's host name, as the address gives it (no user, no port).
std::string hostOf(const std::string& address) {
  size_t from = address.find("://");
  if (from == std::string::npos) return {};
  std::string authority = address.substr(from + 3, address.find_first_of("/?", from + 3) - (from + 3));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

struct BsfDeleter {
  void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};

}  // namespace

struct LiveStream::Connection {
  OutputContextPtr output;
  std::unique_ptr<AVBSFContext, BsfDeleter> keyHeaders;  // MPEG-TS: the picture's headers at each key frame
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  std::optional<double> base;  // the first key frame's time: this connection's 0
  // Sound that came before that key frame in the queue's order: what of it
  // is not older than the key frame is sent after it.
  std::deque<QueuedPacket> early;
  PacketPtr packet{av_packet_alloc()};
};

const char* streamStateName(StreamReport::State state) {
  switch (state) {
    case StreamReport::State::Waiting: return "waiting";
    case StreamReport::State::Connecting: return "connecting";
    case StreamReport::State::Live: return "live";
    case StreamReport::State::Reconnecting: return "reconnecting";
    case StreamReport::State::Refused: return "refused";
    case StreamReport::State::Failed: return "failed";
    case StreamReport::State::Ended: return "ended";
  }
  return "unknown";
}

LiveStream::LiveStream(std::string address, StreamTrack video, std::optional<StreamTrack> audio, double queueSeconds)
    : _address(std::move(address)),
      _masked(maskedStreamAddress(_address)),
      _video(std::move(video)),
      _audio(std::move(audio)),
      // A bound in bytes too, far above what the seconds hold at any bit
      // rate a server takes, against a picture that is all key frames.
      _queue(queueSeconds, 256ll << 20) {}

LiveStream::~LiveStream() { finish(std::chrono::steady_clock::now()); }

bool LiveStream::start(NSErrorRef& error) {
  return ::startThread(_thread, "of a live stream", [this] { run(); }, error);
}

double LiveStream::waitBefore(int attempt) { return std::min(kLongestWait, std::ldexp(1.0, std::min(attempt, 5))); }

void LiveStream::finish(std::chrono::steady_clock::time_point until) {
  _ending = true;
  _queue.close();
  _wake.notify_all();
  if (!_thread.joinable()) return;
  // The thread drains the queue; past the patience, whatever it waits on
  // is broken off.
  std::unique_lock<std::mutex> lock(_mutex);
  _wake.wait_until(lock, until, [this] { return _done; });
  _aborting = true;
  lock.unlock();
  _wake.notify_all();
  _thread.join();
}

void LiveStream::discard(std::unique_ptr<Connection>& connection) {
  _discarding = true;
  connection.reset();
  _discarding = false;
}

int LiveStream::interrupted(void* self) {
  auto* stream = static_cast<LiveStream*>(self);
  if (stream->_aborting || stream->_discarding) return 1;
  const int64_t since = stream->_callSince.load(std::memory_order_relaxed);
  return since != 0 && nowNanoseconds() - since > static_cast<int64_t>(kStallSeconds * 1e9) ? 1 : 0;
}

void LiveStream::setState(StreamReport::State state, std::string reason) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _state = state;
    _reason = std::move(reason);
    if (state == StreamReport::State::Live) ++_connections;
  }
  _wake.notify_all();
}

bool LiveStream::sleepFor(double seconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _ending.load(); });
}

StreamReport LiveStream::report() {
  StreamReport report;
  report.address = _masked;
  StreamDrops drops = _queue.drops();
  report.groupsDropped = drops.groups;
  report.framesDropped = drops.frames;
  report.secondsQueued = _queue.secondsHeld();
  std::lock_guard<std::mutex> guard(_mutex);
  report.state = _state;
  report.reason = _reason;
  report.connections = _connections;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - _rateSince).count();
  const int64_t sent = _bytesSent.load(std::memory_order_relaxed);
  if (elapsed >= 1) {
    _bitsPerSecond = static_cast<double>(sent - _rateBytes) * 8 / elapsed;
    _rateSince = now;
    _rateBytes = sent;
  }
  report.bitsPerSecond = _state == StreamReport::State::Live ? _bitsPerSecond : 0;
  return report;
}

void LiveStream::run() {
  int attempt = 0;
  setState(StreamReport::State::Connecting);
  while (!_ending) {
    // A retry keeps the last failure's state and reason until it is live.
    std::unique_ptr<Connection> connection;
    std::string reason;
    Outcome outcome = connect(connection, reason);
    if (outcome != Outcome::Connected) discard(connection);
    if (outcome == Outcome::Stopped) break;
    if (outcome == Outcome::Unusable) {
      setState(StreamReport::State::Failed, reason);
      _queue.close();  // nothing will take what it would hold
      break;
    }
    if (outcome == Outcome::Connected) {
      setState(StreamReport::State::Live);
      attempt = 0;
      _queue.skipToKeyFrame();
      if (sendAll(*connection, reason)) {
        _callSince = nowNanoseconds();
        av_write_trailer(connection->output.get());
        avio_closep(&connection->output->pb);
        _callSince = 0;
        break;
      }
      discard(connection);
      setState(StreamReport::State::Reconnecting, reason);
    } else {
      setState(outcome == Outcome::Refused ? StreamReport::State::Refused : StreamReport::State::Reconnecting, reason);
    }
    if (!sleepFor(waitBefore(attempt++))) break;
  }
  _queue.dropAll();
  std::lock_guard<std::mutex> guard(_mutex);
  if (_state != StreamReport::State::Failed) {
    // A stream that was not live at the end keeps why.
    if (_state != StreamReport::State::Live && !_reason.empty()) _reason = "not live at the end: " + _reason;
    else _reason.clear();
    _state = StreamReport::State::Ended;
  }
  _done = true;
  _wake.notify_all();
}

LiveStream::Outcome LiveStream::connect(std::unique_ptr<Connection>& connection, std::string& reason) {
  const std::optional<StreamProtocol> protocol = streamProtocolOf(_address);
  if (!protocol) {
    reason = "not an rtmp://, rtmps:// or srt:// address";
    return Outcome::Unusable;
  }
  // The name first, so that a name that does not resolve is told apart
  // from a server that refuses (FFmpeg reports both as an I/O error).
  const std::string host = hostOf(_address);
  addrinfo* found = nullptr;
  addrinfo hints{};
  hints.ai_socktype = protocol == StreamProtocol::Srt ? SOCK_DGRAM : SOCK_STREAM;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  if (rc != 0) {
    reason = "cannot find the server '" + host + "': " + gai_strerror(rc);
    return Outcome::Unreachable;
  }
  connection = std::make_unique<Connection>();
  AVFormatContext* raw = nullptr;
  rc = avformat_alloc_output_context2(&raw, nullptr, protocol == StreamProtocol::Srt ? "mpegts" : "flv", nullptr);
  if (rc < 0) {
    reason = "cannot prepare the stream: " + errorText(rc);
    return Outcome::Unusable;
  }
  connection->output.reset(raw);
  raw->interrupt_callback = {&LiveStream::interrupted, this};
  auto addStream = [&](const StreamTrack& track) -> AVStream* {
    AVStream* stream = avformat_new_stream(raw, nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, track.parameters.get()) < 0) return nullptr;
    stream->codecpar->codec_tag = 0;
    stream->time_base = track.timeBase;
    return stream;
  };
  connection->video = addStream(_video);
  if (_audio) connection->audio = addStream(*_audio);
  if (!connection->video || (_audio && !connection->audio)) {
    reason = "cannot prepare the stream's tracks";
    return Outcome::Unusable;
  }
  if (protocol == StreamProtocol::Srt) {
    // A viewer joins at any key frame: each carries the picture's headers.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("dump_extra");
    AVBSFContext* bsf = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsf) < 0) {
      reason = "FFmpeg lacks the dump_extra filter";
      return Outcome::Unusable;
    }
    connection->keyHeaders.reset(bsf);
    avcodec_parameters_copy(bsf->par_in, _video.parameters.get());
    bsf->time_base_in = _video.timeBase;
    av_opt_set(bsf->priv_data, "freq", "keyframe", 0);
    if (av_bsf_init(bsf) < 0) {
      reason = "cannot prepare the picture's headers for MPEG-TS";
      return Outcome::Unusable;
    }
  }
  AVDictionary* options = nullptr;
  // What is sent goes out before the socket closes at the end.
  if (protocol == StreamProtocol::Srt) av_dict_set(&options, "linger", "3", 0);
  // The socket holds about a second (at the default rate) rather than the
  // kernel's several megabytes, so that a server that stops taking the
  // stream fills this stream's queue, bounded in time, within seconds.
  if (protocol == StreamProtocol::Rtmp) av_dict_set_int(&options, "send_buffer_size", kSocketBufferBytes, 0);
  _callSince = nowNanoseconds();
  rc = avio_open2(&raw->pb, _address.c_str(), AVIO_FLAG_WRITE, &raw->interrupt_callback, &options);
  av_dict_free(&options);
  if (rc >= 0) {
    AVDictionary* muxing = nullptr;
    av_dict_set(&muxing, "flvflags", "no_duration_filesize", 0);  // a stream has nothing to seek back to
    rc = avformat_write_header(raw, &muxing);
    av_dict_free(&muxing);
  }
  _callSince = 0;
  if (_ending && _aborting) return Outcome::Stopped;
  if (rc >= 0) return Outcome::Connected;
  if (rc == AVERROR_EXIT) {
    reason = "the server did not answer within " + std::to_string(static_cast<int>(kStallSeconds)) + " s";
    return Outcome::Unreachable;
  }
  if (rc == AVERROR_PROTOCOL_NOT_FOUND || rc == AVERROR(EINVAL)) {
    reason = "FFmpeg cannot use this address: " + errorText(rc);
    return Outcome::Unusable;
  }
  if (rc == AVERROR(ECONNREFUSED) || rc == AVERROR(ETIMEDOUT) || rc == AVERROR(EHOSTUNREACH) ||
      rc == AVERROR(ENETUNREACH)) {
    reason = "cannot connect: " + errorText(rc);
    return Outcome::Unreachable;
  }
  if (protocol == StreamProtocol::Srt) {
    // SRT tells no more than an I/O error for either.
    reason = "the server did not take the connection (none listens there, or it refused the passphrase or stream id): " +
             errorText(rc);
    return Outcome::Unreachable;
  }
  // Connected (its name resolved, its port took the connection), and then
  // closed when asked to take the stream.
  reason = "the server refused the stream (a wrong stream key?): " + errorText(rc);
  return Outcome::Refused;
}

bool LiveStream::sendAll(Connection& connection, std::string& reason) {
  for (;;) {
    std::optional<QueuedPacket> packet = _queue.pop(std::chrono::milliseconds(200));
    if (!packet) {
      if (_ending) return true;  // closed and drained
      continue;
    }
    if (_aborting) {
      reason = "the broadcast ended";
      return true;
    }
    if (!send(connection, *packet, reason)) return false;
  }
}

bool LiveStream::send(Connection& connection, const QueuedPacket& queued, std::string& reason) {
  const StreamTrack& track = queued.video ? _video : *_audio;
  AVStream* stream = queued.video ? connection.video : connection.audio;
  if (!stream) return true;
  if (!connection.base) {
    if (!queued.video) {
      connection.early.push_back(queued);
      while (connection.early.size() > 1 && queued.seconds - connection.early.front().seconds > 1) {
        connection.early.pop_front();
      }
      return true;
    }
    connection.base = queued.seconds;
    if (!send(connection, queued, reason)) return false;
    std::deque<QueuedPacket> early = std::move(connection.early);
    for (const QueuedPacket& sound : early) {
      if (!send(connection, sound, reason)) return false;
    }
    return true;
  }
  if (queued.seconds < *connection.base) return true;  // sound from before this connection's start
  AVPacket* packet = connection.packet.get();
  if (av_packet_ref(packet, queued.packet.get()) < 0) return true;
  const int64_t shift = track.priming + av_rescale_q(std::llround(*connection.base * 1e6), AV_TIME_BASE_Q, track.timeBase);
  packet->pts -= shift;
  packet->dts -= shift;
  packet->stream_index = stream->index;
  int rc = 0;
  auto write = [&](AVPacket* out) {
    av_packet_rescale_ts(out, track.timeBase, stream->time_base);
    const int size = out->size;
    _callSince = nowNanoseconds();
    rc = av_write_frame(connection.output.get(), out);
    _callSince = 0;
    if (rc >= 0) _bytesSent.fetch_add(size, std::memory_order_relaxed);
  };
  if (queued.video && connection.keyHeaders) {
    rc = av_bsf_send_packet(connection.keyHeaders.get(), packet);
    while (rc >= 0) {
      int got = av_bsf_receive_packet(connection.keyHeaders.get(), packet);
      if (got < 0) break;
      packet->stream_index = stream->index;
      write(packet);
      av_packet_unref(packet);
    }
  } else {
    write(packet);
  }
  av_packet_unref(packet);
  if (rc >= 0) return true;
  if (_aborting) {
    reason = "the broadcast ended";
    return false;
  }
  reason = rc == AVERROR_EXIT ? "the server took nothing for " + std::to_string(static_cast<int>(kStallSeconds)) + " s"
                              : "the connection was lost: " + errorText(rc);
  return false;
}
