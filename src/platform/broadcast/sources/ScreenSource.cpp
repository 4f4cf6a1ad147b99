#include "platform/broadcast/sources/ScreenSource.h"

#include <cstdlib>

#include "platform/broadcast/sources/HostClock.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

#include <dlfcn.h>

extern "C" {
#include <libavdevice/version.h>
}

namespace {

constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 1;
// A capture whose sample count runs this far from the host clock has stalled
// or skipped; it is anchored afresh.
constexpr int64_t kReanchorNanoseconds = 200'000'000;

int interruptWhenStopping(void* stopping) { return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0; }

// libavdevice, and the X11 and sound libraries behind it, are loaded only
// when the screen is recorded: linked in, they cost every other recording
// some 15 MiB of memory.
bool registerCaptureDevices(NSErrorRef& error) {
  static void* library = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    error = NSError::make(SCRMediaErrorDomain, 0,
                          std::string("Screen capture needs FFmpeg's libavdevice: ") + dlerror() +
                              " (Debian: apt-get install libavdevice59)");
    return false;
  }
  static auto registerAll = reinterpret_cast<void (*)()>(dlsym(library, "avdevice_register_all"));
  if (registerAll) registerAll();
  return registerAll != nullptr;
}

}  // namespace

struct ScreenSource::Capture {
  InputContextPtr input;
  std::string what;  // for messages
};

std::unique_ptr<ScreenSource> ScreenSource::open(const Options& options, NSErrorRef& error) {
  if (!registerCaptureDevices(error)) return nullptr;
  quietFFmpegLog();
  std::unique_ptr<ScreenSource> source(new ScreenSource());

  auto openDevice = [&](const char* format, const std::string& url, AVDictionary* settings,
                        const std::string& what) -> std::unique_ptr<Capture> {
    AVFormatContext* raw = avformat_alloc_context();
    raw->interrupt_callback = {interruptWhenStopping, &source->_stopping};
    int rc = avformat_open_input(&raw, url.c_str(), av_find_input_format(format), &settings);
    av_dict_free(&settings);
    if (rc < 0) {
      error = avError("Cannot capture " + what, rc);
      return nullptr;
    }
    auto capture = std::make_unique<Capture>();
    capture->input.reset(raw);
    capture->what = what;
    return capture;
  };

  std::string display = options.display;
  if (display.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (!fromEnvironment || !*fromEnvironment) {
      error = NSError::make(SCRMediaErrorDomain, 0,
                            "No X11 display to capture: DISPLAY is not set. Give one with --source screen:DISPLAY "
                            "(for example screen::0)");
      return nullptr;
    }
    display = fromEnvironment;
  }
  AVDictionary* videoSettings = nullptr;
  av_dict_set(&videoSettings, "framerate", "60", 0);
  av_dict_set(&videoSettings, "draw_mouse", "1", 0);
  auto video = openDevice("x11grab", display, videoSettings, "the X11 display '" + display + "'");
  if (!video) {
    error = NSError::make(error->domain(), error->code(),
                          error->localizedDescription() + ". Is an X server running there? Choose it with --source screen:DISPLAY");
    return nullptr;
  }
  AVCodecParameters* parameters = video->input->streams[0]->codecpar;
  if (parameters->format != AV_PIX_FMT_BGR0 && parameters->format != AV_PIX_FMT_BGRA) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The X11 display '" + display + "' is not 32 bits a pixel; only such displays can be captured");
    return nullptr;
  }
  source->_size = {static_cast<double>(parameters->width), static_cast<double>(parameters->height)};
  source->_video = std::move(video);

  for (const auto* device : {&options.appAudio, &options.microphone}) {
    if (!*device) continue;
    bool app = device == &options.appAudio;
    AVDictionary* audioSettings = nullptr;
    av_dict_set_int(&audioSettings, "sample_rate", kAudioRate, 0);
    av_dict_set_int(&audioSettings, "channels", kAudioChannels, 0);
    av_dict_set_int(&audioSettings, "fragment_size", 4096, 0);  // about 50 ms a read
    av_dict_set(&audioSettings, "name", "scr-broadcast", 0);
    std::string what = std::string(app ? "app audio" : "the microphone") + " from PulseAudio source '" + **device + "'";
    auto audio = openDevice("pulse", **device, audioSettings, what);
    if (!audio) {
      error = NSError::make(error->domain(), error->code(),
                            error->localizedDescription() + ". Is a PulseAudio (or PipeWire) server running? Record without it with " +
                                (app ? "--app-audio none" : "--mic none"));
      return nullptr;
    }
    (app ? source->_appAudio : source->_microphone) = std::move(audio);
  }
  return source;
}

