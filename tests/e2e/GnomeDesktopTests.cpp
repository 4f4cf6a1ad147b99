// Recording a real GNOME desktop (see GnomeDesktop.h) through its portal
// backend, xdg-desktop-portal-gnome, with the real portal frontend and
// permission store, PipeWire and WirePlumber. Its "Screen Share" dialog is
// answered as a person would, through the accessibility tree: the monitor's
// or the window's row selected, then Share (or Cancel) pressed.
//
// The screen shows a full-screen window of four quadrants (red, green /
// blue, white) that never changes, so the shell sends a frame only when
// the stream starts. All tests of this file share one desktop, started by
// the first; each has its own recorder's files. ctest runs them together.

#include <sys/stat.h>

#include <fstream>

#include "e2e/E2ETest.h"
#include "e2e/GnomeDesktop.h"

namespace {

class GnomeDesktopTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SCR_REQUIRE(::geteuid() == 0 && ::getpwnam(GnomeDesktop::kUser),
                std::string("the desktop runs as the user ") + GnomeDesktop::kUser +
                    ", which scripts/test.sh creates; run the tests as root");
    const std::string missing = missingTool({"gnome-shell", "/usr/libexec/xdg-desktop-portal-gnome",
                                             "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-permission-store",
                                             "pipewire", "wireplumber", "dbus-daemon", "setpriv", "gdbus"});
    SCR_REQUIRE(missing.empty(), missing);
    SCR_REQUIRE(accessibilityMissing().empty(), accessibilityMissing());
    if (!desktop && startFailure.empty()) {
      const fs::path support = fs::path(SCR_TEST_BUS_CONFIG).parent_path();
      desktop = GnomeDesktop::start({kBin + "/scr-broadcast", kBin + "/scr-notice-actions", support / "drive_window.py",
                                     support / "show_picture.py", support / "move_pointer.py"},
                                    startFailure);
      if (desktop) screen = desktop->showPicture("scrscreen", "fullscreen");
    }
    ASSERT_TRUE(desktop) << startFailure;
    ASSERT_EQ(runToEnd("chown -R " + std::string(GnomeDesktop::kUser) + ": '" + home.string() + "'"), 0);
  }
  static void TearDownTestSuite() {
    screen.reset();
    desktop.reset();
  }

  // Starts a recording of `seconds` with `options`, as the desktop's user.
  std::unique_ptr<Process> startRecording(const std::string& options, double seconds) {
    return start(desktop->asUser(desktop->program("scr-broadcast") + " --source portal --app-audio none --mic none "
                                 "--duration " + std::to_string(seconds) + " " + options,
                                 home),
                 "recorder");
  }
  // The recorder's exit status once it ended; a recorder still waiting
  // after `seconds` (on a dialog nobody was to answer) is told so, the
  // dialog cancelled.
  int finish(Process& recorder, std::string* err, int seconds = 40) {
    int status = recorder.wait(std::chrono::seconds(seconds));
    if (status == -1) {
      desktop->dialog("click '_Cancel Cancel'");
      status = recorder.wait(std::chrono::seconds(10));
      ADD_FAILURE() << "the recorder still waited after " << seconds << " s";
    }
    if (err) *err = recorder.err();
    return status;
  }
  // Records with the dialog answered by `answer` (the drive_window.py
  // commands after the dialog showed, one a line); the exit status.
  int recordAnswering(const std::string& options, double seconds, const std::vector<std::string>& answer,
                      std::string* err) {
    auto recorder = startRecording(options, seconds);
    std::string said;
    EXPECT_EQ(desktop->dialog("wait-showing 30", &said), 0) << said << recorder->err() << desktop->busLog();
    for (const std::string& step : answer) EXPECT_EQ(desktop->dialog(step, &said), 0) << step << ": " << said;
    return finish(*recorder, err);
  }
  // Records without anyone at the dialog: it must not show.
  int recordUnasked(const std::string& options, double seconds, std::string* err) {
    auto recorder = startRecording(options, seconds);
    return finish(*recorder, err, 30);
  }

  fs::path token(const std::string& kind = "") { return container / ("Library/Preferences/screencast-restore-token" + kind); }
  std::string size(const fs::path& file) { return probe(file, "-select_streams v -show_entries stream=width,height"); }
  // The colour of each corner of the frame at `at` (a sixteenth of it each),
  // each channel "1" or "0": top left, top right, bottom left, bottom right.
  std::vector<std::string> quadrants(const fs::path& file, double at) {
    std::string rgb;
    runToEnd("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file.string() +
                 "' -frames:v 1 -vf scale=4:4:flags=area -f rawvideo -pix_fmt rgb24 -",
             &rgb);
    std::vector<std::string> colours;
    if (rgb.size() != 48) return colours;
    for (int pixel : {0, 3, 12, 15}) {  // the corners of 4x4
      auto level = [&](int channel) { return uint8_t(rgb[pixel * 3 + channel]) > 128 ? "1" : "0"; };
      colours.push_back(std::string(level(0)) + level(1) + level(2));
    }
    return colours;
  }
  const std::vector<std::string> kQuadrants{"100", "010", "001", "111"};
  // How many of the 12x16 pixels at (x, y) of the frame at `at` are far
  // from the colour `rgb`: what lies over the screen's picture there.
  int pixelsUnlike(const fs::path& file, double at, int x, int y, const int (&rgb)[3]) {
    std::string pixels;
    runToEnd("ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file.string() + "' -frames:v 1 -vf crop=12:16:" +
                 std::to_string(x) + ":" + std::to_string(y) + " -f rawvideo -pix_fmt rgb24 -",
             &pixels);
    int unlike = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
      for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(uint8_t(pixels[i + channel]) - rgb[channel]) > 96) {
          ++unlike;
          break;
        }
      }
    }
    return pixels.size() == 12 * 16 * 3 ? unlike : -1;
  }
  const std::vector<std::string> kChooseTheMonitor{"select GtkListBox 0", "click '_Share Share'"};

  static std::unique_ptr<GnomeDesktop> desktop;
  static std::unique_ptr<Process> screen;  // the full-screen picture
  static std::string startFailure;         // why the desktop did not start, once
};

