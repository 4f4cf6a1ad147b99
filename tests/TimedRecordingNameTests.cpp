// The window's names for recordings in the desktop's videos folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_apps/TimedRecordingName.h"

namespace fs = std::filesystem;

TEST(TimedRecordingNameTest, CarriesTheTimeOfDayAndStepsPastTakenNames) {
  const fs::path folder = fs::temp_directory_path() / ("scr-timed-names-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::tm at{};
  at.tm_year = 2027 - 1900;
  at.tm_mon = 0;
  at.tm_mday = 5;
  at.tm_hour = 14;
  at.tm_min = 3;
  at.tm_sec = 9;
  struct Case {
    const char* taken;  // made before the name is asked for; empty: none
    const char* expected;
  };
  const Case cases[] = {
      {"", "Screenrecord_2027-01-05_14-03-09.mp4"},
      {"Screenrecord_2027-01-05_14-03-09.mp4", "Screenrecord_2027-01-05_14-03-09_2.mp4"},
      {"Screenrecord_2027-01-05_14-03-09_2.mp4", "Screenrecord_2027-01-05_14-03-09_3.mp4"},
  };
  for (const Case& c : cases) {
    if (*c.taken) std::ofstream(folder / c.taken) << "taken";
    EXPECT_EQ(timedRecordingPath(folder.string(), at), (folder / c.expected).string()) << "taken: " << c.taken;
  }
  fs::remove_all(folder);
}
