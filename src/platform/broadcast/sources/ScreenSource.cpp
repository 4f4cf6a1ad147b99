/*
 * Captures an X11 display, or one window of it, and delivers each grab as a video sample beside
 * the sound from SoundCapture. open() does what can fail early: it finds the display, checks the
 * region and pixel format, warms up the frames and opens the sound. start() then runs the grabbing
 * loop on its own thread. Grabbed memory goes to the receiver uncopied, so a shared count of held
 * frames limits how many are out at once. _stopping ends reads and waits, and both video and sound
 * report a lost capture through lose().
 */
#include "platform/broadcast/sources/ScreenSource.h"

#include <algorithm>
#include <chrono>

#include <cstdlib>

#include "platform/broadcast/sources/SourceError.h"
#include "platform/broadcast/sources/CaptureDevices.h"
#include "platform/broadcast/sources/HostClock.h"
#include "platform/broadcast/sources/X11Display.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

namespace {

// The longest result, "0x" with 8 digits and the terminating null, takes 11 of the 16 bytes.
std::string hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

}  // namespace

std::unique_ptr<ScreenSource> ScreenSource::open(const Options& options, NSErrorRef& error) {
  if (!loadCaptureDevices(error)) return nullptr;
  quietFFmpegLog();
  std::unique_ptr<ScreenSource> source(new ScreenSource());

  std::string display = options.display;
  if (display.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (!fromEnvironment || !*fromEnvironment) {
      error = NSError::make(SCRMediaErrorDomain, 0,
                            "No X11 display to capture: DISPLAY is not set. Give one with --display (for example "
                            "--display :0; scr-broadcast --list-sources lists them)");
      return nullptr;
    }
    display = fromEnvironment;
  }
  std::optional<uint32_t> window = options.window;
  if (options.pickWindow) {
    // Calling an empty std::function throws, so without a cancelled option the picker gets one
    // that answers false.
    window = pickX11Window(display, options.cancelled ? options.cancelled : [] { return false; }, error);
    if (!window) return nullptr;
  }
  // May run twice, first without a region and then with one. The device keeps the address of
  // _stopping, which stays valid when the unique_ptr is returned because the object itself does
  // not move.
  auto openVideo = [&](const std::optional<Region>& region) {
    AVDictionary* settings = nullptr;
    // The fastest it may grab; the grabbing thread paces itself below that.
    av_dict_set(&settings, "framerate", "60", 0);
    av_dict_set(&settings, "draw_mouse", options.cursor ? "1" : "0", 0);
    if (window) av_dict_set_int(&settings, "window_id", *window, 0);
    if (region) {
      av_dict_set(&settings, "video_size", (std::to_string(region->width) + "x" + std::to_string(region->height)).c_str(), 0);
      av_dict_set_int(&settings, "grab_x", region->x, 0);
      av_dict_set_int(&settings, "grab_y", region->y, 0);
    }
    std::string what = window ? "window " + hex(*window) + " on the X11 display '" + display + "'"
                              : "the X11 display '" + display + "'";
    return openCaptureDevice("x11grab", display, settings, what, &source->_stopping, error);
  };
  // Opened without a region first, to learn the full size that the region is checked against.
  auto video = openVideo(std::nullopt);
  if (!video) {
    error = window ? sourceError("There is no window " + hex(*window) + " on the X11 display '" + display +
                             "' (xwininfo -root -tree lists them; --window select lets you click one)")
                   : sourceError(error->localizedDescription() +
                             ". Is an X server running there? Choose it with --display DISPLAY (scr-broadcast "
                             "--list-sources lists them)");
    return nullptr;
  }
  AVCodecParameters* parameters = video->input->streams[0]->codecpar;
  if (const auto& region = options.region) {
    int width = parameters->width, height = parameters->height;
    // On a 1920x1080 screen, 800x600+1200+0 is refused because 1200 + 800 = 2000 exceeds 1920.
    if (region->width < 2 || region->height < 2 || region->x + region->width > width || region->y + region->height > height) {
      error = sourceError("--region " + std::to_string(region->width) + "x" + std::to_string(region->height) + "+" +
                      std::to_string(region->x) + "+" + std::to_string(region->y) + " does not fit the " +
                      std::to_string(width) + "x" + std::to_string(height) + " screen of '" + display +
                      "': it needs a size of at least 2x2, with width+X at most " + std::to_string(width) +
                      " and height+Y at most " + std::to_string(height));
      return nullptr;
    }
    // The first capture is closed before the second opens, which also leaves parameters dangling
    // until it is read again below.
    video.reset();
    video = openVideo(region);
    if (!video) return nullptr;
    parameters = video->input->streams[0]->codecpar;
  }
  // runVideo counts 4 bytes a pixel and labels the frames BGRA, so another layout would be
  // misread.
  if (parameters->format != AV_PIX_FMT_BGR0 && parameters->format != AV_PIX_FMT_BGRA) {
    error = sourceError("The X11 display '" + display + "' is not 32 bits a pixel; only such displays can be captured");
    return nullptr;
  }
  source->_size = {static_cast<double>(parameters->width), static_cast<double>(parameters->height)};
  source->_video = std::move(video);
  source->_pacing = options.pacing;
  source->warmUp(*source->_video);

  // When the sound fails, returning null destroys source and with it the video capture opened
  // above.
  source->_sound = SoundCapture::open(options.sound, error);
  if (!source->_sound) return nullptr;
  return source;
}

