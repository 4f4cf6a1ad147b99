// When the recorder was started, read from the kernel's record of it: a
// stop posted while it loaded is later than this.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/ProcessLaunch.h"

namespace {

// Field 22 of /proc/self/stat is the start, in clock ticks after the boot.
std::string statWith(const std::string& name, const std::string& start) {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 12345678 900 18446744073709551615";
}

TEST(ProcessLaunchTest, TheStartIsTheUptimeLessTheProcesssAge) {
  constexpr int64_t kNow = 1'767'600'000'000;
  struct Case {
    const char* what;
    std::string stat, uptime;
    std::optional<int64_t> launched;
  };
  const Case cases[] = {
      {"started 2.5 s ago", statWith("scr-broadcast", "10000"), "102.50 400.00", kNow - 2'500},
      {"a name with spaces and parentheses", statWith("a) b (c", "10000"), "100.01 1.00", kNow - 10},
      {"just started", statWith("scr-broadcast", "10000"), "100.00 1.00", kNow},
      {"an uptime behind the start (read first)", statWith("scr-broadcast", "10001"), "100.00 1.00", kNow},
      {"no closing parenthesis", "4242 (scr-broadcast S 1", "100.00 1.00", std::nullopt},
      {"too few fields", "4242 (scr-broadcast) S 1 2 3", "100.00 1.00", std::nullopt},
      {"no uptime", statWith("scr-broadcast", "10000"), "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchedAtMilliseconds(c.stat, c.uptime, kNow, 100), c.launched) << c.what;
  }
}

TEST(ProcessLaunchTest, ThisProcessStartedBeforeNow) {
  std::optional<int64_t> launched = launchedAtMilliseconds();
  ASSERT_TRUE(launched.has_value());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(*launched, now.count());
}

}  // namespace
