#include "capture/sound/PulseRecording.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include "capture/HostClock.h"
#include "capture/sound/PulseSources.h"
#include "platform/foundation/Log.h"

namespace {

// How long a read waits for the server at a time before it looks at a stop.
constexpr std::chrono::milliseconds kReadStep{50};
constexpr size_t kFrameBytes = 2 * PulseRecording::kChannels;
// The pieces asked of the server: about 20 ms, so that its timing is read
// often; it may send smaller ones (a sink with a low-latency player renders
// in pieces of its own), which are gathered into blocks here.
constexpr uint32_t kPieceBytes = 882 * kFrameBytes;

}  // namespace

std::unique_ptr<PulseRecording> PulseRecording::open(const std::string& device, const std::string& what,
                                                     NSErrorRef& error) {
  std::unique_ptr<PulseRecording> recording(new PulseRecording());
  recording->_what = what;
  auto fail = [&](const std::string& why) {
    error = NSError::make(SCRMediaErrorDomain, 0, "Cannot capture " + what + ": " + why);
    return nullptr;
  };
  std::string why;
  recording->_connection = PulseConnection::open("scr-broadcast", kPulseAnswerLimit, why);
  if (!recording->_connection) return fail(why);
  PulseConnection& connection = *recording->_connection;
  pa_context* context = connection.context();
  std::string source = device;
  if (device == kDefaultMonitor) {
    // By name: PipeWire's pulse server takes "@DEFAULT_MONITOR@" for its
    // default input, which would record the microphone as app audio.
    auto monitor = defaultMonitorName(connection);
    if (!monitor) return fail("the sound server has no default output");
    source = *monitor;
    recording->_followsDefaultOutput = true;
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* self) {
          if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            static_cast<PulseRecording*>(self)->_defaultOutputChanged = true;
          }
        },
        recording.get());
    if (pa_operation* subscribed = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(subscribed);
    }
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
  recording->_stream = pa_stream_new(context, "scr-broadcast", &spec, nullptr);
  pa_stream* stream = recording->_stream;
  if (!stream) return fail(connection.failure());
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(kKeptSeconds * kRate) * kFrameBytes;
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = kPieceBytes;
  const char* named = source == "default" ? nullptr : source.c_str();
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(stream, named, &attributes, flags) < 0) return fail(connection.failure());
  bool ready = connection.runUntil(
      [stream] {
        pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      kPulseAnswerLimit);
  if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
    return fail(ready ? connection.failure() : "the sound server did not answer");
  }
  const char* recorded = pa_stream_get_device_name(stream);
  recording->_source = recorded ? recorded : source;
  return recording;
}

PulseRecording::~PulseRecording() {
  if (_stream) {
    pa_stream_disconnect(_stream);
    pa_stream_unref(_stream);
  }
}

NSErrorRef PulseRecording::ended(const std::string& why) const {
  return NSError::make(SCRMediaErrorDomain, 0, "The capture of " + _what + " ended: " + why);
}

std::optional<int64_t> PulseRecording::pieceTaken() const {
  // Until the server's next timing, what was read since its last is not
  // counted in the latency (the local read index is "corrupt"): a stream
  // read in a hurry would look taken all at once.
  const pa_timing_info* timing = pa_stream_get_timing_info(_stream);
  if (!timing || timing->read_index_corrupt || timing->write_index_corrupt) return std::nullopt;
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(_stream, &latency, &negative) < 0) return std::nullopt;
  const int64_t nanoseconds = static_cast<int64_t>(latency) * 1000;
  return HostClock::nowNanoseconds() - (negative ? -nanoseconds : nanoseconds);
}

void PulseRecording::followDefaultOutput() {
  _defaultOutputChanged = false;
  std::optional<std::string> monitor = defaultMonitorName(*_connection);
  if (!monitor || *monitor == _source) return;
  struct Moved {
    bool done = false, ok = false;
  } moved;
  pa_operation* operation = pa_context_move_source_output_by_name(
      _connection->context(), pa_stream_get_index(_stream), monitor->c_str(),
      [](pa_context*, int success, void* into) {
        auto* moved = static_cast<Moved*>(into);
        moved->ok = success;
        moved->done = true;
      },
      &moved);
  if (operation) {
    _connection->runUntil([&moved] { return moved.done; }, kPulseAnswerLimit);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (moved.ok) {
    logNote("the default output is now '" + *monitor + "'; " + _what + " follows it there");
    _source = *monitor;
  } else {
    logWarning("the default output is now '" + *monitor + "', but " + _what + " could not follow it: it still records '" +
               _source + "'");
  }
}

bool PulseRecording::read(Block& block, const std::atomic<bool>& stopping, NSErrorRef& error) {
  for (;;) {
    // Blocks are cut once the clock can stamp them.
    if (_clock.started() && _pending.size() >= kBlockFrames * kFrameBytes) {
      block.frames = kBlockFrames;
      block.data.assign(_pending.begin(), _pending.begin() + kBlockFrames * kFrameBytes);
      block.takenNanoseconds = _clock.timeAt(_pendingPosition);
      _pending.erase(_pending.begin(), _pending.begin() + kBlockFrames * kFrameBytes);
      _pendingPosition += kBlockFrames;
      return true;
    }
    if (stopping.load(std::memory_order_relaxed)) return false;
    if (_followsDefaultOutput && _defaultOutputChanged) followDefaultOutput();
    if (pa_stream_get_state(_stream) != PA_STREAM_READY) {
      error = ended(_connection->failure());
      return false;
    }
    if (pa_stream_readable_size(_stream) == 0) {
      if (!_connection->turn(kReadStep)) {
        error = ended("the sound server's connection broke");
        return false;
      }
      continue;
    }
    const void* data = nullptr;
    size_t bytes = 0;
    // Read before the piece is dropped: the latency is that of its first sample.
    const std::optional<int64_t> taken = pieceTaken();
    if (pa_stream_peek(_stream, &data, &bytes) < 0) {
      error = ended(_connection->failure());
      return false;
    }
    if (bytes == 0) continue;
    _heard.store(true, std::memory_order_release);
    const int64_t frames = static_cast<int64_t>(bytes / kFrameBytes);
    const int64_t position = _position;
    _position += frames;
    // What is gathered so far ends where the stream has a hole (data
    // null: the server skipped) or stopped for a while (a gap).
    const bool stamped = _clock.started();
    const int64_t gatheredTaken = stamped ? _clock.timeAt(_pendingPosition) : 0;
    bool gap = data == nullptr;
    if (data) gap = _clock.observe(position, taken, HostClock::nowNanoseconds(), frames) == SoundClock::Reading::Gap;
    const bool handOnGathered = gap && stamped && !_pending.empty();
    if (handOnGathered) {
      block.frames = static_cast<int>(_pending.size() / kFrameBytes);
      block.data = std::move(_pending);
      block.takenNanoseconds = gatheredTaken;
      _pending.clear();
    }
    if (data) {
      if (_pending.empty()) _pendingPosition = position;
      const auto* begin = static_cast<const uint8_t*>(data);
      _pending.insert(_pending.end(), begin, begin + frames * kFrameBytes);
    }
    pa_stream_drop(_stream);
    if (handOnGathered) return true;
  }
}
