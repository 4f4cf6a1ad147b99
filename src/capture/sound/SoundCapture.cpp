/*
 * Reads each chosen source on its own thread and passes the blocks to one delivery function. run()
 * holds a stream's blocks while _handOnFrom is absent; once handOnFrom() sets it, run() releases
 * the held blocks that reach past that time and then delivers directly. The time comes from the
 * first picture if pictureFirst() was used, otherwise from start(). _mutex guards this switch, but
 * delivery happens outside it. A failed stream reports through lost(), which keeps the reason for
 * start() if no handler is set yet.
 */
#include "capture/sound/SoundCapture.h"

#include "capture/HostClock.h"
#include "capture/sound/PulseSources.h"
#include "capture/SourceError.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StartThread.h"

namespace {

constexpr int kAudioRate = PulseRecording::kRate;
constexpr int kAudioChannels = PulseRecording::kChannels;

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

// The time at which the block's last frame ends: 1024 frames at 44100 Hz add about 23.2 ms.
// Multiplying in 64 bits before dividing keeps the fraction of a second.
int64_t endOf(const CMSampleBufferRef& sample) {
  const AudioBlock& block = *sample->audioBlock();
  return sample->presentationTimeStamp().value + static_cast<int64_t>(block.frames) * HostClock::kTimeScale / block.sampleRate;
}

}  // namespace

std::unique_ptr<SoundCapture> SoundCapture::open(const Options& options, NSErrorRef& error) {
  std::unique_ptr<SoundCapture> sound(new SoundCapture());
  // With no sound wanted the server is never asked, so this succeeds on a machine without one.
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
    // These two names are resolved by PulseRecording::open() and need not appear in the list.
    if (!*device || **device == "default" || **device == PulseRecording::kDefaultMonitor) continue;
    bool known = false;
    for (const PulseSource& source : *sources) known = known || source.name == **device;
    if (!known) {
      error = sourceError(unknownPulseSource(**device, device == &options.appAudio ? "--app-audio" : "--mic", *sources));
      return nullptr;
    }
  }
  // Starts only after both names have been checked. If a later step fails, destroying `sound`
  // stops and joins a thread already started.
  for (const auto* device : {&options.appAudio, &options.microphone}) {
    if (!*device) continue;
    bool app = device == &options.appAudio;
    std::string what = std::string(app ? "app audio" : "the microphone") + " from PulseAudio source '" + **device + "'";
    auto audio = PulseRecording::open(**device, what, error);
    if (!audio) {
      error = sourceError(error->localizedDescription() + ". Record without it with " + (app ? "--app-audio none" : "--mic none"));
      return nullptr;
    }
    auto stream = std::make_unique<Stream>();
    stream->recording = std::move(audio);
    stream->type = app ? RPSampleBufferTypeAudioApp : RPSampleBufferTypeAudioMic;
    stream->what = what;
    // The thread keeps this pointer. It stays valid when _streams grows, because the vector moves
    // only the unique_ptr and not the Stream.
    Stream* reading = stream.get();
    sound->_streams.push_back(std::move(stream));
    // Read from the moment it is connected, so that the server never holds
    // a backlog of it.
    if (!startThread(sound->_threads, app ? "that records app audio" : "that records the microphone",
                     [raw = sound.get(), reading] { raw->run(*reading); }, error)) {
      return nullptr;
    }
  }
  return sound;
}

SoundCapture::~SoundCapture() { stop(); }

// The returned delivery captures `this`, so it must not be called after the capture is destroyed.
SampleSource::Deliver SoundCapture::pictureFirst(SampleSource::Deliver deliver) {
  _gated = true;
  return [this, deliver = std::move(deliver)](const CMSampleBufferRef& sample, RPSampleBufferType type) {
    // The exchange lets just one video frame take the waiting path; later frames and samples of
    // other types pass straight through.
    if (type != RPSampleBufferTypeVideo || _pictureBegan.exchange(true)) {
      deliver(sample, type);
      return;
    }
    awaitFirstSound(kFirstSoundWait, [this] { return _stopping.load(); });
    // The writer starts at this frame; sound before it would be dropped.
    deliver(sample, type);
    handOnFrom(sample->presentationTimeStamp().value);
  };
}

