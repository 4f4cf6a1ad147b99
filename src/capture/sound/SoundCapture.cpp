#include "capture/sound/SoundCapture.h"

#include <cstdlib>

#include "capture/SourceError.h"
#include "capture/HostClock.h"
#include "capture/sound/PulseSources.h"
#include "platform/foundation/StartThread.h"

namespace {

constexpr int kAudioRate = PulseRecording::kRate;
constexpr int kAudioChannels = PulseRecording::kChannels;
// A capture whose sample count runs this far from the host clock has stalled
// or skipped; it is anchored afresh.
constexpr int64_t kReanchorNanoseconds = 200'000'000;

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

std::unique_ptr<SoundCapture> SoundCapture::open(const Options& options, NSErrorRef& error) {
  std::unique_ptr<SoundCapture> sound(new SoundCapture());
  if (!options.appAudio && !options.microphone) return sound;
  // One answer for both devices: is there a server, and has it the sources
  // asked for?
  auto sources = listPulseSources();
  if (!sources) {
    error = sourceError(
        "No sound server answered (PulseAudio, or PipeWire's pulse server). Start one, or record without "
        "sound: --app-audio none --mic none");
    return nullptr;
  }
  for (const auto* device : {&options.appAudio, &options.microphone}) {
    if (!*device || **device == "default" || **device == "@DEFAULT_MONITOR@") continue;
    bool known = false;
    for (const PulseSource& source : *sources) known = known || source.name == **device;
    if (!known) {
      error = sourceError(unknownPulseSource(**device, device == &options.appAudio ? "--app-audio" : "--mic", *sources));
      return nullptr;
    }
  }
  for (const auto* device : {&options.appAudio, &options.microphone}) {
    if (!*device) continue;
    bool app = device == &options.appAudio;
    std::string what = std::string(app ? "app audio" : "the microphone") + " from PulseAudio source '" + **device + "'";
    auto audio = PulseRecording::open(**device, what, error);
    if (!audio) {
      error = sourceError(error->localizedDescription() + ". Record without it with " + (app ? "--app-audio none" : "--mic none"));
      return nullptr;
    }
    (app ? sound->_appAudio : sound->_microphone) = std::move(audio);
  }
  return sound;
}

SoundCapture::~SoundCapture() { stop(); }

void SoundCapture::start(SampleSource::Deliver deliver, std::function<void(NSErrorRef)> lose) {
  _deliver = std::move(deliver);
  _lose = std::move(lose);
  _stopping = false;
  NSErrorRef refused;
  if ((_appAudio && !startThread(_threads, "that records app audio",
                                 [this] { run(*_appAudio, RPSampleBufferTypeAudioApp); }, refused)) ||
      (_microphone && !startThread(_threads, "that records the microphone",
                                   [this] { run(*_microphone, RPSampleBufferTypeAudioMic); }, refused))) {
    _lose(std::move(refused));
  }
}

void SoundCapture::stop() {
  _stopping = true;
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void SoundCapture::run(PulseRecording& capture, RPSampleBufferType type) {
  int64_t anchor = 0, counted = 0;
  bool anchored = false;
  while (!_stopping) {
    AudioBlock block;
    NSErrorRef lost;
    if (!capture.read(block.data, _stopping, lost)) {
      if (lost && !_stopping) _lose(std::move(lost));
      break;
    }
    int frames = static_cast<int>(block.data.size() / (2 * kAudioChannels));
    block.data.resize(static_cast<size_t>(frames) * 2 * kAudioChannels);
    int64_t now = HostClock::nowNanoseconds();
    // The block's last sample arrived just now; its first is `frames` earlier.
    int64_t arrivedStart = now - static_cast<int64_t>(frames) * 1'000'000'000 / kAudioRate;
    int64_t counting = anchor + counted * 1'000'000'000 / kAudioRate;
    if (!anchored || std::llabs(arrivedStart - counting) > kReanchorNanoseconds) {
      anchor = arrivedStart;
      counted = 0;
      anchored = true;
      counting = anchor;
    }
    block.format = SampleFormat::S16;
    block.sampleRate = kAudioRate;
    block.channels = kAudioChannels;
    block.frames = frames;
    counted += frames;
    _deliver(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(counting), std::move(block)), type);
  }
}
