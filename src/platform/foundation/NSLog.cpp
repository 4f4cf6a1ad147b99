/*
 * Puts the local time, program name and process id before the text and hands the line to logLine
 * at Note level.
 */
#include "platform/foundation/NSLog.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/foundation/Log.h"

void NSLog(const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[96];
  // Microseconds are cut to milliseconds: a tv_usec of 45678 prints as .045.
  std::snprintf(prefix, sizeof prefix, "%s.%03ld %s[%d] ", stamp, static_cast<long>(now.tv_usec / 1000),
                program_invocation_short_name, static_cast<int>(getpid()));
  logLine(LogLevel::Note, prefix + text);
}
