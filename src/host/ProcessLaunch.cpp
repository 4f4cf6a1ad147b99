/*
 * Works out the start as an age: the uptime less the start's ticks in seconds, taken off the wall
 * clock's `now`. The overload without arguments gathers the kernel's texts, the clock and the tick
 * rate; the other only calculates from what it is given.
 */
#include "host/ProcessLaunch.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

std::string contents(const char* path) {
  // A file that cannot be read gives an empty text, which the parser answers with an absent
  // result.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<int64_t> launchedAtMilliseconds(const std::string& stat, const std::string& uptime, int64_t now,
                                              long ticksPerSecond) {
  // The command's name, in parentheses, may hold spaces and parentheses:
  // the fields are counted from the last ')'. The start is field 22.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || ticksPerSecond <= 0) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  // Skips fields 3 to 21, so that the next read gives field 22.
  for (int number = 3; number < 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long startTicks = 0;
  double sinceBoot = 0;
  if (!(fields >> startTicks) || !(std::istringstream(uptime) >> sinceBoot)) return std::nullopt;
  // With 100 ticks a second, a start at 5000 ticks and an uptime of 80.5 s give an age of 30.5 s:
  // `now` less 30500.
  const double ageSeconds = sinceBoot - static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
  // A start that comes out after the uptime must not put the launch in the future.
  if (ageSeconds < 0) return now;
  return now - static_cast<int64_t>(ageSeconds * 1000);
}

std::optional<int64_t> launchedAtMilliseconds() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return launchedAtMilliseconds(contents("/proc/self/stat"), contents("/proc/uptime"), now.count(),
                                ::sysconf(_SC_CLK_TCK));
}
