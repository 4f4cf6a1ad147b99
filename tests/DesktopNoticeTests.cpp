// Notices through a real notification server on the private session bus.

#include <gtest/gtest.h>

#include "support/Requirement.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_group/SCRNotificationHelper.h"
#include "fakes/NotificationServer.h"
#include "platform/foundation/MainQueue.h"
#include "platform/user_notifications/FreedesktopNotificationCenter.h"
#include "platform/foundation/Platform.h"
#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Puts the test's own notification center in place of the shared one, so that the helper's static
// calls and the test's waits reach the same object. The order of the members matters: the override
// refers to the center and is declared after it, so it is destroyed first.
class DesktopNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCR_REQUIRE_SESSION_BUS();
  }
  FreedesktopNotificationCenter center;
  platform::ScopedOverride<UNUserNotificationCenter> _center{center};
};

TEST_F(DesktopNoticeTest, ASendIsShownAboutOneSecondLaterWithItsContent) {
  NotificationServer server;
  ASSERT_TRUE(server.start());
  LogCapture captured;
  // Taken before the send, so the measured delay can only come out longer than the real one, never
  // shorter.
  auto sentAt = Clock::now();
  SCRNotificationHelper::sendScheduleNotificationWithInfo(
      {{"title", std::string("Recording completed！")},
       {"body", std::string("Click here to check your recording.")},
       {"userInfo", std::map<std::string, std::string>{{"video", "Screenrecord_20240115.mp4"}}}});
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("second")}});
  // Allows 2 s for notices due after one, so both are expected to have been shown when the server
  // is asked.
  center.waitForPendingNotificationRequests(2.0);
  std::string log = captured.at(LogLevel::Note);
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Recording completed！");
  EXPECT_EQ(shown[0].body, "Click here to check your recording.");
  EXPECT_EQ(shown[0].appName, "Screen Recorder");
  // The installed icon and desktop entry (data/), so the desktop shows them.
  EXPECT_EQ(shown[0].icon, "scr-recorder");
  EXPECT_EQ(shown[0].textHints["desktop-entry"], "scr-recorder");
  EXPECT_EQ(shown[0].textHints["sound-name"], "message-new-instant");
  EXPECT_EQ(shown[0].badge, 1);
  EXPECT_EQ(shown[0].userInfo, (std::map<std::string, std::string>{{"video", "Screenrecord_20240115.mp4"}}));
  EXPECT_EQ(shown[1].summary, "second");
  auto delay = std::chrono::duration<double>(shown[0].at - sentAt).count();
  // There is no upper bound, since a busy machine may show it late. The 0.05 s below the full
  // second allows for small timing differences.
  EXPECT_GE(delay, 0.95);  // not before its one-second trigger
  EXPECT_NE(log.find("成功添加推送"), std::string::npos);
}

TEST_F(DesktopNoticeTest, CancelAllWithinTheSecondPreventsTheNotice) {
  NotificationServer server;
  ASSERT_TRUE(server.start());
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("never shown")}});
  SCRNotificationHelper::unscheduleAllNotification();
  // Past the moment it would have shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(server.shown().empty());
}

// A notice with actions due in a second is its answerer's once the add is
// answered: the wait ends and the center stops before it shows, and it then
// shows, with its actions, which still run what they name.
UNNotificationRequest openable(const std::string& identifier, const fs::path& chosen) {
  // Builds a request due in one second whose default action runs touch on the given path. The
  // file's existence then proves that the action's program ran.
  UNMutableNotificationContent content;
  content.setTitle("Recording completed！");
  content.setUserInfo({{"video", "Screenrecord_20240115.mp4"}});
  content.actions = {{"default", "Open", "touch", chosen.string()}};
  return UNNotificationRequest::requestWithIdentifier(
      identifier, content, UNTimeIntervalNotificationTrigger::triggerWithTimeInterval(1.0, false));
}