ScreenSource::~ScreenSource() { stop(); }

void ScreenSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _ended = std::move(ended);
  _stopping = false;
  _threads.emplace_back([this] { runVideo(*_video); });
  if (_appAudio) _threads.emplace_back([this] { runAudio(*_appAudio, RPSampleBufferTypeAudioApp); });
  if (_microphone) _threads.emplace_back([this] { runAudio(*_microphone, RPSampleBufferTypeAudioMic); });
}

void ScreenSource::stop() {
  _stopping = true;
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void ScreenSource::runVideo(Capture& capture) {
  AVCodecParameters* parameters = capture.input->streams[0]->codecpar;
  while (!_stopping) {
    auto packet = std::shared_ptr<AVPacket>(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (int rc = av_read_frame(capture.input.get(), packet.get()); rc < 0) {
      if (rc == AVERROR(EAGAIN)) continue;
      lose(avError("The capture of " + capture.what + " ended", rc));
      break;
    }
    int64_t now = HostClock::nowNanoseconds();
    int stride = parameters->width * 4;
    if (packet->size < stride * parameters->height) continue;
    // The frame stays in the packet: no copy on the way to the writer.
    auto pixels = std::make_shared<CVPixelBuffer>();
    pixels->format = PixelFormat::BGRA;
    pixels->width = parameters->width;
    pixels->height = parameters->height;
    pixels->planes[0] = packet->data;
    pixels->strides[0] = stride;
    pixels->owner = packet;
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(now), std::move(pixels)), RPSampleBufferTypeVideo);
  }
}

void ScreenSource::runAudio(Capture& capture, RPSampleBufferType type) {
  int64_t anchor = 0, counted = 0;
  bool anchored = false;
  PacketPtr packet(av_packet_alloc());
  while (!_stopping) {
    if (int rc = av_read_frame(capture.input.get(), packet.get()); rc < 0) {
      if (rc == AVERROR(EAGAIN)) continue;
      lose(avError("The capture of " + capture.what + " ended", rc));
      break;
    }
    int frames = packet->size / (2 * kAudioChannels);
    int64_t now = HostClock::nowNanoseconds();
    // The packet's last sample arrived just now; its first is `frames` earlier.
    int64_t arrivedStart = now - static_cast<int64_t>(frames) * 1'000'000'000 / kAudioRate;
    int64_t counting = anchor + counted * 1'000'000'000 / kAudioRate;
    if (!anchored || std::llabs(arrivedStart - counting) > kReanchorNanoseconds) {
      anchor = arrivedStart;
      counted = 0;
      anchored = true;
      counting = anchor;
    }
    AudioBlock block;
    block.format = SampleFormat::S16;
    block.sampleRate = kAudioRate;
    block.channels = kAudioChannels;
    block.frames = frames;
    block.data.assign(packet->data, packet->data + static_cast<size_t>(frames) * 2 * kAudioChannels);
    counted += frames;
    av_packet_unref(packet.get());
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(counting), std::move(block)), type);
  }
}

void ScreenSource::lose(NSErrorRef reason) {
  if (_stopping || _lost.exchange(true)) return;
  if (_ended) _ended(std::move(reason));
}
