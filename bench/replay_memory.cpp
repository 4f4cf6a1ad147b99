// What a replay broadcast's buffer holds in memory, by how long it keeps
// (--replay SECONDS) and how long the broadcast ran: the test source's
// picture at the default size (1170x2532 scaled to 720x1556 H.264, 2097152
// bit/s, a key frame a second) and two mono AAC tones, fed to the replay
// writers as fast as they take them. `noise` adds a 256x256 corner of fresh
// noise to every frame, so that the encoder spends its whole bit rate.
// Prints, per run, the ring's packet bytes and seconds, and the process's
// resident memory (VmRSS) and its peak (VmHWM).
//
//   replay_memory KEEP_SECONDS MEDIA_SECONDS [noise]

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "capture/TestSource.h"
#include "platform/media/ReplayBuffer.h"
#include "media_feed.h"

namespace {

using bench::appendWaiting;
using bench::finishAndWait;
using bench::at;
using bench::tone;

constexpr int kFps = 30;

double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return -1;
}

// A copy of the source's frame with a corner of noise drawn from `n`.
std::shared_ptr<CVPixelBuffer> withNoise(const std::shared_ptr<CVPixelBuffer>& frame, int64_t n) {
  auto copy = CVPixelBuffer::make(PixelFormat::BGRA, frame->width, frame->height);
  copy->storage = frame->storage;
  uint32_t noise = 2654435761u * static_cast<uint32_t>(n + 1);
  for (int y = 0; y < 256; ++y) {
    uint8_t* row = copy->planes[0] + static_cast<size_t>(y) * copy->strides[0];
    for (int x = 0; x < 256 * 4; ++x) row[x] = static_cast<uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
  }
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: replay_memory KEEP_SECONDS MEDIA_SECONDS [noise]\n");
    return 2;
  }
  const double keep = std::atof(argv[1]);
  const int media = std::atoi(argv[2]);
  const bool noise = argc > 3 && std::string(argv[3]) == "noise";
  auto buffer = ReplayBuffer::make({keep, false, false});
  const std::string path = "/tmp/replay-memory-" + std::to_string(::getpid()) + ".mp4";
  NSErrorRef error;
  auto writer = buffer->writers().makeWriter(path, AVFileTypeMPEG4, error);
  auto video = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, AVVideoOutputSettings{720, 1556, AVVideoCodecTypeH264, 2097152});
  auto app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
  auto mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
  for (auto& input : {video, app, mic}) writer->addInput(input);
  if (!writer->startWriting()) return 1;
  writer->startSessionAtSourceTime(at(0));
  TestSource source({390, 844}, 3);
  int64_t block = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int n = 0; n < media * kFps; ++n) {
    auto frame = source.drawFrame(n, n * 1'000'000'000LL / kFps);
    if (noise) frame = withNoise(frame, n);
    appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(static_cast<double>(n) / kFps), frame));
    for (; block * 1024 < static_cast<int64_t>(n + 1) * 44100 / kFps; ++block) {
      appendWaiting(*app, tone(block, 440));
      appendWaiting(*mic, tone(block, 660));
    }
    if ((n + 1) % (60 * kFps) == 0 || n + 1 == media * kFps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the encoders catch up
      std::printf("keep %g s  content %s  after %4d s of media: ring %.1f s, %.2f MiB of packets (%.0f kbit/s); "
                  "VmRSS %.1f MiB, VmHWM %.1f MiB\n",
                  keep, noise ? "test+noise" : "test", (n + 1) / kFps, buffer->secondsHeld(),
                  buffer->bytesHeld() / 1048576.0, buffer->bytesHeld() * 8 / 1000.0 / std::max(buffer->secondsHeld(), 1e-9),
                  statusMiB("VmRSS:"), statusMiB("VmHWM:"));
      std::fflush(stdout);
    }
  }
  for (auto& input : {video, app, mic}) input->markAsFinished();
  finishAndWait(*writer);
  std::printf("keep %g s: %d s of media in %.0f s\n", keep, media,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return 0;
}
