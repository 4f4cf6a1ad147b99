// Keys that work from anywhere (scr-broadcast --keys) on an X server of the
// test's own, pressed with xdotool as a user would.

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "capture/x11/X11KeyGrab.h"
#include "e2e/E2ETest.h"
#include "host_apps/HostContract.h"

namespace {

// Presses go to the X server as synthetic keys and what they did is read back from the store or
// the saved files. Since a press returns before the recorder has acted on it, the helpers poll
// instead of reading once.
class ShortcutKeyTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (std::string missing = missingTool({"Xvfb", "xdotool"}); !missing.empty()) SCR_REQUIRE(false, missing);
    xserver = startXServer("-screen 0 640x480x24", display);
    ASSERT_TRUE(xserver);
    ASSERT_EQ(runToEnd(kBin + "/scr-host settings --width 320 --height 240"), 0);
  }
  int press(const std::string& key) { return runToEnd("env DISPLAY=" + display + " xdotool key " + key); }
  // Polls for about 5 s (200 reads, 25 ms apart) and then reads once more, so a value that arrives
  // during the last sleep still counts.
  bool pausedIs(const char* value) {
    for (int i = 0; i < 200 && stored("SCR_BROADCAST_PAUSED") != value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return stored("SCR_BROADCAST_PAUSED") == value;
  }
  // The store says, for host apps, which way the keys work and what was refused.
  bool keysAre(const std::string& way, const std::string& problem) {
    // The way and the problem are two separate reads, so the loop goes on while either one
    // differs. An empty problem is waited for like any other value and means that no key was
    // refused.
    for (int i = 0; i < 200 && (stored(kKeysWayKey) != way || stored(kKeysProblemKey) != problem); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return stored(kKeysWayKey) == way && stored(kKeysProblemKey) == problem;
  }
  bool aPieceIsSaved() {
    for (int i = 0; i < 200 && filesIn("record_screen").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !filesIn("record_screen").empty();
  }

  std::string display;
  std::unique_ptr<Process> xserver;
};

TEST_F(ShortcutKeyTest, TheKeysPauseSaveAndStopFromAnyWindow) {
  auto broadcast = start("env DISPLAY=" + display + " " + kBin +
                             "/scr-broadcast --source test --screen 160x120@2 --replay 2 --keys",
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  EXPECT_TRUE(keysAre(kKeysWayX11, "")) << stored(kKeysWayKey) << ": " << stored(kKeysProblemKey);
  // Let the recording run for a while before the save key, so that there are frames for the saved
  // piece to hold.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(press("ctrl+alt+r"), 0);
  EXPECT_TRUE(aPieceIsSaved()) << broadcast->err();
  ASSERT_EQ(press("ctrl+alt+p"), 0);
  EXPECT_TRUE(pausedIs("1")) << broadcast->err();
  // Caps Lock on does not turn the keys off.
  ASSERT_EQ(press("Caps_Lock ctrl+alt+p Caps_Lock"), 0);
  // The same key toggles, so the second press must bring the value from 1 back to 0. X counts Caps
  // Lock as a modifier, and a grab matches only the exact modifiers it was made for. The sequence
  // ends by switching the lock off again, so the stop key below is pressed without it.
  EXPECT_TRUE(pausedIs("0")) << broadcast->err();
  ASSERT_EQ(press("ctrl+alt+s"), 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  // The one file is the piece saved by ctrl+alt+r; pausing and stopping must add none.
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

// A key that another program holds is refused with a message and stays that
// program's; the other keys work.
TEST_F(ShortcutKeyTest, AKeyAnotherProgramHoldsIsRefusedAndLeftToIt) {
  // The test only sleeps and reads this counter, so the callback that raises it runs on another
  // thread: hence the atomic. It is declared before the holder because the callback keeps a
  // reference to it and locals are destroyed in reverse order.
  std::atomic<int> pressedHere{0};
  std::string problem;
  auto key = parseX11Key("ctrl+alt+r", problem);
  ASSERT_TRUE(key) << problem;
  std::vector<std::string> refused;
  NSErrorRef error;
  // This grab must come before the broadcast starts: X gives a key combination to one client at a
  // time, and the first to ask keeps it. The holder lives to the end of the test, so the key stays
  // taken throughout.
  auto holder = X11KeyGrab::grab(display, {{"ctrl+alt+r", *key, [&] { ++pressedHere; }}}, refused, error);
  ASSERT_TRUE(holder) << describe(error);
  ASSERT_TRUE(refused.empty());

  auto broadcast = start("env DISPLAY=" + display + " " + kBin +
                             "/scr-broadcast --source test --screen 160x120@2 --replay 2 --keys",
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  // The refusal may be written after the state has become 1, so wait up to 5 s for a short part of
  // the message; the full wording is checked afterwards.
  for (int i = 0; i < 100 && broadcast->err().find("holds the key") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(broadcast->err().find("another program holds the key ctrl+alt+r; it is left out"), std::string::npos)
      << broadcast->err();
  EXPECT_TRUE(keysAre(kKeysWayX11, "ctrl+alt+r is held by another program")) << stored(kKeysProblemKey);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(press("ctrl+alt+r"), 0);
  for (int i = 0; i < 100 && pressedHere == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pressedHere, 1) << "the key is its holder's";
  ASSERT_EQ(press("ctrl+alt+p"), 0);
  EXPECT_TRUE(pausedIs("1")) << broadcast->err();
  ASSERT_EQ(press("ctrl+alt+s"), 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  // Here the save key reached its holder alone, so unlike in the test above no piece may appear,
  // though the recording ran with --replay and was stopped normally.
  EXPECT_TRUE(filesIn("record_screen").empty()) << "nothing was saved";
}

TEST_F(ShortcutKeyTest, KeysAreCheckedBeforeAnythingStarts) {
  std::string err;
  // One case for each kind of mistake: a key name that does not exist (pp), a modifier that is not
  // accepted (hyper), and a key without any modifier (r). None of these commands passes --keys
  // itself, yet the message must begin with it and the exit code must be 2.
  for (const char* bad : {"--key-pause ctrl+alt+pp", "--key-stop hyper+s", "--key-save r"}) {
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test " + bad, nullptr, &err), 2) << bad;
    EXPECT_NE(err.find("--keys: '"), std::string::npos) << bad << ": " << err;
  }
}

}  // namespace

namespace {

// Where no X11 display is (Wayland), the keys go through the portal's
// GlobalShortcuts: the real frontend, with a stand-in backend of ours where
// a desktop would ask the user for the keys and hear them.
class PortalShortcutTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    const std::string missing = missingTool({kPortalFrontend});
    SCR_REQUIRE(missing.empty(), missing);
    fs::path runtime = home / "run";
    fs::create_directories(runtime);
    // The XDG rules want the runtime directory to be open to its owner alone. The variable set
    // next is inherited by the processes the test starts, and TearDown removes it again.
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::create_directories(home / "portals");
    // The frontend picks its backend from this file: UseIn has to match the XDG_CURRENT_DESKTOP
    // given to it in startDesktop, and DBusName the name the backend is started with. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // frontend reads it.
    std::ofstream(home / "portals" / "scrtest.portal")
        << "[portal]\nDBusName=org.scr.TestShortcuts\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts\n"
           "UseIn=scrtest\n";
    ASSERT_EQ(runToEnd(kBin + "/scr-host settings --width 320 --height 240"), 0);
  }
  void TearDown() override {
    frontend.reset();
    backend.reset();
    unsetenv("XDG_RUNTIME_DIR");
    E2ETest::TearDown();
  }
  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (condition()) return true;
    }
    return false;
  }
  // The backend has to be ready before the frontend starts and looks for it. A failed ASSERT
  // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. Without a backend,
  // backendOptions is not used.
  void startDesktop(const std::string& backendOptions, bool withBackend = true) {
    if (withBackend) {
      backend = start(kBin + "/scr_test_shortcuts org.scr.TestShortcuts " + backendOptions, "backend");
      ASSERT_TRUE(waitFor([&] { return backend->out().find("ready") != std::string::npos; })) << backend->err();
    }
    // An empty directory keeps the frontend from finding the portal files installed on the
    // machine.
    fs::create_directories(home / "no-portals");
    frontend = start(std::string("env XDG_DESKTOP_PORTAL_DIR=") + (home / (withBackend ? "portals" : "no-portals")).string() +
                         " XDG_CURRENT_DESKTOP=scrtest " + kPortalFrontend + " --verbose --replace",
                     "frontend");
    ASSERT_TRUE(waitFor([&] { return frontend->err().find("org.freedesktop.portal.Desktop acquired") != std::string::npos; }))
        << frontend->err();
  }
  // Takes the shortcut's id, such as stop, not a key combination, and asks the backend to report
  // it as pressed. With --print-reply dbus-send waits for the answer, so a failed call gives a
  // non-zero result.
  int press(const std::string& id) {
    return runToEnd("dbus-send --session --print-reply --dest=org.scr.TestShortcuts /org/scr/TestShortcuts "
                    "org.scr.TestShortcuts.Press string:" + id);
  }
  std::unique_ptr<Process> startBroadcast() {
    // DISPLAY is removed because an inherited one would send the recorder to the X11 grabs instead
    // of the portal.
    return start("env -u DISPLAY " + kBin + "/scr-broadcast --source test --screen 160x120@2 --replay 2 --keys",
                 "broadcast");
  }

  static constexpr const char* kPortalFrontend = "/usr/libexec/xdg-desktop-portal";
  std::unique_ptr<Process> backend, frontend;
};

TEST_F(PortalShortcutTest, TheDesktopBindsTheKeysAndTheirPressesPauseSaveAndStop) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(""));
  auto broadcast = startBroadcast();
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  // State 1 does not mean that the keys are bound, as the recording does not wait for the portal;
  // a press sent before this message could be lost.
  ASSERT_TRUE(waitFor([&] { return broadcast->err().find("keys: bound through") != std::string::npos; }))
      << broadcast->err() << frontend->err();
  EXPECT_NE(backend->out().find("bind toggle-pause=CTRL+ALT+p stop=CTRL+ALT+s save-replay=CTRL+ALT+r"),
            std::string::npos)
      << backend->out();
  EXPECT_TRUE(waitFor([&] { return stored(kKeysWayKey) == kKeysWayPortal; })) << stored(kKeysWayKey);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(press("save-replay"), 0);
  EXPECT_TRUE(waitFor([&] { return !filesIn("record_screen").empty(); })) << broadcast->err();
  ASSERT_EQ(press("toggle-pause"), 0);
  EXPECT_TRUE(waitFor([&] { return stored("SCR_BROADCAST_PAUSED") == "1"; })) << broadcast->err();
  ASSERT_EQ(press("stop"), 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
}

// A desktop whose portal has no GlobalShortcuts, or whose user cancels the
// dialog: the broadcast records all the same and says what to do instead.
TEST_F(PortalShortcutTest, WithoutThePortalsShortcutsTheRecordingGoesOnAndSaysWhatToDo) {
  for (bool withBackend : {false, true}) {
    SCOPED_TRACE(withBackend ? "cancelled" : "no GlobalShortcuts");
    // Drop the previous round's processes first, the frontend before the backend it talks to, as
    // TearDown does.
    frontend.reset();
    backend.reset();
    ASSERT_NO_FATAL_FAILURE(startDesktop("--cancel", withBackend));
    auto broadcast = startBroadcast();
    ASSERT_TRUE(waitForState("1")) << broadcast->err();
    const char* told = withBackend ? "dialog for the shortcuts was cancelled" : "desktop's own keyboard shortcuts";
    EXPECT_TRUE(waitFor([&] { return broadcast->err().find(told) != std::string::npos; })) << broadcast->err();
    // Host apps learn it too: the desktop's own shortcuts, and why.
    EXPECT_TRUE(waitFor([&] { return stored(kKeysProblemKey).find(told) != std::string::npos; }))
        << stored(kKeysProblemKey);
    EXPECT_EQ(stored(kKeysWayKey), kKeysWayDesktop);
    // No key is bound in either round, so the stop has to come from the host app.
    ASSERT_EQ(runToEnd(kBin + "/scr-host stop --wait 60"), 0);
    EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    // The first round leaves the state at 4; the second starts from 0, so that its final check
    // cannot be met by the old value.
    sql("UPDATE defaults SET value=0 WHERE key='SCR_RECORD_SCREEN_STATE'");
  }
}

// The desktop's dialog for the keys may wait for the user for minutes; the
// recording does not wait for it, and its stop ends the wait.
TEST_F(PortalShortcutTest, ADialogLeftOpenHoldsUpNeitherTheRecordingNorItsStop) {
  ASSERT_NO_FATAL_FAILURE(startDesktop("--hold"));
  auto broadcast = startBroadcast();
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  // Wait until the request has reached the backend, which with --hold leaves it unanswered;
  // otherwise the pause and stop below might run before any dialog was open.
  ASSERT_TRUE(waitFor([&] { return backend->out().find("bind ") != std::string::npos; })) << backend->out();
  ASSERT_EQ(runToEnd(kBin + "/scr-host pause"), 0);
  EXPECT_TRUE(waitFor([&] { return stored("SCR_BROADCAST_PAUSED") == "1"; })) << broadcast->err();
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop --wait 60"), 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_NE(broadcast->err().find("had not answered BindShortcuts when the recording ended"), std::string::npos) << broadcast->err();
}

}  // namespace