TEST_F(DesktopNoticeTest, ANoticeWithActionsIsShownByItsAnswererAfterTheCenterHasStopped) {
  NotificationServer server;
  ASSERT_TRUE(server.start());
  // The process id keeps runs side by side from sharing the file. It is removed before the test
  // because one left over would satisfy the final check without any action having run.
  const fs::path chosen = fs::temp_directory_path() / ("scr-notice-chosen-" + std::to_string(::getpid()));
  fs::remove(chosen);
  // Tells a handler that was never called (empty) from one called without an error (holding null).
  std::optional<NSErrorRef> answer;
  const auto addedAt = Clock::now();
  center.addNotificationRequest(openable("openable", chosen), [&](NSErrorRef error) { answer = error; });
  center.waitForPendingNotificationRequests(2.0);
  center.shutdown();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, nullptr);
  // Must come straight after the shutdown: once the second has passed, the notice is rightly there
  // and this check would fail.
  EXPECT_TRUE(server.shown().empty()) << "the center waited for the notice's time";
  // The center is already shut down, so whatever appears from here on was shown without it.
  auto shown = server.shownOnce(1);
  ASSERT_EQ(shown.size(), 1u) << "its answerer showed it";
  EXPECT_EQ(shown[0].summary, "Recording completed！");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(shown[0].userInfo, (std::map<std::string, std::string>{{"video", "Screenrecord_20240115.mp4"}}));
  EXPECT_GE(std::chrono::duration<double>(shown[0].at - addedAt).count(), 0.95) << "not before its trigger";
  server.invoke(shown[0].id, "default");
  // The program runs on its own time, so its file is polled for, up to 200 times 25 ms, or 5 s,
  // ending as soon as it exists.
  for (int i = 0; i < 200 && !fs::exists(chosen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(chosen)) << "the choice runs the action's program";
  fs::remove(chosen);
}

// A removal within the second prevents a notice left to its answerer, made
// while the add is under way or once it was answered.
TEST_F(DesktopNoticeTest, RemovalWithinTheSecondPreventsANoticeLeftToItsAnswerer) {
  // One server serves all the cases and its list is not cleared between them, so a notice that
  // slips through in one case also fails those after it.
  NotificationServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* name;
    bool answeredFirst;
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"its identifier, once answered", true, [] { SCRNotificationHelper::unscheduleNotificationWithScheduleIdentifier("a"); }},
      {"all, once answered", true, [] { SCRNotificationHelper::unscheduleAllNotification(); }},
      {"its identifier, at once", false, [] { SCRNotificationHelper::unscheduleNotificationWithScheduleIdentifier("a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center.addNotificationRequest(openable("a", "/nonexistent"), nullptr);
    // With this wait the add has been answered and the notice is left to its answerer when the
    // removal comes. Without it, the removal can meet the add still under way.
    if (c.answeredFirst) center.waitForPendingNotificationRequests(2.0);
    c.remove();
    // Gives an add still under way time to be answered, so that the sleep below covers a notice
    // handed over late.
    center.waitForPendingNotificationRequests(2.0);
    // Past the moment it would have shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(server.shown().empty());
  }
}

TEST_F(DesktopNoticeTest, WithoutAServerNothingIsLoggedAndPermissionIsRefused) {
  LogCapture captured;
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("nobody sees this")}});
  // No server has been started in this test, so the wait is kept to half a second.
  center.waitForPendingNotificationRequests(0.5);
  EXPECT_EQ(captured.text().find("成功添加推送"), std::string::npos);

  std::optional<bool> granted;
  SCRNotificationHelper::registerNotificationWithCompleteHandler([&](bool g) { granted = g; });
  // Runs the main queue until the handler has set the result, which makes reading the optional
  // below valid.
  MainQueue::main().runUntil([&] { return granted.has_value(); });
  EXPECT_FALSE(*granted);

  // The same center is asked again once a server runs, so the earlier refusal must not be
  // remembered.
  NotificationServer server;
  ASSERT_TRUE(server.start());
  // Without the reset the old refusal would still count as a value, and the loop below would end
  // before the new answer arrived.
  granted.reset();
  SCRNotificationHelper::registerNotificationWithCompleteHandler([&](bool g) { granted = g; });
  MainQueue::main().runUntil([&] { return granted.has_value(); });
  EXPECT_TRUE(*granted);
}

}  // namespace
