// What one screen frame costs on its way to the encoder at the default size:
// the colour pass over a 1170x2532 grab (the 2x2 mean, as before scaling,
// and the Lanczos filter, as at the video's own size), the scaling of its
// planes to 720x1556; then the whole path, in bands as the recorder does
// it, at the default screen and the other screens of the real job. The
// same grab every time: at 11.8 MB it is read from beyond the core's own
// caches, though not from memory, as a grab the display server has just
// written may be.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/media/picture/I420Conversion.h"
#include "platform/media/picture/PlaneScaler.h"
#include "platform/media/picture/ScaledConversion.h"

namespace {
constexpr int kWidth = 1170, kHeight = 2532, kVideoWidth = 720, kVideoHeight = 1556;

struct Planes {
  Planes(int width, int height)
      : width(width),
        chromaWidth((width + 1) / 2),
        y(size_t(width) * height),
        u(size_t(chromaWidth) * ((height + 1) / 2)),
        v(u.size()) {}
  I420Planes planes() { return {{y.data(), u.data(), v.data()}, {width, chromaWidth, chromaWidth}}; }
  int width, chromaWidth;
  std::vector<uint8_t> y, u, v;
};

CVPixelBuffer grab(int width = kWidth, int height = kHeight) {
  CVPixelBuffer rgb;
  rgb.width = width;
  rgb.height = height;
  rgb.strides[0] = 4 * width;
  rgb.storage.resize(size_t(rgb.strides[0]) * height);
  std::mt19937 random(1);
  for (auto& byte : rgb.storage) byte = random() % 4 ? 0xF0 : static_cast<uint8_t>(random());
  rgb.planes[0] = rgb.storage.data();
  return rgb;
}

void convert(benchmark::State& state, ChromaFilter filter, bool wide) {
  const CVPixelBuffer rgb = grab();
  Planes out(kWidth, kHeight);
  for (auto _ : state) {
    convertToI420(rgb, out.planes(), filter, wide);
    benchmark::ClobberMemory();
  }
}
void BM_ConvertMean(benchmark::State& state) { convert(state, ChromaFilter::Mean, state.range(0)); }
void BM_ConvertLanczos(benchmark::State& state) { convert(state, ChromaFilter::Lanczos, state.range(0)); }
BENCHMARK(BM_ConvertMean)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertLanczos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The three planes of a converted grab to the video's size, in AVX2 (0)
// and in the widest vectors the processor has (1).
void BM_ScalePlanes(benchmark::State& state) {
  Planes from(kWidth, kHeight), to(kVideoWidth, kVideoHeight);
  convertToI420(grab(), from.planes());
  const auto vectors = state.range(0) ? PlaneScaler::Vectors::Widest : PlaneScaler::Vectors::Avx2;
  auto luma = PlaneScaler::make(kWidth, kHeight, kVideoWidth, kVideoHeight, vectors);
  auto chroma = PlaneScaler::make(from.chromaWidth, (kHeight + 1) / 2, to.chromaWidth, kVideoHeight / 2, vectors);
  if (!luma || !chroma) return state.SkipWithError("this processor has no AVX2");
  state.SetLabel(luma->avx512() ? "AVX-512" : "AVX2");
  for (auto _ : state) {
    luma->scale(from.y.data(), from.width, to.y.data(), to.width);
    chroma->scale(from.u.data(), from.chromaWidth, to.u.data(), to.chromaWidth);
    chroma->scale(from.v.data(), from.chromaWidth, to.v.data(), to.chromaWidth);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScalePlanes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A grab of the screen's size to a picture of the video's, as the recorder
// does it: scaled in bands, or at the video's own size the Lanczos pass.
void BM_FramePath(benchmark::State& state) {
  const int width = state.range(0), height = state.range(1), videoWidth = state.range(2), videoHeight = state.range(3);
  const CVPixelBuffer rgb = grab(width, height);
  Planes to(videoWidth, videoHeight);
  std::unique_ptr<ScaledConversion> conversion;
  if (width != videoWidth || height != videoHeight) {
    conversion = ScaledConversion::make(width, height, videoWidth, videoHeight);
    if (!conversion) return state.SkipWithError("this processor has no AVX2");
  }
  for (auto _ : state) {
    if (conversion) {
      conversion->convert(rgb, to.planes());
    } else {
      convertToI420(rgb, to.planes(), ChromaFilter::Lanczos);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FramePath)
    ->ArgNames({"w", "h", "vw", "vh"})
    ->Args({1170, 2532, 720, 1556})
    ->Args({1280, 720, 1280, 720})
    ->Args({1920, 1080, 1280, 720})
    ->Args({2560, 1440, 1280, 720})
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
