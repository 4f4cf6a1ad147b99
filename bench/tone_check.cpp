// Reads a steady tone as mono 16-bit PCM at 44100 Hz on stdin (ffmpeg
// decodes a track into it) and prints what its continuity shows: when the
// sound began, the first tone's level (full scale 1), the zero-filled
// seconds per minute after the first 200 ms (up to the last 100 ms),
// the longest such stretch, and the phase steps (samples lost or repeated).
//
//   ffmpeg -v error -i FILE -map 0:1 -f s16le -ac 1 -ar 44100 - | tone_check 997 1499 [--list]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/ToneContinuity.h"

int main(int argc, char** argv) {
  std::vector<double> frequencies;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) list = true;
    else frequencies.push_back(std::atof(argv[i]));
  }
  if (frequencies.empty()) {
    std::fprintf(stderr, "usage: tone_check FREQUENCY... [--list] < pcm\n");
    return 2;
  }
  std::vector<int16_t> pcm;
  int16_t buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, sizeof(int16_t), 4096, stdin)) > 0) pcm.insert(pcm.end(), buffer, buffer + got);
  const int rate = 44100;
  ToneReport report = analyseTone(pcm, rate, frequencies);
  const double seconds = double(pcm.size()) / rate;
  // From 200 ms after the sound began to 100 ms before the end (which the
  // stop cuts at a block).
  const double from = report.firstSound + 0.2, until = seconds - 0.1;
  const double minutes = std::max(until - from, 1e-9) / 60;
  std::printf("level %.2f  length %.2f s  first sound %.3f s  zero-filled %.3f s per minute  longest %.1f ms  phase steps %zu (%.1f per minute)\n",
              report.level, seconds, report.firstSound, report.zeroSecondsAfter(from, until) / minutes,
              report.longestZeroAfter(from, until) * 1000, report.stepsAfter(from, until),
              report.stepsAfter(from, until) / minutes);
  if (list) std::printf("%s\n", report.describe(0).c_str());
  return 0;
}
