// The recorder's icon in a real panel's tray: waybar, which is both the
// desktop's status notifier watcher and a host, on the Wayland desktop of
// SwayDesktop.h. A person clicks the icon (with a virtual pointer: the
// headless compositor has no mouse) and chooses from the menu the panel
// builds out of ours, found through the accessibility tree as in the
// window's tests; the real scr-broadcast records the test picture.

#include <signal.h>

#include <fstream>

#include "e2e/SwayDesktop.h"

namespace {

class TrayIconTest : public SwayDesktop {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"waybar", "gdbus"});
    SCR_REQUIRE(missing.empty(), missing);
    SCR_REQUIRE(accessibilityMissing().empty(), accessibilityMissing());
    // The panel along the top, 30 pixels high, with the tray alone in its
    // middle: our icon, the only item, is at the output's centre.
    fs::create_directories(home / "config/waybar");
    std::ofstream(home / "config/waybar/config")
        << R"({"layer": "top", "position": "top", "height": 30, "modules-left": [], "modules-center": ["tray"],)"
        << R"( "modules-right": [], "tray": {"icon-size": 20}})";
    startDesktop("", {"scr-recorder", "scr-broadcast", "scr-host", "scr_test_pointer", driver()});
    if (IsSkipped() || HasFatalFailure()) return;
    // The toolkits find the accessibility bus through the session bus.
    accessibility = start(asUser("/usr/libexec/at-spi-bus-launcher --launch-immediately"), "a11y");
    ASSERT_TRUE(waitFor([&] { return ask("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress").find("unix:") != std::string::npos; }));
    panel = start(asUser("waybar"), "waybar");
    window = start(asUser("env SCR_RECORDER_BROADCAST_OPTIONS='--source test' " + (home / "bin/scr-recorder").string()),
                   "window");
    drive("scr-recorder", "wait-text State 'Ready to record' 20");
  }
  void TearDown() override {
    pointer.reset();
    window.reset();
    panel.reset();
    // The launcher takes its bus with it when asked to go.
    stopGently(accessibility);
    SwayDesktop::TearDown();
  }

  static std::string driver() { return (fs::path(SCR_TEST_BUS_CONFIG).parent_path() / "drive_window.py").string(); }
  // Calls `method` on the desktop's bus; what it answered.
  std::string ask(const std::string& destination, const std::string& path, const std::string& method,
                  const std::string& arguments = "") {
    std::string out;
    runToEnd(asUser("gdbus call --session --dest " + destination + " --object-path " + path + " --method " + method +
                    " " + arguments),
             &out);
    return out;
  }
  std::string registeredItems() {
    return ask("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
               "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
  }
  // Runs the window driver on `app` as the desktop's user; its output.
  std::string drive(const std::string& app, const std::string& command) {
    std::string out, err;
    int status = runToEnd(asUser("/usr/bin/python3 " + (home / "bin/drive_window.py").string() + " " + app + " " + command),
                          &out, &err);
    EXPECT_EQ(status, 0) << app << " " << command << ": " << err << "\nthe window said: " << window->err()
                         << "\nthe panel said: " << panel->err();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Clicks the tray's icon with `button` (left or right). The pointer stays
  // until the next click: the menu a click opens would close with it.
  void clickIcon(const std::string& button) {
    pointer.reset();
    pointer = start(asUser((home / "bin/scr_test_pointer").string() + " " + kOutput + " 320 15 " + button), "pointer");
    ASSERT_TRUE(waitFor([&] { return pointer->out().find("clicked") != std::string::npos; })) << pointer->err();
  }
  // The panel and the menu, where asked for (and grim is there).
  void screenshot(const std::string& name) {
    if (const char* folder = std::getenv("SCR_SCREENSHOTS")) {
      runToEnd(asUser("grim -g '200,0 320x170' -") + " > '" + folder + "/" + name + ".png'");
    }
  }
  // Opens the icon's menu and chooses `item` from it.
  void choose(const std::string& item) {
    clickIcon("right");
    drive("waybar", "click " + item);
  }

  std::unique_ptr<Process> accessibility, panel, window, pointer;
};

TEST_F(TrayIconTest, TheIconsMenuRecordsPausesAndStopsAndTheIconBringsTheHiddenWindowBack) {
  // The panel knows of us (our registration with the watcher it runs).
  ASSERT_TRUE(waitFor([&] { return registeredItems().find("/StatusNotifierItem") != std::string::npos; }))
      << registeredItems() << panel->err();
  drive("scr-recorder", "set-value 'Start delay (seconds)' 0");
  drive("scr-recorder", "click 'Hide this window while recording'");

  // The menu offers what the window's buttons offer now.
  clickIcon("right");
  EXPECT_EQ(drive("waybar", "enabled Record"), "1");
  EXPECT_EQ(drive("waybar", "enabled Stop"), "0");
  screenshot("tray-ready");
  drive("waybar", "click Record");
  // The window is out of sight (and out of the accessibility tree): the
  // store tells what the recorder does.
  ASSERT_TRUE(waitForState("1", std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return drive("scr-recorder", "showing") == "0"; }));

  choose("Pause");
  EXPECT_TRUE(waitFor([&] { return stored("SCR_BROADCAST_PAUSED") == "1"; }));
  clickIcon("right");
  EXPECT_TRUE(waitFor([&] { return drive("waybar", "enabled Resume") == "1"; }));
  screenshot("tray-paused");
  drive("waybar", "click Resume");
  EXPECT_TRUE(waitFor([&] { return stored("SCR_BROADCAST_PAUSED") == "0"; }));

  // A click on the icon itself brings the window back.
  clickIcon("left");
  EXPECT_TRUE(waitFor([&] { return drive("scr-recorder", "showing") == "1"; }));

  choose("Stop");
  drive("scr-recorder", "wait-text State 'Recording saved' 60");
  // In the desktop user's videos folder, where the window saves.
  size_t saved = 0;
  for (const auto& entry : fs::directory_iterator(home / "user/Videos")) saved += entry.path().extension() == ".mp4";
  EXPECT_EQ(saved, 1u);
}

}  // namespace
