// What the picture-and-sound sync is measured with: a black window over the
// whole screen of $DISPLAY that turns white for 150 ms at irregular moments
// (0.6 to 1.4 s apart, the same every run), while a player of its own plays
// a 50 ms beep of 1 kHz that starts at the same instant. The player asks for
// LATENCY_MS of buffer, as an app does (a game a few ms, a music player
// seconds); the window turns white when the sound server says the beep's
// first sample is heard, so both happen together at the speaker. Prints
// "ready" once the window shows, then the number of flashes when it ends.
//
//   scr_sync_stimulus LATENCY_MS SECONDS [SINK]

#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChunk = kRate / 200;  // 5 ms written at a time
constexpr int kBeepFrames = kRate / 20;

// The gap before flash n, in whole chunks: a beep starts at a chunk's first
// sample, so its instant is known.
int chunksBefore(int n) {
  double golden = std::fmod(n * 0.6180339887, 1.0);
  return static_cast<int>((0.6 + 0.8 * golden) * kRate / kChunk);
}

class Flasher {
 public:
  explicit Flasher(xcb_connection_t* c, xcb_window_t window) : _c(c), _window(window) {}
  void at(std::chrono::steady_clock::time_point when) {
    std::lock_guard<std::mutex> guard(_mutex);
    _due.push_back(when);
    _changed.notify_one();
  }
  void run(std::chrono::steady_clock::time_point end) {
    std::unique_lock<std::mutex> lock(_mutex);
    while (std::chrono::steady_clock::now() < end) {
      if (_due.empty()) {
        _changed.wait_until(lock, end);
        continue;
      }
      auto when = _due.front();
      _due.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(when);
      paint(0xffffff);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      paint(0x000000);
      ++_flashes;
      lock.lock();
    }
  }
  int flashes() const { return _flashes; }

 private:
  void paint(uint32_t colour) {
    xcb_change_window_attributes(_c, _window, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(_c, 0, _window, 0, 0, 0, 0);
    // Drawn once the server answers.
    std::free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr));
  }
  xcb_connection_t* _c;
  xcb_window_t _window;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::chrono::steady_clock::time_point> _due;
  int _flashes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scr_sync_stimulus LATENCY_MS SECONDS [SINK]\n");
    return 2;
  }
  const int latencyMs = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const char* sink = argc > 3 ? argv[3] : nullptr;

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "scr_sync_stimulus: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  uint32_t values[] = {0x000000, 1};
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attributes;
  attributes.maxlength = attributes.prebuf = attributes.minreq = attributes.fragsize = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(latencyMs) * 1000, &spec));
  int error = 0;
  pa_simple* player = pa_simple_new(nullptr, "scr_sync_stimulus", PA_STREAM_PLAYBACK, sink, "beeps", &spec, nullptr,
                                    &attributes, &error);
  if (!player) {
    std::fprintf(stderr, "scr_sync_stimulus: no sound server: %s\n", pa_strerror(error));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds));
  Flasher flasher(c, window);
  std::thread flashing([&] { flasher.run(end); });
  std::vector<int16_t> chunk(kChunk);
  int flash = 0;
  int untilBeep = chunksBefore(0);
  int beep = kBeepFrames;  // frames of the beep played; all: none sounding
  while (std::chrono::steady_clock::now() < end) {
    const bool beepStarts = untilBeep-- == 0;
    if (beepStarts) {
      beep = 0;
      untilBeep = chunksBefore(++flash);
    }
    for (int16_t& sample : chunk) {
      sample = beep < kBeepFrames ? static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * beep / kRate)) : 0;
      if (beep < kBeepFrames) ++beep;
    }
    if (pa_simple_write(player, chunk.data(), chunk.size() * sizeof(int16_t), &error) < 0) break;
    if (beepStarts) {
      // Everything written is heard in `latency`; this chunk's first sample
      // (the beep's) a chunk before that.
      pa_usec_t latency = pa_simple_get_latency(player, &error);
      flasher.at(std::chrono::steady_clock::now() + std::chrono::microseconds(latency) -
                 std::chrono::microseconds(1'000'000LL * kChunk / kRate));
    }
  }
  flashing.join();
  pa_simple_free(player);
  std::printf("%d flashes\n", flasher.flashes());
  xcb_disconnect(c);
  return 0;
}
