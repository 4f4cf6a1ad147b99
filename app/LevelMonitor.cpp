/*
 * Works as a chain of callbacks on PulseAudio's own thread: the context becomes ready, the server
 * names its default sink and source, and listen() opens a recording stream on each. The read
 * callback raises one of two atomic peaks, which take() collects from another thread. A step that
 * fails in the constructor returns early and leaves the levels at 0.
 */
#include "app/LevelMonitor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// One peak value a reading: the server computes it over each 1/25 s.
constexpr uint32_t kPeaksPerSecond = 25;

// An atomic maximum: a failed exchange reloads `held`, so the loop ends once `value` is stored or
// something as large is there. With 0.4 held, 0.7 replaces it and 0.2 changes nothing.
void raise(std::atomic<float>& peak, float value) {
  float held = peak.load(std::memory_order_relaxed);
  while (value > held && !peak.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

LevelMonitor::LevelMonitor() {
  _loop = pa_threaded_mainloop_new();
  if (!_loop) return;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Screen Recorder");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "scr-recorder");
  _context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(_loop), "Screen Recorder level meters", properties);
  pa_proplist_free(properties);
  if (!_context) return;
  pa_context_set_state_callback(_context, &LevelMonitor::contextChanged, this);
  // No server started for the meters' sake: without one they stay silent.
  if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  // No callback runs before this, so the setup above needs no lock.
  pa_threaded_mainloop_start(_loop);
}

LevelMonitor::~LevelMonitor() {
  if (!_loop) return;
  // Waits for the loop's thread to end, after which the streams and the context can be taken down
  // without its lock.
  pa_threaded_mainloop_stop(_loop);
  for (pa_stream* stream : {_appStream, _micStream}) {
    if (!stream) continue;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  if (_context) {
    // Disconnecting changes the context's state and would call the callback from here.
    pa_context_set_state_callback(_context, nullptr, nullptr);
    pa_context_disconnect(_context);
    pa_context_unref(_context);
  }
  pa_threaded_mainloop_free(_loop);
}

LevelMonitor::Peaks LevelMonitor::take() {
  // Reading and resetting are one step, so a peak raised in between is not lost.
  return {_appPeak.exchange(0, std::memory_order_relaxed), _micPeak.exchange(0, std::memory_order_relaxed)};
}

void LevelMonitor::contextChanged(pa_context* context, void* self) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
  // The default output and input by name: PipeWire's pulse server takes
  // "@DEFAULT_MONITOR@" for the default input, not the output's monitor.
  if (pa_operation* asked = pa_context_get_server_info(context, &LevelMonitor::serverInfo, self)) {
    // Gives up only our reference; the request goes on and serverInfo still gets its answer.
    pa_operation_unref(asked);
  }
}

void LevelMonitor::serverInfo(pa_context*, const pa_server_info* info, void* self) {
  auto* monitor = static_cast<LevelMonitor*>(self);
  if (!info) return;
  if (info->default_sink_name) {
    monitor->listen((std::string(info->default_sink_name) + ".monitor").c_str(), monitor->_appPeak, monitor->_appStream);
  }
  if (info->default_source_name) monitor->listen(info->default_source_name, monitor->_micPeak, monitor->_micStream);
}

void LevelMonitor::listen(const char* source, std::atomic<float>& peak, pa_stream*& stream) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeaksPerSecond, 1};
  stream = pa_stream_new(_context, "Level meter", &spec, nullptr);
  if (!stream) return;
  pa_stream_set_read_callback(stream, &LevelMonitor::readable, &peak);
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<uint32_t>(-1);
  // Asks for fragments of one float, so that each peak arrives by itself instead of in a late
  // batch.
  buffer.fragsize = sizeof(float);
  pa_stream_connect_record(stream, source, &buffer,
                           static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE));
}

void LevelMonitor::readable(pa_stream* stream, size_t, void* peak) {
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
    if (data) {
      const auto* values = static_cast<const float*>(data);
      for (size_t i = 0; i < bytes / sizeof(float); ++i) {
        // Peaks go from 0 to 1: a sample of -0.5 counts as 0.5 and one of -1.3 as 1.
        if (std::isfinite(values[i])) raise(*static_cast<std::atomic<float>*>(peak), std::min(std::fabs(values[i]), 1.0f));
      }
    }
    // A hole (no data, some bytes) is dropped as well.
    if (bytes == 0) break;
    pa_stream_drop(stream);
  }
}
