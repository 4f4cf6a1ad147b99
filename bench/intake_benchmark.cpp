// The cost of one sample through the intake, with a writer whose inputs are
// always ready and whose append costs nothing.

#include <benchmark/benchmark.h>

#include "app_group/SCRAppGroupKeys.h"
#include "fakes/FakePlatform.h"
#include "recording/SampleHandler.h"

namespace {

// A sink that takes everything and keeps nothing.
class FreeSink : public AVAssetWriterInputSink {
 public:
  bool isReadyForMoreMediaData() override { return true; }
  bool appendSampleBuffer(const CMSampleBufferRef&) override { return true; }
  void markAsFinished() override {}
};

class FreeWriter : public FakeAssetWriter {
 public:
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override {
    input->attach(&_free);
    inputs.push_back(input);
  }

 private:
  FreeSink _free;
};

class FreeWriterFactory : public AVAssetWriterFactory {
 public:
  std::shared_ptr<FreeWriter> writer = std::make_shared<FreeWriter>();
  std::shared_ptr<AVAssetWriter> makeWriter(const std::string&, const std::string&, NSErrorRef&) override { return writer; }
};

// One started recording shared by the benchmark's threads.
struct Recording {
  FakeFileManager files;
  FakeUserDefaultsProvider stores;
  FreeWriterFactory writers;
  FakeDarwinCenter darwin;
  NSNotificationCenter notifications;
  platform::ScopedOverride<NSFileManager> a{files};
  platform::ScopedOverride<NSUserDefaultsProvider> b{stores};
  platform::ScopedOverride<AVAssetWriterFactory> c{writers};
  platform::ScopedOverride<DarwinNotifyCenter> d{darwin};
  platform::ScopedOverride<NSNotificationCenter> e{notifications};
  SampleHandler handler;

  explicit Recording(int64_t fps) {
    files.container = "/tmp/scr-intake-benchmark";
    SCRAppGroupManager::instance().resetForTesting();
    stores.store->setInteger(fps, kSCRRecordScreenFpsKey);
    handler.broadcastStartedWithSetupInfo({});
    handler.processSampleBuffer(make(0, true), RPSampleBufferTypeVideo);  // starts the writer
  }
  ~Recording() { SCRAppGroupManager::instance().resetForTesting(); }

  static CMSampleBufferRef make(int64_t nanoseconds, bool video) {
    static auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 2, 2);
    if (video) return std::make_shared<const CMSampleBuffer>(CMTimeMake(nanoseconds, 1'000'000'000), pixels);
    AudioBlock block;
    block.frames = 1;
    block.data.resize(2);
    return std::make_shared<const CMSampleBuffer>(CMTimeMake(nanoseconds, 1'000'000'000), block);
  }
};

Recording* gRecording = nullptr;

// Samples are made before timing; the loop measures processSampleBuffer alone.
void run(benchmark::State& state, int64_t fps, bool video, int64_t step, int64_t type) {
  if (state.thread_index() == 0) gRecording = new Recording(fps);
  std::vector<CMSampleBufferRef> samples;
  for (int64_t i = 1; i <= 4096; ++i) samples.push_back(Recording::make(i * step, video));
  size_t i = 0;
  for (auto _ : state) {
    gRecording->handler.processSampleBuffer(samples[i], type);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete gRecording;
    gRecording = nullptr;
  }
}

// At the largest fps every frame is kept; at fps 1 with frames 1 µs apart every one
// after the first is paced out.

void BM_KeptFrame(benchmark::State& state) { run(state, INT64_MAX, true, 1000, RPSampleBufferTypeVideo); }
void BM_PacedOutFrame(benchmark::State& state) { run(state, 1, true, 1000, RPSampleBufferTypeVideo); }
void BM_AudioSample(benchmark::State& state) { run(state, 30, false, 1000, RPSampleBufferTypeAudioMic); }

BENCHMARK(BM_KeptFrame)->Threads(1)->Threads(3)->UseRealTime();
BENCHMARK(BM_PacedOutFrame)->Threads(1)->Threads(3)->UseRealTime();
BENCHMARK(BM_AudioSample)->Threads(1)->Threads(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
