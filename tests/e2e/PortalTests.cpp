// The screen of a Wayland desktop, shared through the desktop portal: a real
// PipeWire daemon with WirePlumber in a runtime folder of the test's own, the
// real portal frontend on the test's bus, and a screen-cast backend of ours
// (support/TestPortal.cpp) whose PipeWire stream shows a known picture: four
// quadrants (red, green / blue, white) and a moving black square.

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "e2e/E2ETest.h"

namespace {

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";

class PortalTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"pipewire", "wireplumber", kFrontend, kPermissionStore});
    SCR_REQUIRE(missing.empty(), missing);
    ASSERT_TRUE(startPipeWire(pipewire, sessionManager));
    permissions = start(kPermissionStore, "permission-store");
    fs::create_directories(home / "portals");
    std::ofstream(home / "portals" / "scrtest.portal")
        << "[portal]\nDBusName=org.scr.TestPortal\nInterfaces=org.freedesktop.impl.portal.ScreenCast\nUseIn=scrtest\n";
  }
  void TearDown() override {
    stopActivatingBus();
    frontend.reset();
    backend.reset();
    permissions.reset();
    sessionManager.reset();
    pipewire.reset();
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
    E2ETest::TearDown();
  }

  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // (Re)starts our backend with `options`, and the frontend, which reads the
  // backends when it starts; `withBackend` false gives the frontend none, so
  // that it offers no screen cast.
  void startDesktop(const std::string& options, bool withBackend = true) {
    frontend.reset();
    backend.reset();
    if (withBackend) {
      backend = start(kBin + "/scr_test_portal org.scr.TestPortal " + options, "backend");
      ASSERT_TRUE(waitFor([&] { return backend->out().find("ready") != std::string::npos; })) << backend->err();
    }
    fs::create_directories(home / "no-portals");
    frontend = start(std::string("env XDG_DESKTOP_PORTAL_DIR=") + (home / (withBackend ? "portals" : "no-portals")).string() +
                         " XDG_CURRENT_DESKTOP=scrtest " + kFrontend + " --verbose --replace",
                     "frontend");
    ASSERT_TRUE(waitFor([&] { return frontend->err().find("org.freedesktop.portal.Desktop acquired") != std::string::npos; }))
        << frontend->err();
  }
  // What the backend was asked since it started.
  std::string asked() { return backend ? backend->out() : ""; }

  // A session bus of the test's own in place of the run's, which starts the
  // portal frontend, the permission store and the backend (`backendCommand`)
  // when they are first called, as a desktop's bus does; what the services
  // it starts write goes to its own output. Also makes the recorder look
  // for the backend as the frontend does.
  void startActivatingBus(const std::string& backendCommand) {
    stopActivatingBus();
    const fs::path folder = home / "activating";
    fs::remove_all(folder);
    fs::create_directories(folder / "services");
    const std::pair<const char*, std::string> services[] = {
        {"org.freedesktop.portal.Desktop", "/usr/bin/env XDG_DESKTOP_PORTAL_DIR=" + (home / "portals").string() +
                                               " XDG_CURRENT_DESKTOP=scrtest " + kFrontend + " --verbose"},
        {"org.freedesktop.impl.portal.PermissionStore", kPermissionStore},
        {"org.scr.TestPortal", backendCommand},
    };
    for (const auto& [name, command] : services) {
      std::ofstream(folder / "services" / (std::string(name) + ".service"))
          << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    }
    const fs::path socket = home / "run" / "activating-bus";
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><keep_umask/><listen>unix:path=" << socket.string()
        << "</listen><auth>EXTERNAL</auth><servicedir>" << (folder / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    activatingBus = start("dbus-daemon --nofork --config-file='" + (folder / "bus.conf").string() + "'", "activating-bus");
    ASSERT_TRUE(waitFor([&] { return fs::exists(socket); })) << activatingBus->err();
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) runBus = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    setenv("XDG_DESKTOP_PORTAL_DIR", (home / "portals").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "scrtest", 1);
  }
  // The services the bus started leave with it.
  void stopActivatingBus() {
    if (!activatingBus) return;
    activatingBus.reset();
    setenv("DBUS_SESSION_BUS_ADDRESS", runBus.c_str(), 1);
    unsetenv("XDG_DESKTOP_PORTAL_DIR");
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  // What the services the bus started wrote.
  std::string started() { return activatingBus ? activatingBus->out() + activatingBus->err() : ""; }

  // Records for `seconds` through the portal; the exit status.
  int record(const std::string& options, double seconds, std::string* err = nullptr) {
    return runToEnd(kBin + "/scr-broadcast --source portal --app-audio none --mic none --duration " +
                        std::to_string(seconds) + " " + options,
                    nullptr, err);
  }
  // The colour at the centre of each quadrant of the frame at 1 s, as
  // "R,G,B" strings; the square moves along the middle, between them.
  std::vector<std::string> quadrants(const fs::path& file, double at = 1) {
    std::string rgb;
    runToEnd("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file.string() + "' -frames:v 1 -vf scale=4:4:flags=neighbor -f rawvideo -pix_fmt rgb24 -",
             &rgb);
    std::vector<std::string> colours;
    if (rgb.size() != 48) return colours;
    for (int at : {0, 3, 12, 15}) {  // the corners of 4x4: top left, top right, bottom left, bottom right
      auto level = [&](int channel) { return uint8_t(rgb[at * 3 + channel]) > 128 ? "1" : "0"; };
      colours.push_back(std::string(level(0)) + level(1) + level(2));
    }
    return colours;
  }
  const std::vector<std::string> kQuadrants{"100", "010", "001", "111"};
  // The colour of the 16x16 pixels at (x, y) of the frame at `at`, as
  // "RGB" of 0s and 1s.
  std::string colourAt(const fs::path& file, double at, int x, int y) {
    std::string rgb;
    runToEnd("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file.string() + "' -frames:v 1 -vf crop=16:16:" +
                 std::to_string(x) + ":" + std::to_string(y) + ",scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 -",
             &rgb);
    if (rgb.size() != 3) return "";
    std::string colour;
    for (char channel : rgb) colour += uint8_t(channel) > 128 ? "1" : "0";
    return colour;
  }

  std::unique_ptr<Process> pipewire, sessionManager, permissions, backend, frontend, activatingBus;
  std::string runBus;  // the run's bus, while the activating bus stands in
};

