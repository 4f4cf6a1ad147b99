/*
 * Reads the system clock as fractional seconds and turns such seconds into local dates, keeping no
 * state between calls.
 */
#include "platform/foundation/SystemClock.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

double SystemClock::timeIntervalSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string SystemClock::formatDateYYYYMMDD(double secondsSince1970) {
  // Floor keeps times before 1970 on the right day: -0.5 becomes -1, where a bare cast gives 0.
  time_t seconds = static_cast<time_t>(std::floor(secondsSince1970));
  tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

void SystemClock::sleepForTimeInterval(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
