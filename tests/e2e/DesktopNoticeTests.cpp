// The saved recording's notice with a real notification server, dunst, on
// its own X server: a server sends the user's choice only to whoever posted
// the notice, and the choice opens the recording; closing the notice leaves
// no helper behind.

#include <fstream>

#include "e2e/E2ETest.h"

namespace {

class DesktopNoticeTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"Xvfb", "dunst", "dunstctl", "xdotool"});
    SCR_REQUIRE(missing.empty(), missing);
    xserver = startXServer("-screen 0 640x480x24", display);
    ASSERT_TRUE(xserver);
    // Notices stay until the user acts on them.
    std::ofstream(home / "dunstrc") << "[global]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n";
    dunst = start("env DISPLAY=" + display + " dunst -config " + (home / "dunstrc").string(), "dunst");
    bool serving = false;
    for (int i = 0; i < 100 && !serving; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      serving = runToEnd("dunstctl count") == 0;
    }
    ASSERT_TRUE(serving) << dunst->err();
    // What the notice's actions run, in place of the desktop's opener.
    standInOpener(home / "bin", home / "opened");
  }
  void TearDown() override {
    dunst.reset();
    stopGently(xserver);
    E2ETest::TearDown();
  }
  int helpers() {
    std::string out;
    runToEnd("pgrep -c -f 'scr-notice-actions .*" + home.string() + "'", &out);
    return std::atoi(out.c_str());
  }
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      if (condition()) return true;
    }
    return condition();
  }
  std::string record() {
    std::string err;
    EXPECT_EQ(runToEnd("env PATH=" + (home / "bin").string() + ":$PATH " + kBin +
                           "/scr-broadcast --source test --duration 1 --quiet",
                       nullptr, &err),
              0)
        << err;
    auto saved = filesIn("record_screen");
    return saved.empty() ? std::string() : saved.back().string();
  }

  std::string display;
  std::unique_ptr<Process> xserver, dunst;
};

TEST_F(DesktopNoticeTest, TheChoiceReachesItsHelperAndNoHelperOutlivesItsNotice) {
  std::string first = record();
  ASSERT_FALSE(first.empty());
  auto displayed = [&] {
    std::string count;
    runToEnd("dunstctl count displayed", &count);
    return std::atoi(count.c_str());
  };
  // The notice comes a second after the save, from its helper.
  ASSERT_TRUE(eventually([&] { return displayed() == 1; })) << "the notice is shown";
  EXPECT_EQ(helpers(), 1) << "one helper for the one notice";
  // The user clicks the notice: the recording opens, and the helper ends.
  ASSERT_EQ(runToEnd("dunstctl action 0"), 0);
  EXPECT_EQ(openedPaths(home / "opened"), first + "\n");
  EXPECT_TRUE(eventually([&] { return helpers() == 0; }));

  // One helper per notice on the screen (dunst stacks notices alike into
  // one, closing the ones before), and closed without a choice, none.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(record().empty());
  EXPECT_TRUE(eventually([&] { return displayed() > 0 && helpers() == displayed(); }))
      << helpers() << " helpers, " << displayed() << " notices";
  ASSERT_EQ(runToEnd("dunstctl close-all"), 0);
  EXPECT_TRUE(eventually([&] { return helpers() == 0; })) << helpers();
}

}  // namespace