TEST_F(PortalTest, TheSharedScreenIsRecordedAndTheChoiceRemembered) {
  ASSERT_NO_FATAL_FAILURE(startDesktop("--size 640x480 --fps 30"));
  std::string out, err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --list-sources", &out), 0);
  EXPECT_NE(out.find("The desktop portal (--source portal; --source screen on a Wayland session):\n  offers screen casts"),
            std::string::npos)
      << out;
  ASSERT_EQ(record("", 5, &err), 0) << err << frontend->err();
  // The user was asked for a monitor, with the pointer drawn in, and the
  // choice to be kept.
  EXPECT_NE(asked().find("select types=1 cursor=2 persist=2\ndialog\nstart"), std::string::npos) << asked();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // The shared 640x480 picture at its own size.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "640,480\n");
  EXPECT_EQ(quadrants(saved[0]), kQuadrants);
  // 30 frames a second came, each with its own time: about 150, none made up.
  int frames = videoFrames(saved[0]);
  double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GT(seconds, 3.0);  // most of the 5 s, even on a busy machine
  EXPECT_LE(frames, seconds * 30 + 2);
  expectOnlyABusyWriterLostFrames(saved[0], err, 30);
  // The choice is kept where only the user reads it.
  fs::path token = container / "Library/Preferences/screencast-restore-token";
  ASSERT_TRUE(fs::exists(token));
  struct stat info {};
  ::stat(token.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A window is another choice than a monitor: the desktop asks for it,
  // once; the pointer is left out.
  ASSERT_EQ(record("--window select --no-cursor", 1, &err), 0) << err;
  EXPECT_NE(asked().find("select types=2 cursor=1 persist=2\ndialog\nstart"), std::string::npos) << asked();
  ASSERT_EQ(record("--window select --no-cursor", 1, &err), 0) << err;
  EXPECT_NE(asked().find("select types=2 cursor=1 persist=2\nrestored\nstart"), std::string::npos) << asked();
  // The monitor's choice is still kept.
  ASSERT_EQ(record("", 1, &err), 0) << err;
  EXPECT_EQ(occurrences(asked(), "dialog"), 2) << asked();
  EXPECT_EQ(filesIn("record_screen").size(), 4u);

  // On a Wayland session, the screen is the portal's, not XWayland's display.
  EXPECT_EQ(runToEnd("env WAYLAND_DISPLAY=wayland-0 DISPLAY=:99999 " + kBin +
                         "/scr-broadcast --source screen --app-audio none --mic none --duration 1",
                     nullptr, &err),
            0)
      << err;
  EXPECT_EQ(occurrences(asked(), "start"), 5) << asked();
}

// Every 32-bit order of the colours a compositor may send is read right; a
// screen that changes ten times a second gives ten frames a second.
TEST_F(PortalTest, EachPixelFormatKeepsItsColoursAndOnlySentFramesAreRecorded) {
  for (const char* format : {"RGBA", "xRGB", "BGRA"}) {
    SCOPED_TRACE(format);
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    ASSERT_NO_FATAL_FAILURE(startDesktop(std::string("--size 320x240 --fps 10 --format ") + format));
    std::string err;
    ASSERT_EQ(record("", 2.5, &err), 0) << err;
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(quadrants(saved[0]), kQuadrants);
    double seconds = streamSeconds(saved[0], "v:0");
    EXPECT_LE(videoFrames(saved[0]), seconds * 10 + 2);
    expectOnlyABusyWriterLostFrames(saved[0], err, 30);
  }
}

TEST_F(PortalTest, EachFailureIsNamedAndNothingIsWritten) {
  struct Case {
    std::string desktop;  // the backend's options; "none": no backend; "absent": no portal at all
    std::string says;
  };
  const Case cases[] = {
      {"absent", "No desktop portal on the session bus"},
      {"none", "The desktop portal offers no screen cast"},
      {"--answer 1", "Screen sharing was cancelled in the desktop's dialog"},
      {"--answer 2", "The desktop portal could not select the source of the screen cast"},
      {"--format YUY2", "The screen's PipeWire stream did not start"},
      // No more than any source may give, however large the desktop.
      {"--size 9000x9000", "The desktop shares a picture of 9000x9000 pixels; the largest picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    frontend.reset();
    backend.reset();
    if (c.desktop != "absent") {
      ASSERT_NO_FATAL_FAILURE(startDesktop(c.desktop, c.desktop != "none"));
    }
    std::string err;
    EXPECT_EQ(record("", 1, &err), 2) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_TRUE(filesIn("record_screen").empty());
    EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  }
  // A frontend that answers what it should not.
  frontend.reset();
  backend.reset();
  const Case answers[] = {
      {"bad-type", "answered 'create' with a malformed response: its arguments are (s), not a response code"},
      {"code-77", "answered 'create' with the unknown response code 77"},
      {"no-handle", "answered 'create' without a session_handle"},
      {"handle-type", "answered 'create' with a malformed response: its session_handle is not a string"},
      // A backend that missed the first call is woken, and the portal answers.
      {"code-77 --asleep", "answered 'create' with the unknown response code 77"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.desktop);
    frontend = start(kBin + "/scr_test_portal --as-frontend " + c.desktop, "frontend");
    ASSERT_TRUE(waitFor([&] { return frontend->out().find("ready") != std::string::npos; })) << frontend->err();
    std::string err;
    EXPECT_EQ(record("", 1, &err), 2) << err;
    EXPECT_NE(err.find("The desktop portal " + c.says), std::string::npos) << err;
    frontend.reset();
  }
  // PipeWire gone: the portal has no connection to give.
  ASSERT_NO_FATAL_FAILURE(startDesktop(""));
  pipewire.reset();
  std::string err;
  EXPECT_EQ(record("", 1, &err), 2) << err;
  EXPECT_NE(err.find("PipeWire"), std::string::npos) << err;
}

// A frame is recorded from the compositor's own buffer, and the latest is
// kept for a still screen; a compositor that takes its buffers back (a
// monitor's size changed) and then sends nothing leaves the latest picture
// showing until the stop.
TEST_F(PortalTest, AStillScreenKeepsItsPictureWhenTheDesktopTakesItsBuffersBack) {
  ASSERT_NO_FATAL_FAILURE(startDesktop("--size 320x240 --fps 30 --still-after 15"));
  std::string err;
  ASSERT_EQ(record("", 3, &err), 0) << err;
  EXPECT_NE(backend->out().find("resized"), std::string::npos) << backend->out();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  const double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GT(seconds, 2.5);
  EXPECT_EQ(quadrants(saved[0], seconds - 0.05), kQuadrants);
}

// The host app's stop takes the same road as Ctrl-C: the source gives its
// last picture before the file is finished, so a still screen lasts until the
// stop and not only until the latest of its repeats, a second apart.
TEST_F(PortalTest, AStillScreenStoppedByTheHostAppLastsUntilTheStop) {
  ASSERT_NO_FATAL_FAILURE(startDesktop("--size 320x240 --fps 30 --still-after 15"));
  auto broadcast = start(kBin + "/scr-broadcast --source portal --app-audio none --mic none --quiet", "broadcast");
  ASSERT_TRUE(waitFor([&] { return asked().find("resized") != std::string::npos; })) << broadcast->err();
  // Seen once the screen is still, so no later than its last moving picture.
  const auto stillSince = std::chrono::steady_clock::now();
  // Half way between two repeats: the most a stop that left the source for
  // later would lose.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double stillFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - stillSince).count();
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop"), 0);
  ASSERT_EQ(broadcast->wait(), 0) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);

  std::vector<double> times;
  std::istringstream lines(probe(saved[0], "-select_streams v -show_entries packet=pts_time"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  // The moving pictures come 1/30 s apart; the still one's repeats a second.
  auto stillStart = std::adjacent_find(times.begin(), times.end(), [](double a, double b) { return b - a > 0.5; });
  ASSERT_NE(stillStart, times.end()) << "no still picture in the file";
  EXPECT_GE(times.back() - *stillStart, stillFor - 0.1) << "the still screen was cut short before the stop";
  EXPECT_EQ(quadrants(saved[0], times.back() - 0.05), kQuadrants);
}

// A desktop that shares a window in buffers of the monitor's size, marking
// the window's part of each (as GNOME does): the recording is the window at
// its size when the recording started; when the window grows it is scaled
// to that size. The rows the desktop says changed are the buffer's, and are
// taken as the window's: the square moving in its middle is recorded (a
// scaled frame is converted only where it changed).
TEST_F(PortalTest, AWindowInBuffersOfTheMonitorsSizeIsCroppedToTheWindow) {
  // The window grows 1.5 s after the stream began.
  ASSERT_NO_FATAL_FAILURE(startDesktop("--size 640x480 --fps 30 --window-crop 45"));
  std::string err;
  ASSERT_EQ(record("--window select", 3.5, &err), 0) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "320,240\n");
  const double seconds = streamSeconds(saved[0], "v:0");
  for (double at : {0.1, seconds - 0.2}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(quadrants(saved[0], at), kQuadrants);
  }
  auto middle = [&](double at) {
    std::string grey;
    runToEnd("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + saved[0].string() +
                 "' -frames:v 1 -vf crop=iw:64:0:ih/2-32,scale=16:1 -f rawvideo -pix_fmt gray -",
             &grey);
    return grey;
  };
  EXPECT_EQ(middle(seconds - 1).size(), 16u);
  EXPECT_NE(middle(seconds - 1), middle(seconds - 0.2)) << "the square did not move once the window grew";
}

TEST_F(PortalTest, SharingStoppedOnTheDesktopEndsTheRecordingWithWhatWasRecorded) {
  // The user stops sharing after 60 frames (2 s); then, on the next start,
  // the desktop no longer takes the kept choice and asks again.
  ASSERT_NO_FATAL_FAILURE(startDesktop("--fps 30 --frames 60 --refuse-restore"));
  std::string err;
  EXPECT_EQ(record("", 30, &err), 3) << err;
  EXPECT_NE(err.find("The screen sharing ended"), std::string::npos) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 1.0);
  EXPECT_LT(streamSeconds(saved[0], "v:0"), 10.0);

  fs::path token = container / "Library/Preferences/screencast-restore-token";
  std::string first;
  std::getline(std::ifstream(token), first);
  ASSERT_NO_FATAL_FAILURE(startDesktop("--refuse-restore"));
  EXPECT_EQ(record("", 1, &err), 0) << err;
  EXPECT_NE(asked().find("dialog"), std::string::npos) << asked();
  std::string second;
  std::getline(std::ifstream(token), second);
  EXPECT_FALSE(second.empty());

  // A desktop that fails the selection when given the kept choice: the
  // choice is dropped and the user asked again, once.
  ASSERT_NO_FATAL_FAILURE(startDesktop("--fail-restore"));
  EXPECT_EQ(record("", 1, &err), 0) << err;
  EXPECT_NE(asked().find("refused\nselect types=1 cursor=2 persist=2\ndialog\nstart"), std::string::npos) << asked();
  EXPECT_NE(err.find("refused the kept screen-sharing choice"), std::string::npos) << err;
  std::string third;
  std::getline(std::ifstream(token), third);
  EXPECT_EQ(third.size(), 36u);
  EXPECT_NE(third, second);
}

// A backend that has just started may not know the desktop's screens yet
// and fail its first Start (KDE's does, as its list of screens comes later):
// when the recorder's call started the portal, and with it the backend, a
// step the desktop ended is asked once more a second later. A portal that
// already ran is not asked twice: its backend says no for a reason.
TEST_F(PortalTest, ABackendJustStartedIsAskedOnceMoreWhenItFailsItsFirstStart) {
  const std::string backendCommand = kBin + "/scr_test_portal org.scr.TestPortal --size 320x240 --fps 30 --fail-starts ";
  ASSERT_NO_FATAL_FAILURE(startActivatingBus(backendCommand + "3"));
  std::string err;
  EXPECT_EQ(record("", 1, &err), 2) << err << started();
  EXPECT_NE(err.find("The desktop portal could not start the screen cast (the desktop ended it; its backend for "
                     "scrtest, scrtest, says why in its log), also when asked once more a second later"),
            std::string::npos)
      << err;
  EXPECT_EQ(occurrences(started(), "no screens"), 2) << started();
  EXPECT_EQ(record("", 1, &err), 2) << err;
  EXPECT_EQ(err.find("also when asked once more"), std::string::npos) << err;
  EXPECT_EQ(occurrences(started(), "no screens"), 3) << started();

  ASSERT_NO_FATAL_FAILURE(startActivatingBus(backendCommand + "1"));
  ASSERT_EQ(record("", 1.5, &err), 0) << err << started();
  EXPECT_NE(started().find("start\nno screens\nselect types=1 cursor=2 persist=2\ndialog\nstart\n"), std::string::npos)
      << started();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(quadrants(saved[0], 0.5), kQuadrants);
}

// A backend that failed is told with what the bus and the portal know of
// it: one that exits as it starts is missing from the portal, and the bus
// says why; one that leaves while it is asked to start is gone from the bus.
TEST_F(PortalTest, ABackendThatExitsIsToldAsSuch) {
  struct Case {
    std::string backend;  // the command the bus starts for it
    std::string says;
  };
  const Case cases[] = {
      {"/bin/sh -c \"echo cannot load the platform plugin >&2; exit 3\"",
       "The desktop portal offers no screen cast (org.freedesktop.portal.ScreenCast): the backend scrtest is installed "
       "for your desktop (scrtest) but failed to start (Process org.scr.TestPortal exited with status 3)"},
      {kBin + "/scr_test_portal org.scr.TestPortal --exit-at-start",
       "The desktop portal could not start the screen cast (the desktop ended it; its backend scrtest "
       "(org.scr.TestPortal) left the session bus meanwhile: it exited or crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    ASSERT_NO_FATAL_FAILURE(startActivatingBus(c.backend));
    std::string err;
    EXPECT_EQ(record("", 1, &err), 2) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err << started();
    for (const char* misleading : {"did not take part", "cancelled"}) EXPECT_EQ(err.find(misleading), std::string::npos) << err;
  }
}

// A desktop that sends the pointer beside the picture (as GNOME does) has
// it drawn in by the recorder where the desktop says it is, also when only
// the pointer moved over a still screen: a buffer with no picture, whose
// changed rows never hold the pointer's. With --no-cursor the pointer is
// asked to be left out, or, of a desktop that cannot leave it out but can
// send it beside the picture, asked for that way, and not drawn.
TEST_F(PortalTest, APointerSentBesideThePictureIsDrawnWhereItIs) {
  struct Case {
    std::string modes;    // the cursor modes the desktop offers
    std::string options;  // the recorder's
    std::string asked;    // the cursor mode asked for
    bool drawn;
  };
  const Case cases[] = {
      {"7", "", "cursor=4", true},
      {"6", "--no-cursor", "cursor=4", false},
  };
  // The pointer's 24x24 pixels lie at (56, 46) for the first second, in the
  // red quarter, then at (236, 166), in the white one.
  const int firstX = 60, firstY = 50, thenX = 240, thenY = 170;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes + " " + c.options);
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    ASSERT_NO_FATAL_FAILURE(startDesktop("--size 320x240 --fps 30 --pointer 30 --cursor-modes " + c.modes));
    std::string err;
    ASSERT_EQ(record(c.options, 2, &err), 0) << err;
    EXPECT_NE(asked().find("select types=1 " + c.asked), std::string::npos) << asked();
    EXPECT_NE(asked().find("pointer moved"), std::string::npos) << asked();
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    const double seconds = streamSeconds(saved[0], "v:0");
    const std::string pointer = "101", red = "100", white = "111";
    EXPECT_EQ(colourAt(saved[0], 0.3, firstX, firstY), c.drawn ? pointer : red);
    EXPECT_EQ(colourAt(saved[0], 0.3, thenX, thenY), white);
    EXPECT_EQ(colourAt(saved[0], seconds - 0.1, firstX, firstY), red) << "the pointer was left where it had been";
    EXPECT_EQ(colourAt(saved[0], seconds - 0.1, thenX, thenY), c.drawn ? pointer : white);
    for (double at : {0.3, seconds - 0.1}) EXPECT_EQ(quadrants(saved[0], at), kQuadrants) << at;
  }
}

}  // namespace
