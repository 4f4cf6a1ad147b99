// Our writer next to the ffmpeg command line, on the same frames and settings:
// 1170x2532 BGRA at 30 frames a second scaled to 720x1556 H.264 (superfast,
// no B-frames, a keyframe a second, 2097152 bit/s), two mono AAC tones.
// Each runs in a child process pinned to one core, fed as fast as it takes
// the frames. Prints encode speed, CPU seconds per recorded second, peak RSS
// and the ratios. ffmpeg gets its frames through a pipe, which costs it
// reading time our writer does not have: that cost is measured in the same
// run (ffmpeg reading the same frames into nothing) and taken out of its CPU.
//
//   writer_benchmark [SECONDS]    (default 20 s of media)

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/TestSource.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "media_feed.h"

namespace {

using bench::appendWaiting;
using bench::finishAndWait;
using bench::at;
using bench::tone;

constexpr int kFps = 30;
constexpr int kWidth = 1170, kHeight = 2532;

struct Figures {
  double wallSeconds = 0, cpuSeconds = 0, peakRssMiB = 0;
};

void pinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The child's work: our writer, frames from the test source's pool.
void recordWithOurWriter(int seconds, const std::string& path) {
  NSErrorRef error;
  auto writer = FFmpegAssetWriterFactory().makeWriter(path, AVFileTypeMPEG4, error);
  auto video = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, AVVideoOutputSettings{720, 1556, AVVideoCodecTypeH264, 2097152});
  auto app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
  auto mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
  for (auto& input : {video, app, mic}) writer->addInput(input);
  writer->startWriting();
  writer->startSessionAtSourceTime(at(0));
  TestSource source({390, 844}, 3);
  int64_t block = 0;
  for (int n = 0; n < seconds * kFps; ++n) {
    appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(static_cast<double>(n) / kFps), source.drawFrame(n, n * 1'000'000'000LL / kFps)));
    for (; block * 1024 < static_cast<int64_t>(n + 1) * 44100 / kFps; ++block) {
      appendWaiting(*app, tone(block, 440));
      appendWaiting(*mic, tone(block, 660));
    }
  }
  finishAndWait(*writer);
  if (writer->error()) std::fprintf(stderr, "our writer failed: %s\n", describe(writer->error()).c_str());
}

// The test source's frames, piped to an ffmpeg that reads them as raw video
// and then does what `rest` says.
void feedFfmpeg(int seconds, const std::string& rest) {
  std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" +
                        std::to_string(kHeight) + " -r 30 -i pipe:0 " + rest;
  FILE* pipe = popen(command.c_str(), "w");
  TestSource source({390, 844}, 3);
  for (int n = 0; n < seconds * kFps; ++n) {
    auto frame = source.drawFrame(n, n * 1'000'000'000LL / kFps);
    if (std::fwrite(frame->planes[0], 1, frame->storage.size(), pipe) != frame->storage.size()) break;
  }
  pclose(pipe);
}

// The child's work for the comparison: the same frames and settings.
void recordWithFfmpeg(int seconds, const std::string& path) {
  feedFfmpeg(seconds,
             "-f lavfi -i sine=f=440:r=44100 -f lavfi -i sine=f=660:r=44100 -map 0:v -map 1:a -map 2:a"
             " -vf scale=720:1556:flags=bicubic -pix_fmt yuv420p -c:v libx264 -preset superfast -bf 0 -g 30 -b:v 2097152"
             " -c:a aac -b:a 128k -ac 1 -t " + std::to_string(seconds) +
                 " -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -flush_packets 1 '" + path +
                 "'");
}

// What ffmpeg spends on reading the frames from the pipe alone: our writer
// takes them in memory, so this is taken out of ffmpeg's figure for a fair
// comparison.
void readPipeWithFfmpeg(int seconds, const std::string&) { feedFfmpeg(seconds, "-f null -"); }

// Frame drawing alone, to show what the source itself costs.
void drawOnly(int seconds, const std::string&) {
  TestSource source({390, 844}, 3);
  volatile uint8_t sink = 0;
  for (int n = 0; n < seconds * kFps; ++n) sink = sink + source.drawFrame(n, n * 1'000'000'000LL / kFps)->planes[0][0];
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Runs `work` in a child pinned to one core. The child reports its own CPU
// and peak RSS, or with `measureChildren` those of the processes it ran
// (ffmpeg), so the pipe feeding them is not counted.
Figures measure(void (*work)(int, const std::string&), int mediaSeconds, const std::string& path, bool measureChildren) {
  int report[2];
  if (pipe(report) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    pinToOneCore();
    work(mediaSeconds, path);
    rusage usage{};
    getrusage(measureChildren ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
    double figures[2] = {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0};
    if (write(report[1], figures, sizeof figures) != sizeof figures) std::_Exit(1);
    std::_Exit(0);
  }
  double figures[2] = {0, 0};
  if (read(report[0], figures, sizeof figures) != sizeof figures) std::fprintf(stderr, "no report from the child\n");
  waitpid(pid, nullptr, 0);
  close(report[0]);
  close(report[1]);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), figures[0], figures[1]};
}

}  // namespace

int main(int argc, char** argv) {
  int mediaSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string ours = "/tmp/scr-writer-benchmark-ours.mp4", theirs = "/tmp/scr-writer-benchmark-ffmpeg.mp4";
  Figures draw = measure(drawOnly, mediaSeconds, "", false);
  Figures ourFigures = measure(recordWithOurWriter, mediaSeconds, ours, false);
  Figures ffmpegFigures = measure(recordWithFfmpeg, mediaSeconds, theirs, true);
  Figures pipeFigures = measure(readPipeWithFfmpeg, mediaSeconds, "", true);
  Figures fairFfmpeg = ffmpegFigures;
  fairFfmpeg.cpuSeconds -= pipeFigures.cpuSeconds;
  int frames = mediaSeconds * kFps;
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%-22s %10.1f %16.3f %14.1f\n", name, frames / f.wallSeconds, f.cpuSeconds / mediaSeconds, f.peakRssMiB);
  };
  std::printf("%d s of 1170x2532 BGRA at 30 fps -> 720x1556 H.264 + 2 AAC, one core\n\n", mediaSeconds);
  std::printf("%-22s %10s %16s %14s\n", "", "frames/s", "CPU s/media s", "peak RSS MiB");
  row("our writer", ourFigures);
  row("ffmpeg command line", ffmpegFigures);
  row("(ffmpeg reading the pipe)", pipeFigures);
  row("(test source drawing)", draw);
  std::printf("\nffmpeg without reading the pipe: CPU %.3f s/media s\n", fairFfmpeg.cpuSeconds / mediaSeconds);
  std::printf("ratio ours/ffmpeg (the pipe taken out): CPU %.2fx, speed %.2fx, peak RSS %.2fx; real-time headroom at 30 fps: %.1fx\n",
              ourFigures.cpuSeconds / fairFfmpeg.cpuSeconds, ffmpegFigures.wallSeconds / ourFigures.wallSeconds,
              ourFigures.peakRssMiB / ffmpegFigures.peakRssMiB, frames / ourFigures.wallSeconds / kFps);
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  return 0;
}
