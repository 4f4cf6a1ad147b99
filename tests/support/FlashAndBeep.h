#pragma once
// The picture-and-sound sync of a recording of scr_sync_stimulus: each
// flash (the picture turning white) paired with its beep (the sound rising
// out of silence), and the offsets of the sound against the picture.
//
// Used by the sound tests and by bench/sync_offsets.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SyncReport {
  std::vector<double> flashes;                     // seconds from the file's start
  std::vector<double> beeps;                       // seconds from the file's start
  std::vector<std::pair<double, double>> offsets;  // at a flash: the beep's time less the flash's, in s
  int lost = 0;                                    // flashes with no beep near them
  double median = 0, spread = 0;                   // seconds: the middle offset, the largest less the least
  double driftPerMinute = 0;                       // seconds: how the offset moves in a minute (least squares)

  std::string describe() const {
    std::string text = std::to_string(flashes.size()) + " flashes, " + std::to_string(beeps.size()) + " beeps, " +
                       std::to_string(lost) + " lost; median " + std::to_string(median * 1000) + " ms, spread " +
                       std::to_string(spread * 1000) + " ms, drift " + std::to_string(driftPerMinute * 1000) +
                       " ms per minute; offsets:";
    for (const auto& [at, offset] : offsets) text += " " + std::to_string(at).substr(0, 6) + ":" + std::to_string(int(offset * 1000));
    return text;
  }
};

// `frames` are the video frames' times and mean brightness (0 to 255);
// `pcm` the sound from the file's start, mono at `rate`.
inline SyncReport measureSync(const std::vector<std::pair<double, double>>& frames, const std::vector<int16_t>& pcm,
                              int rate) {
  SyncReport report;
  bool dark = false;
  for (const auto& [time, brightness] : frames) {
    if (brightness > 128 && dark) report.flashes.push_back(time);
    dark = brightness < 64;
  }
  // A beep starts where the sound rises out of 100 ms of quiet and goes on
  // to a fifth of full scale within 5 ms.
  const size_t quietNeeded = static_cast<size_t>(rate / 10), rise = static_cast<size_t>(rate / 200);
  size_t quiet = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const bool loud = std::abs(static_cast<int>(pcm[i])) >= 983;
    if (loud && quiet >= quietNeeded) {
      for (size_t j = i; j < pcm.size() && j < i + rise; ++j) {
        if (std::abs(static_cast<int>(pcm[j])) > 6554) {
          report.beeps.push_back(static_cast<double>(i) / rate);
          break;
        }
      }
    }
    quiet = loud ? 0 : quiet + 1;
  }
  const double end = std::min(frames.empty() ? 0 : frames.back().first, static_cast<double>(pcm.size()) / rate);
  for (double flash : report.flashes) {
    auto nearest = std::min_element(report.beeps.begin(), report.beeps.end(),
                                    [flash](double a, double b) { return std::fabs(a - flash) < std::fabs(b - flash); });
    if (nearest != report.beeps.end() && std::fabs(*nearest - flash) < 0.3) {
      report.offsets.emplace_back(flash, *nearest - flash);
    } else if (flash > 0.3 && flash < end - 0.3) {
      ++report.lost;
    }
  }
  if (report.offsets.empty()) return report;
  std::vector<double> sorted;
  for (const auto& pair : report.offsets) sorted.push_back(pair.second);
  std::sort(sorted.begin(), sorted.end());
  report.median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  report.spread = sorted.back() - sorted.front();
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : report.offsets) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  if (n > 2 && denominator > 0) report.driftPerMinute = 60 * (n * sxy - sx * sy) / denominator;
  return report;
}