void SoundCapture::awaitFirstSound(std::chrono::milliseconds limit, const std::function<bool()>& stopping) {
  // A second caller returns at once even while the first is still waiting.
  if (_awaited.exchange(true)) return;
  auto allHeard = [this] {
    for (const auto& stream : _streams) {
      if (!stream->recording->heard()) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With no streams allHeard() is true immediately, so a silent capture does not delay the
  // picture.
  while (!allHeard() && !stopping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stopping()) return;
  for (const auto& stream : _streams) {
    if (stream->recording->heard()) continue;
    logNote("the sound of " + stream->what + " is late: nothing came within " +
            std::to_string(limit.count()) + " ms, so the recording begins without it until it comes");
  }
}

void SoundCapture::start(SampleSource::Deliver deliver, std::function<void(NSErrorRef)> lose) {
  NSErrorRef lostAlready;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _deliver = std::move(deliver);
    _lose = std::move(lose);
    lostAlready = std::move(_lostBeforeStart);
  }
  // A device lost between open() and start() is reported here, on the caller's thread and outside
  // the lock.
  if (lostAlready) _lose(std::move(lostAlready));
  // Every block ends after INT64_MIN, so all that is held gets handed on.
  if (!_gated) handOnFrom(INT64_MIN);
}

void SoundCapture::handOnFrom(int64_t nanoseconds) {
  std::lock_guard<std::mutex> guard(_mutex);
  // The first time set wins; later calls change nothing.
  if (!_handOnFrom) _handOnFrom = nanoseconds;
}

void SoundCapture::stop() {
  // Must precede the joins, since the threads leave their loops on this flag. Clearing the list
  // afterwards makes a second call harmless, as when the destructor follows an explicit stop().
  _stopping = true;
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void SoundCapture::lost(NSErrorRef reason) {
  std::function<void(NSErrorRef)> lose;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_lose) {
      _lostBeforeStart = std::move(reason);
      return;
    }
    lose = _lose;
  }
  // Runs on the capture thread, so the handler must not call stop() directly: that would join the
  // thread it runs on. The copy lets it run without holding _mutex.
  lose(std::move(reason));
}

void SoundCapture::run(Stream& stream) {
  std::vector<CMSampleBufferRef> handOn;
  while (!_stopping) {
    PulseRecording::Block read;
    NSErrorRef lostReason;
    if (!stream.recording->read(read, _stopping, lostReason)) {
      // No reason means that read() ended because of the stop; a failure during a stop is not
      // reported either.
      if (lostReason && !_stopping) lost(std::move(lostReason));
      break;
    }
    AudioBlock block;
    block.format = SampleFormat::S16;
    block.sampleRate = kAudioRate;
    block.channels = kAudioChannels;
    block.frames = read.frames;
    block.data = std::move(read.data);
    auto sample = std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(read.takenNanoseconds),
                                                         std::move(block));
    const SampleSource::Deliver* deliver = nullptr;  // set once, before the sound is handed on
    {
      std::lock_guard<std::mutex> guard(_mutex);
      if (!_handOnFrom) {
        // The trim below cannot empty the queue, since the newest block compared with itself gives
        // zero. With full blocks it keeps 44: the ends of the first and last are then 43 blocks
        // apart, about 998 ms, and one more would exceed the second.
        stream.held.push_back(sample);
        while (endOf(stream.held.back()) - endOf(stream.held.front()) > kHeldNanoseconds) stream.held.pop_front();
        continue;
      }
      for (auto& held : stream.held) {
        // Compares the end, so a block that spans the picture's time is kept whole. With a picture
        // at 100 ms, a block from 90 to 113 ms goes out, and one ending at exactly 100 ms is
        // dropped.
        if (endOf(held) > *_handOnFrom) handOn.push_back(std::move(held));
      }
      stream.held.clear();
      deliver = &_deliver;
    }
    // Goes after the held blocks, so the stream is delivered in the order it was read.
    handOn.push_back(std::move(sample));
    // Done without _mutex, so a slow delivery does not block the other stream's thread or
    // handOnFrom().
    for (const auto& ready : handOn) (*deliver)(ready, stream.type);
    handOn.clear();
  }
}
