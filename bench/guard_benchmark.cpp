// What the recording's guard costs a frame: the look of a 1920x1080 BGRA
// frame (taken on every frame until the picture has shown something and
// changed, so on a still screen for the whole recording), and the peak of a
// sound block. Run: build/bin/guard_benchmark

#include <benchmark/benchmark.h>

#include <cstring>

#include "host/SampleMeasures.h"

static void BM_LookOf1080pFrame(benchmark::State& state) {
  auto frame = CVPixelBuffer::make(PixelFormat::BGRA, 1920, 1080);
  for (size_t i = 0; i < frame->storage.size(); ++i) frame->storage[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(lookOf(*frame));
}
BENCHMARK(BM_LookOf1080pFrame);

static void BM_PeakOfSoundBlock(benchmark::State& state) {
  AudioBlock block{SampleFormat::S16, 44100, 2, 1024, std::vector<uint8_t>(1024 * 2 * 2)};
  for (size_t i = 0; i < block.data.size(); ++i) block.data[i] = static_cast<uint8_t>(i * 13);
  for (auto _ : state) benchmark::DoNotOptimize(peakOf(block));
}
BENCHMARK(BM_PeakOfSoundBlock);

BENCHMARK_MAIN();
