#pragma once
// What a recorded steady tone tells about the sound's continuity: where it
// was filled with zeros, and where samples were lost or repeated (the phase
// of the tone steps there). The tone is a sum of sines whose frequencies
// share no factor with the sample rate, so that a cut of any length up to a
// second steps the phase of at least one of them visibly.
//
// Used by the sound tests and by bench/tone_check.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

struct ToneStretch {
  double at = 0;      // seconds from the start of the PCM
  double length = 0;  // seconds
};

struct PhaseStep {
  double at = 0;                // seconds from the start of the PCM
  std::vector<double> degrees;  // the step of each tone, in (-180, 180]
};

struct ToneReport {
  double firstSound = -1;                  // seconds to the first sample that is not silence; -1: none
  double level = 0;                        // the first tone's usual amplitude, in full scales (0 when absent)
  std::vector<ToneStretch> zeroStretches;  // silence of at least 1 ms, after the first sound
  std::vector<PhaseStep> phaseSteps;       // lost or repeated samples, after the first sound

  // Zero-filled seconds between `from` and `until`.
  double zeroSecondsAfter(double from, double until = 1e9) const {
    double sum = 0;
    for (const ToneStretch& s : zeroStretches) sum += std::max(0.0, std::min(s.at + s.length, until) - std::max(s.at, from));
    return sum;
  }
  double longestZeroAfter(double from, double until = 1e9) const {
    double longest = 0;
    for (const ToneStretch& s : zeroStretches) {
      longest = std::max(longest, std::min(s.at + s.length, until) - std::max(s.at, from));
    }
    return longest;
  }
  size_t stepsAfter(double from, double until = 1e9) const {
    return static_cast<size_t>(std::count_if(phaseSteps.begin(), phaseSteps.end(),
                                             [from, until](const PhaseStep& s) { return s.at > from && s.at < until; }));
  }
  std::string describe(double from) const {
    std::string text = "first sound at " + std::to_string(firstSound) + " s;";
    for (const ToneStretch& s : zeroStretches) {
      if (s.at + s.length > from) text += " zeros at " + std::to_string(s.at) + " s for " + std::to_string(s.length * 1000) + " ms;";
    }
    for (const PhaseStep& s : phaseSteps) {
      if (s.at <= from) continue;
      text += " phase step at " + std::to_string(s.at) + " s (";
      for (double d : s.degrees) text += std::to_string(static_cast<int>(d)) + "°";
      text += ");";
    }
    return text;
  }
};

namespace tone_continuity {

inline double wrapped(double radians) {
  while (radians > M_PI) radians -= 2 * M_PI;
  while (radians <= -M_PI) radians += 2 * M_PI;
  return radians;
}

}  // namespace tone_continuity

// Looks at mono PCM of `rate` that should hold the sines of `frequencies`
// throughout (at a level well above `silence`). A phase step counts when one
// tone's phase moves more than `stepDegrees` off its trend within 20 ms.
inline ToneReport analyseTone(const std::vector<int16_t>& pcm, int rate, const std::vector<double>& frequencies,
                              int silence = 8, double stepDegrees = 12) {
  using tone_continuity::wrapped;
  ToneReport report;
  size_t first = 0;
  while (first < pcm.size() && std::abs(pcm[first]) <= silence) ++first;
  if (first == pcm.size()) return report;
  report.firstSound = static_cast<double>(first) / rate;

  const size_t shortest = static_cast<size_t>(rate / 1000);
  for (size_t i = first; i < pcm.size();) {
    if (std::abs(pcm[i]) > silence) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < pcm.size() && std::abs(pcm[end]) <= silence) ++end;
    if (end - i >= shortest) report.zeroStretches.push_back({double(i) / rate, double(end - i) / rate});
    i = end;
  }

  // The phase of each tone in 10 ms windows (Hann), against the sample's
  // absolute index, so that a continuous tone keeps its phase.
  const size_t window = static_cast<size_t>(rate / 100);
  std::vector<double> hann(window);
  for (size_t n = 0; n < window; ++n) hann[n] = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(window));
  const size_t windows = (pcm.size() - first) / window;
  if (windows < 4) return report;
  std::vector<std::vector<double>> phases(frequencies.size(), std::vector<double>(windows));
  std::vector<bool> loud(windows, true);
  for (size_t f = 0; f < frequencies.size(); ++f) {
    const double omega = 2 * M_PI * frequencies[f] / rate;
    std::vector<double> level(windows);
    for (size_t k = 0; k < windows; ++k) {
      std::complex<double> sum;
      const size_t start = first + k * window;
      for (size_t n = 0; n < window; ++n) {
        sum += pcm[start + n] * hann[n] * std::polar(1.0, -omega * double(start + n));
      }
      phases[f][k] = std::arg(sum);
      level[k] = std::abs(sum);
    }
    std::vector<double> sorted = level;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    if (f == 0) {
      double weights = 0;
      for (double w : hann) weights += w;
      report.level = 2 * median / weights / 32768;
    }
    for (size_t k = 0; k < windows; ++k) loud[k] = loud[k] && level[k] > median / 3;
  }
  // The step over two windows (a cut inside a window splits its step over
  // two), less the trend (a source whose clock runs off turns the phase
  // steadily); neighbouring flagged windows are one step.
  double lastFlagged = -1;
  for (size_t k = 0; k + 2 < windows; ++k) {
    if (!loud[k] || !loud[k + 1] || !loud[k + 2]) continue;
    PhaseStep step;
    bool flagged = false;
    for (size_t f = 0; f < frequencies.size(); ++f) {
      std::vector<double> around;
      for (size_t j = k > 25 ? k - 25 : 0; j + 1 < windows && j < k + 25; ++j) {
        if (loud[j] && loud[j + 1]) around.push_back(wrapped(phases[f][j + 1] - phases[f][j]));
      }
      std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
      const double trend = around.empty() ? 0 : around[around.size() / 2];
      const double off = wrapped(phases[f][k + 2] - phases[f][k] - 2 * trend) * 180 / M_PI;
      step.degrees.push_back(off);
      flagged = flagged || std::fabs(off) > stepDegrees;
    }
    if (!flagged) continue;
    step.at = double(first + (k + 1) * window) / rate;
    if (lastFlagged >= 0 && step.at - lastFlagged <= 0.025) {
      lastFlagged = step.at;
      continue;
    }
    lastFlagged = step.at;
    report.phaseSteps.push_back(step);
  }
  return report;
}
