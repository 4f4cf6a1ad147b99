#pragma once
// The wall clock and the local calendar date, replaceable in tests.

#include <string>

class SystemClock {
 public:
  virtual ~SystemClock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC, with a fraction (NSDate date,
  // timeIntervalSince1970).
  virtual double timeIntervalSince1970();
  // The local date of `secondsSince1970` formatted "yyyyMMdd", in the
  // process's time zone.
  static std::string formatDateYYYYMMDD(double secondsSince1970);
  // Pauses the calling thread (NSThread sleepForTimeInterval:).
  static void sleepForTimeInterval(double seconds);
};
