// The sync of a recording of scr_sync_stimulus: reads its video frames'
// brightness (ffprobe) and a sound track (ffmpeg), pairs each flash with its
// beep and prints the median offset of the sound against the picture, the
// spread, the drift per minute and the beeps lost (positive: sound late).
//
//   sync_offsets FILE [TRACK] [--list]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/FlashAndBeep.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sync_offsets FILE [TRACK] [--list]\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::string track = argc > 2 && argv[2][0] != '-' ? argv[2] : "1";
  const bool list = argc > 2 && std::strcmp(argv[argc - 1], "--list") == 0;
  std::vector<std::pair<double, double>> frames;
  std::string probe = "ffprobe -v error -f lavfi -i \"movie='" + file +
                      "',scale=64:36,signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0";
  if (FILE* in = popen(probe.c_str(), "r")) {
    double time, brightness;
    while (std::fscanf(in, "%lf,%lf", &time, &brightness) == 2) frames.emplace_back(time, brightness);
    pclose(in);
  }
  std::vector<int16_t> pcm;
  std::string decode = "ffmpeg -v error -i '" + file + "' -map 0:" + track + " -f s16le -ac 1 -ar 44100 -";
  if (FILE* in = popen(decode.c_str(), "r")) {
    int16_t buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, sizeof(int16_t), 4096, in)) > 0) pcm.insert(pcm.end(), buffer, buffer + got);
    pclose(in);
  }
  SyncReport report = measureSync(frames, pcm, 44100);
  std::printf("flashes %zu  beeps lost %d  median offset %+.1f ms  spread %.1f ms  drift %+.1f ms per minute\n",
              report.flashes.size(), report.lost, report.median * 1000, report.spread * 1000,
              report.driftPerMinute * 1000);
  if (list) std::printf("%s\n", report.describe().c_str());
  return 0;
}
