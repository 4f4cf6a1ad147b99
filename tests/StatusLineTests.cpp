// Where the broadcast host puts the program's log lines.

#include <gtest/gtest.h>

#include "host/RecordingStatistics.h"
#include "host/StatusLine.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSLog.h"

namespace {

// Sends the same three lines through a StatusLine, first not quiet and then quiet, and checks the
// captured stderr: the error must appear both times, the warning and the NSLog line only in the
// first.
TEST(StatusLineTest, TheLogShowsEverythingOrWhenQuietOnlyErrors) {
  RecordingStatistics statistics;
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    testing::internal::CaptureStderr();
    {
      // Destroyed before the captured text is read, so anything its destructor writes counts too.
      StatusLine status(quiet, statistics);
      logWarning("the desktop portal cannot leave the pointer out");
      logLine(LogLevel::Error, "scr-broadcast: the recording failed");
      NSLog("成功添加推送");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("scr-broadcast: the recording failed\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("warning: the desktop portal") != std::string::npos, !quiet) << err;
    EXPECT_EQ(err.find("成功添加推送") != std::string::npos, !quiet) << err;
  }
}

}  // namespace
