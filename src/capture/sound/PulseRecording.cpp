#include "capture/sound/PulseRecording.h"

#include <pulse/error.h>

namespace {

// How long a read waits for the server at a time before it looks at a stop.
constexpr std::chrono::milliseconds kReadStep{50};
constexpr uint32_t kBlockBytes = 4096;  // about 46 ms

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
  pa_context* context = recording->_connection->context();
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
  recording->_stream = pa_stream_new(context, "scr-broadcast", &spec, nullptr);
  pa_stream* stream = recording->_stream;
  if (!stream) return fail(recording->_connection->failure());
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = kBlockBytes;
  const char* source = device == "default" ? nullptr : device.c_str();
  if (pa_stream_connect_record(stream, source, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    return fail(recording->_connection->failure());
  }
  bool ready = recording->_connection->runUntil(
      [stream] {
        pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      kPulseAnswerLimit);
  if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
    return fail(ready ? recording->_connection->failure() : "the sound server did not answer");
  }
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

bool PulseRecording::read(std::vector<uint8_t>& into, const std::atomic<bool>& stopping, NSErrorRef& error) {
  while (!stopping.load(std::memory_order_relaxed)) {
    if (pa_stream_get_state(_stream) != PA_STREAM_READY) {
      error = ended(_connection->failure());
      return false;
    }
    if (pa_stream_readable_size(_stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(_stream, &data, &bytes) < 0) {
        error = ended(_connection->failure());
        return false;
      }
      // A hole in the stream (data null) is skipped: the caller's clock
      // places what follows.
      bool samples = data && bytes >= 2 * kChannels;
      if (samples) into.insert(into.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
      if (bytes > 0) pa_stream_drop(_stream);
      if (samples) return true;
      continue;
    }
    if (!_connection->turn(kReadStep)) {
      error = ended("the sound server's connection broke");
      return false;
    }
  }
  return false;
}
