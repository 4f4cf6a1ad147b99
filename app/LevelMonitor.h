#pragma once
// The sound levels the window's meters show while no recording reports its
// own: a light capture of what apps play (the default output's monitor) and
// of the microphone (the default input), in which the sound server measures
// the loudest sample itself, 25 times a second (PulseAudio's peak
// detection, also in PipeWire's pulse server), so that a user sees the
// microphone work before recording. Without a sound server the levels stay
// silent. While a recorder records, the window shows the levels it
// measures in the blocks it writes instead (kAppSoundLevelKey), and closes
// this one.
//
// Threads: the sound server's replies come on a thread of the monitor's
// own; take() may be called from any thread.

#include <atomic>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_server_info;

class LevelMonitor {
 public:
  LevelMonitor();
  ~LevelMonitor();
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  struct Peaks {
    double app = 0, mic = 0;  // from 0 (silence) to 1 (full scale)
  };
  // The loudest samples since the last take.
  Peaks take();

 private:
  static void contextChanged(pa_context* context, void* self);
  static void serverInfo(pa_context* context, const pa_server_info* info, void* self);
  static void readable(pa_stream* stream, size_t bytes, void* peak);
  void listen(const char* source, std::atomic<float>& peak, pa_stream*& stream);

  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
  pa_stream* _appStream = nullptr;  // on the loop's thread, or with its lock held
  pa_stream* _micStream = nullptr;
  std::atomic<float> _appPeak{0}, _micPeak{0};
};