std::unique_ptr<GnomeDesktop> GnomeDesktopTest::desktop;
std::unique_ptr<Process> GnomeDesktopTest::screen;
std::string GnomeDesktopTest::startFailure;

// The user picks the monitor; the recording is the monitor's picture for
// its whole length, although the still screen sent one frame; the choice is
// kept, and the next recording starts without the dialog.
TEST_F(GnomeDesktopTest, TheScreenIsRecordedWithItsPictureAndTheChoiceRestoredWithoutTheDialog) {
  auto recorder = startRecording("", 2);
  std::string said, err;
  ASSERT_EQ(desktop->dialog("wait-showing 30", &said), 0) << said << recorder->err() << desktop->busLog();
  // Nothing is shared before the user picks.
  EXPECT_EQ(desktop->dialog("enabled '_Share Share'", &said), 0);
  EXPECT_EQ(said, "0\n");
  for (const std::string& step : kChooseTheMonitor) EXPECT_EQ(desktop->dialog(step, &said), 0) << step << ": " << said;
  ASSERT_EQ(finish(*recorder, &err), 0) << err << desktop->busLog();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(size(saved[0]), "1280,720\n");
  const double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GE(seconds, 1.5) << err;
  EXPECT_LE(seconds, 2.6) << err;
  for (double at : {0.0, seconds - 0.1}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(quadrants(saved[0], at), kQuadrants);
  }

  ASSERT_TRUE(fs::exists(token()));
  ASSERT_EQ(recordUnasked("", 1, &err), 0) << err << desktop->busLog();
  saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(quadrants(saved[1], 0.5), kQuadrants);
}

// A choice GNOME never gave (a token of the right form) is not restored:
// the dialog asks, and the new choice replaces it.
TEST_F(GnomeDesktopTest, AKeptChoiceTheDesktopNeverGaveIsDroppedAndTheDialogAsks) {
  const std::string never = "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e77";
  fs::create_directories(token().parent_path());
  std::ofstream(token()) << never << "\n";
  ASSERT_EQ(runToEnd("chown -R " + std::string(GnomeDesktop::kUser) + ": '" + home.string() + "'"), 0);
  std::string err;
  ASSERT_EQ(recordAnswering("", 1, kChooseTheMonitor, &err), 0) << err << desktop->busLog();
  std::string kept;
  std::getline(std::ifstream(token()), kept);
  EXPECT_EQ(kept.size(), 36u) << kept;
  EXPECT_NE(kept, never);
}

