#include "platform/broadcast/sources/ScreenSource.h"

#include <cstdlib>

#include "platform/broadcast/sources/CaptureDevices.h"
#include "platform/broadcast/sources/HostClock.h"
#include "platform/broadcast/sources/X11Display.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"


namespace {

constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 1;
// A capture whose sample count runs this far from the host clock has stalled
// or skipped; it is anchored afresh.
constexpr int64_t kReanchorNanoseconds = 200'000'000;

int interruptWhenStopping(void* stopping) { return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0; }

NSErrorRef problem(const std::string& text) { return NSError::make(SCRMediaErrorDomain, 0, text); }

std::string hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

// The PulseAudio source for `option` (app audio's or the microphone's), when
// the server does not have it: what is wrong and what to choose instead.
std::string unknownPulseSource(const std::string& name, const char* option, const std::vector<PulseSource>& sources) {
  std::string text = "There is no PulseAudio source '" + name + "' for " + option + ". The sources are:";
  for (const PulseSource& source : sources) {
    text += "\n  " + source.name + (source.monitor ? "  (what apps play on a sink)" : "") +
            (source.isDefault ? "  (the default)" : "");
  }
  if (sources.empty()) text += " none";
  return text + "\nChoose one with " + option + " pulse:NAME, or " + option + " none (scr-broadcast --list-sources lists them)";
}

}  // namespace

struct ScreenSource::Capture {
  InputContextPtr input;
  std::string what;  // for messages
};

std::unique_ptr<ScreenSource> ScreenSource::open(const Options& options, NSErrorRef& error) {
  if (!loadCaptureDevices(error)) return nullptr;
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
                            "No X11 display to capture: DISPLAY is not set. Give one with --display (for example "
                            "--display :0; scr-broadcast --list-sources lists them)");
      return nullptr;
    }
    display = fromEnvironment;
  }
  std::optional<uint32_t> window = options.window;
  if (options.pickWindow) {
    window = pickX11Window(display, options.cancelled ? options.cancelled : [] { return false; }, error);
    if (!window) return nullptr;
  }
  auto openVideo = [&](const std::optional<Region>& region) {
    AVDictionary* settings = nullptr;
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
    return openDevice("x11grab", display, settings, what);
  };
  auto video = openVideo(std::nullopt);
  if (!video) {
    error = window ? problem("There is no window " + hex(*window) + " on the X11 display '" + display +
                             "' (xwininfo -root -tree lists them; --window select lets you click one)")
                   : problem(error->localizedDescription() +
                             ". Is an X server running there? Choose it with --display DISPLAY (scr-broadcast "
                             "--list-sources lists them)");
    return nullptr;
  }
  AVCodecParameters* parameters = video->input->streams[0]->codecpar;
  if (const auto& region = options.region) {
    int width = parameters->width, height = parameters->height;
    if (region->width < 2 || region->height < 2 || region->x + region->width > width || region->y + region->height > height) {
      error = problem("--region " + std::to_string(region->width) + "x" + std::to_string(region->height) + "+" +
                      std::to_string(region->x) + "+" + std::to_string(region->y) + " does not fit the " +
                      std::to_string(width) + "x" + std::to_string(height) + " screen of '" + display +
                      "': it needs a size of at least 2x2, with width+X at most " + std::to_string(width) +
                      " and height+Y at most " + std::to_string(height));
      return nullptr;
    }
    video.reset();
    video = openVideo(region);
    if (!video) return nullptr;
    parameters = video->input->streams[0]->codecpar;
  }
  if (parameters->format != AV_PIX_FMT_BGR0 && parameters->format != AV_PIX_FMT_BGRA) {
    error = problem("The X11 display '" + display + "' is not 32 bits a pixel; only such displays can be captured");
    return nullptr;
  }
  source->_size = {static_cast<double>(parameters->width), static_cast<double>(parameters->height)};
  source->_video = std::move(video);

  // One answer for every sound device: is there a server, and has it the
  // sources asked for?
  if (options.appAudio || options.microphone) {
    auto sources = listPulseSources();
    if (!sources) {
      error = problem(
          "No sound server answered (PulseAudio, or PipeWire's pulse server). Start one, or record without "
          "sound: --app-audio none --mic none");
      return nullptr;
    }
    for (const auto* device : {&options.appAudio, &options.microphone}) {
      if (!*device || **device == "default" || **device == "@DEFAULT_MONITOR@") continue;
      bool known = false;
      for (const PulseSource& source : *sources) known = known || source.name == **device;
      if (!known) {
        error = problem(unknownPulseSource(**device, device == &options.appAudio ? "--app-audio" : "--mic", *sources));
        return nullptr;
      }
    }
  }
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
      error = problem(error->localizedDescription() + ". Record without it with " +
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
