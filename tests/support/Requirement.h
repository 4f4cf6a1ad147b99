#pragma once
// For tests that need something of the machine (a session bus, Xvfb). Run by
// hand without it, such a test is skipped and says why; under the test
// command, which provides everything (SCR_TESTS_REQUIRE_ALL=1), a missing
// requirement fails, so CI can never pass by skipping.

#include <gtest/gtest.h>

#include <cstdlib>

#define SCR_REQUIRE(condition, reason)                                       \
  do {                                                                       \
    if (!(condition)) {                                                      \
      if (std::getenv("SCR_TESTS_REQUIRE_ALL")) FAIL() << (reason);          \
      GTEST_SKIP() << (reason);                                              \
    }                                                                        \
  } while (0)

#define SCR_REQUIRE_SESSION_BUS() \
  SCR_REQUIRE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session bus; run the tests through scripts/test.sh")