TEST_F(GnomeDesktopTest, CancellingTheDialogIsSaidInWordsAndNothingIsWritten) {
  std::string err;
  EXPECT_EQ(recordAnswering("", 1, {"click '_Cancel Cancel'"}, &err), 2) << err;
  EXPECT_NE(err.find("Screen sharing was cancelled in the desktop's dialog; nothing was recorded"), std::string::npos)
      << err;
  EXPECT_TRUE(filesIn("record_screen").empty());
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  EXPECT_FALSE(fs::exists(token()));
}

// GNOME sends a shared window in buffers of the monitor's size and marks
// the window's part of each: the recording is the window, at its size.
TEST_F(GnomeDesktopTest, AWindowIsRecordedAtTheWindowsSize) {
  auto window = desktop->showPicture("scrwindow", "704x480");
  std::string err;
  ASSERT_EQ(recordAnswering("--window select", 1, {"select-named GtkListBox scrwindow", "click '_Share Share'"}, &err), 0)
      << err << desktop->busLog();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(size(saved[0]), "704,480\n") << err;
  EXPECT_EQ(quadrants(saved[0], 0.5), kQuadrants);
  EXPECT_TRUE(fs::exists(token("-window")));
}

// GNOME sends the pointer beside the picture (and offers it drawn in, or
// left out): the recorder draws it where GNOME says it is, also when only
// the pointer moves over the still screen; with --no-cursor it is not there.
TEST_F(GnomeDesktopTest, ThePointerIsRecordedWhereItIsAndNotWithNoCursor) {
  std::string modes;
  desktop->run("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
               "--method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast AvailableCursorModes",
               &modes);
  EXPECT_NE(modes.find("uint32 7"), std::string::npos) << modes;  // hidden, drawn in, beside the picture
  // A pointer of the session's own, moved as a mouse would move it.
  const fs::path moves = home / "moves";
  ASSERT_EQ(::mkfifo(moves.c_str(), 0666), 0);
  ::chmod(moves.c_str(), 0666);
  auto mover = start(desktop->asUser("/usr/bin/python3 " + desktop->program("move_pointer.py") + " " +
                                         std::to_string(GnomeDesktop::kWidth) + "x" + std::to_string(GnomeDesktop::kHeight) +
                                         " < " + moves.string()),
                     "mover");
  std::ofstream move(moves);
  auto moveTo = [&](int x, int y) {
    const int before = occurrences(mover->out(), "moved");
    move << x << " " << y << "\n" << std::flush;
    ASSERT_TRUE(GnomeDesktop::waitFor([&] { return occurrences(mover->out(), "moved") > before; })) << mover->err();
  };
  ASSERT_NO_FATAL_FAILURE(moveTo(320, 180));  // the red quarter

  auto recorder = startRecording("", 3);
  std::string said, err;
  ASSERT_EQ(desktop->dialog("wait-showing 30", &said), 0) << said << recorder->err();
  for (const std::string& step : kChooseTheMonitor) EXPECT_EQ(desktop->dialog(step, &said), 0) << step << ": " << said;
  ASSERT_TRUE(waitForState("1")) << recorder->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_NO_FATAL_FAILURE(moveTo(960, 540));  // the white one, with nothing else changing
  // The file ends at the stop's instant: the desktop's picture of the move,
  // which may come some tens of ms after it, is in before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(finish(*recorder, &err), 0) << err << desktop->busLog();
  ASSERT_EQ(recordUnasked("--no-cursor", 1, &err), 0) << err << desktop->busLog();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 2u);
  const double seconds = streamSeconds(saved[0], "v:0");
  // The arrow lies below and right of where it points.
  const int red[] = {255, 0, 0}, white[] = {255, 255, 255};
  EXPECT_GT(pixelsUnlike(saved[0], 0.3, 321, 182, red), 20) << "no pointer where it was at the start";
  EXPECT_EQ(pixelsUnlike(saved[0], seconds - 0.1, 321, 182, red), 0) << "the pointer was left where it had been";
  EXPECT_GT(pixelsUnlike(saved[0], seconds - 0.1, 961, 542, white), 20) << "no pointer where it went";
  EXPECT_EQ(pixelsUnlike(saved[1], 0.5, 961, 542, white), 0) << "the pointer was recorded with --no-cursor";
}

}  // namespace