ScreenSource::~ScreenSource() { stop(); }

// The callbacks are stored before any thread starts, since the threads read them without a lock.
void ScreenSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _ended = std::move(ended);
  _stopping = false;
  // Clamping keeps the division below valid: 0 becomes 1 and 144 becomes 60. At 30 frames a second
  // the interval is 33,333,333 ns.
  int rate = _pacing.framesPerSecond ? std::clamp(_pacing.framesPerSecond(), 1, 60) : 60;
  _threads.emplace_back([this, rate] { runVideo(*_video, std::chrono::nanoseconds(1'000'000'000 / rate)); });
  _sound->start(_deliver, [this](NSErrorRef reason) { lose(std::move(reason)); });
}

// The flag goes up first, so that a blocked read or a waiting loop returns and the join can
// finish. Clearing the threads lets the destructor call this again after an explicit stop. It must
// not run on the capture thread, which cannot join itself.
void ScreenSource::stop() {
  _stopping = true;
  if (_sound) _sound->stop();
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void ScreenSource::warmUp(DeviceCapture& capture) {
  // This process first touches each page of a new shared-memory frame of
  // x11grab's pool while converting it: at 2560x1440 that cost 30 to 55 ms a
  // frame, in the recording's first half second. Grabbing the frames in use
  // here, each held while the next is grabbed, pays that before the start.
  std::vector<PacketPtr> held;
  while (held.size() < kFramesInUse && !_stopping) {
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_read_frame(capture.input.get(), packet.get()) < 0) return;  // the loop reports it
    // volatile keeps the compiler from dropping the reads, whose sum is not used. One byte every
    // 4096 touches each 4 KiB page: a 2560x1440 frame of 14,745,600 bytes takes 3600 reads.
    volatile uint8_t sum = 0;
    for (int at = 0; at < packet->size; at += 4096) sum = sum + packet->data[at];
    held.push_back(std::move(packet));
  }
}

void ScreenSource::runVideo(DeviceCapture& capture, std::chrono::nanoseconds interval) {
  AVCodecParameters* parameters = capture.input->streams[0]->codecpar;
  // A grab the recording leaves out still costs the display server a copy of
  // the screen: grab as often as frames are kept, in steps that heed a stop.
  auto next = std::chrono::steady_clock::now();
  while (!_stopping) {
    auto due = std::chrono::steady_clock::now();
    if (due < next) {
      // Naps of at most 50 ms let a stop through quickly even at one frame a second.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(next - due, std::chrono::milliseconds(50)));
      continue;
    }
    next += interval;
    // With a 33 ms interval, a grab due at 0 but reached at 100 would leave next at 33, already
    // past; it moves to 133 instead.
    if (next < due) next = due + interval;  // after a stall: no burst of grabs
    // Receivers still hold the permitted number of frames, so this one is skipped. next has
    // already advanced, so the loop waits for the next slot and does not spin.
    if (_framesHeld->load(std::memory_order_acquire) >= kFramesInUse) {
      if (_pacing.frameLeftOut) _pacing.frameLeftOut();
      continue;
    }
    // Counted before the grab and given back by the packet's deleter, so the early exits below
    // also return their slot. The deleter has its own copy of _framesHeld because a receiver may
    // release a frame on another thread, later.
    _framesHeld->fetch_add(1, std::memory_order_acq_rel);
    auto packet = std::shared_ptr<AVPacket>(av_packet_alloc(), [held = _framesHeld](AVPacket* p) {
      av_packet_free(&p);
      held->fetch_sub(1, std::memory_order_acq_rel);
    });
    if (int rc = av_read_frame(capture.input.get(), packet.get()); rc < 0) {
      if (rc == AVERROR(EAGAIN)) continue;
      lose(avError("The capture of " + capture.what + " ended", rc));
      break;
    }
    // The sample carries the host time read just after the grab, not the packet's own timestamp.
    int64_t now = HostClock::nowNanoseconds();
    int stride = parameters->width * 4;
    // A shorter packet would let readers of the planes run past its end.
    if (packet->size < stride * parameters->height) continue;
    // The frame stays in the packet: no copy on the way to the writer.
    auto pixels = std::make_shared<CVPixelBuffer>();
    pixels->format = PixelFormat::BGRA;
    pixels->width = parameters->width;
    pixels->height = parameters->height;
    pixels->planes[0] = packet->data;
    pixels->strides[0] = stride;
    // The planes point into the packet, so it must live as long as the pixel buffer does.
    pixels->owner = packet;
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(now), std::move(pixels)), RPSampleBufferTypeVideo);
  }
}

void ScreenSource::lose(NSErrorRef reason) {
  // A stop makes the pending read fail too, and that is not a loss. The exchange lets only the
  // first of several failing captures through.
  if (_stopping || _lost.exchange(true)) return;
  if (_ended) _ended(std::move(reason));
}
