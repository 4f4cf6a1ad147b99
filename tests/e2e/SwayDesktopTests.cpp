// Recording a real Wayland desktop (see SwayDesktop.h) through its
// screen-cast portal backend (xdg-desktop-portal-wlr, built by
// support/build-wlr-portal.sh), the real portal frontend and permission
// store, PipeWire and WirePlumber. As on a desktop, the bus starts the
// portal, its backend and the permission store when they are first called.
// The screen shows a full-screen terminal (foot) in a known colour, and
// nothing moves: the compositor sends a frame only when the screen changes.
// Its chooser is answered by a script that writes down each time it is
// asked.
//
// The failures a real compositor cannot be made to produce are tested
// against our own backend in PortalTests.

#include <sys/stat.h>

#include <fstream>

#include "e2e/SwayDesktop.h"

namespace {

constexpr const char* kColour = "1e50c8";  // the terminal's background

class SwayDesktopTest : public SwayDesktop {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* backend = std::getenv("SCR_WLR_PORTAL");
    SCR_REQUIRE(backend && ::access(backend, X_OK) == 0,
                "SCR_WLR_PORTAL names no backend; scripts/test.sh builds it with tests/support/build-wlr-portal.sh");
    const std::string missing = missingTool({"foot", "pipewire", "wireplumber"});
    SCR_REQUIRE(missing.empty(), missing);
    fs::create_directories(home / "config");
    fs::create_directories(home / "services");
    fs::create_directories(home / "portals");
    std::ofstream(home / "typed") << "";
    writePortalFiles(backend);
    startDesktop("for_window [app_id=\"scrtest\"] fullscreen enable\n"
                 "exec foot --app-id scrtest -o colors.background=" + std::string(kColour) + " tail -f '" +
                     (home / "typed").string() + "'\n",
                 {"scr-broadcast", "scr-notice-actions"});
    if (IsSkipped() || HasFatalFailure()) return;
    pipewire = start(asUser("pipewire"), "pipewire");
    ASSERT_TRUE(waitFor([&] { return fs::exists(runtime / "pipewire-0"); })) << pipewire->err();
    sessionManager = start(asUser("wireplumber"), "wireplumber");
    // The terminal fills the screen.
    std::string tree, why;
    ASSERT_TRUE(waitFor([&] {
      runToEnd(asUser("swaymsg -t get_tree"), &tree, &why);
      return tree.find("\"app_id\": \"scrtest\"") != std::string::npos;
    })) << tree << why << compositor->err();
  }
  void TearDown() override {
    sessionManager.reset();
    pipewire.reset();
    SwayDesktop::TearDown();
  }

  void writePortalFiles(const std::string& backend) {
    // The chooser the backend runs to ask which output to share.
    std::ofstream(home / "config/choose") << "#!/bin/sh\necho asked >> '" << (home / "chooser.log").string()
                                          << "'\necho HEADLESS-1\n";
    fs::permissions(home / "config/choose", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(home / "config/xdpw.conf")
        << "[screencast]\nchooser_type=dmenu\nchooser_cmd=" << (home / "config/choose").string() << "\n";
    fs::copy_file(fs::path(backend).parent_path() / "wlr.portal", home / "portals/wlr.portal");
    const std::pair<const char*, std::string> services[] = {
        {"org.freedesktop.portal.Desktop", "/usr/libexec/xdg-desktop-portal"},
        {"org.freedesktop.impl.portal.PermissionStore", "/usr/libexec/xdg-permission-store"},
        {"org.freedesktop.impl.portal.desktop.wlr", backend + " -c " + (home / "config/xdpw.conf").string()},
    };
    for (const auto& [name, command] : services) {
      std::ofstream(home / "services" / (std::string(name) + ".service"))
          << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    }
  }

  // Records the shared screen for `seconds`; the exit status. The user
  // types the command in the terminal first, which changes the screen: the
  // compositor sends the portal a frame only when its screen changed since
  // the portal's last one, in this session or an earlier one.
  int record(double seconds, std::string* err, bool typeFirst = true) {
    if (typeFirst) std::ofstream(home / "typed", std::ios::app) << "$ scr-broadcast --source portal\n";
    return runToEnd(asUser((home / "bin/scr-broadcast").string() + " --source portal --app-audio none --mic none --duration " +
                           std::to_string(seconds)),
                    nullptr, err);
  }
  int timesAsked() { return occurrences(Process::slurp((home / "chooser.log").string()), "asked"); }
  fs::path token() { return container / "Library/Preferences/screencast-restore-token"; }
  // The colour at the centre of the frame at `second`, as "rrggbb".
  std::string centre(const fs::path& file, double second) {
    std::string rgb;
    runToEnd("ffmpeg -v error -ss " + std::to_string(second) + " -i '" + file.string() +
                 "' -frames:v 1 -vf crop=8:8,scale=1:1 -f rawvideo -pix_fmt rgb24 -",
             &rgb);
    if (rgb.size() != 3) return "";
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]));
    return text;
  }
  // Whether two "rrggbb" colours are alike, within what encoding changes.
  static bool alike(const std::string& a, const std::string& b) {
    if (a.size() != 6 || b.size() != 6) return false;
    for (int i = 0; i < 6; i += 2) {
      if (std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16)) > 12) return false;
    }
    return true;
  }

  std::unique_ptr<Process> pipewire, sessionManager;
};

TEST_F(SwayDesktopTest, AStillScreenIsRecordedForItsWholeLengthAndTheChoiceRestored) {
  // Nothing of the portal runs yet: the first call starts it.
  std::string err;
  ASSERT_EQ(record(4, &err), 0) << err << bus->err();
  EXPECT_EQ(timesAsked(), 1);
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "640,480\n");
  // The still screen, from the start to the stop, although the compositor
  // sent a frame only when the stream began.
  double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GE(seconds, 3.5) << err;
  EXPECT_LE(seconds, 4.6) << err;
  EXPECT_GE(videoFrames(saved[0]), 4);
  for (double at : {0.0, seconds / 2, seconds - 0.1}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(alike(centre(saved[0], at), kColour)) << centre(saved[0], at);
  }

  // The kept choice is restored: the desktop does not ask again.
  ASSERT_TRUE(fs::exists(token()));
  ASSERT_EQ(record(1, &err), 0) << err << bus->err();
  EXPECT_EQ(timesAsked(), 1);
  EXPECT_EQ(filesIn("record_screen").size(), 2u);

  // The pointer comes drawn in or is left out; the backend cannot send it
  // beside the picture.
  std::string modes, why;
  runToEnd(asUser("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
                  "--method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast AvailableCursorModes"),
           &modes, &why);
  EXPECT_NE(modes.find("uint32 3"), std::string::npos) << modes << why;
}

// The portal backend copies the screen with damage, from one client for
// all its casts: a screen that has not changed since it last copied sends
// the next recording nothing. That recording starts with a picture copied
// from the compositor, and goes on with the stream's frames.
TEST_F(SwayDesktopTest, AScreenUnchangedSinceTheLastRecordingIsRecorded) {
  std::string err;
  ASSERT_EQ(record(1, &err), 0) << err << bus->err();
  ASSERT_EQ(record(2, &err, false), 0) << err << bus->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(probe(saved[1], "-select_streams v -show_entries stream=width,height"), "640,480\n");
  double seconds = streamSeconds(saved[1], "v:0");
  EXPECT_GE(seconds, 1.5) << err;
  for (double at : {0.0, seconds - 0.1}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(alike(centre(saved[1], at), kColour)) << centre(saved[1], at);
  }
  // The stream's frames follow: the terminal fills with what the user
  // types once the recording runs. (The backend's cast of each recording
  // before whose screen did not change since still waits for a change and
  // takes one, here two: the stream's frames come from the third change on.)
  auto recorder = start(asUser((home / "bin/scr-broadcast").string() +
                               " --source portal --app-audio none --mic none --duration 4"),
                        "recorder");
  ASSERT_TRUE(waitForState("1")) << recorder->err();
  std::string block;
  for (int i = 0; i < 3000; ++i) block += "\u2588";  // a cell filled
  for (int change = 0; change < 4; ++change) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::ofstream(home / "typed", std::ios::app) << "\033[3" << change + 1 << "m" << block << "\n";
  }
  ASSERT_EQ(recorder->wait(), 0) << recorder->err();
  saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 3u);
  seconds = streamSeconds(saved[2], "v:0");
  EXPECT_TRUE(alike(centre(saved[2], 0), kColour)) << centre(saved[2], 0);
  EXPECT_FALSE(alike(centre(saved[2], seconds - 0.1), kColour)) << "what the user typed is recorded: " << recorder->err();
}

// Whatever lies where the choice is kept, a recording starts: what is not a
// choice the desktop gave is not used, and the desktop asks again.
TEST_F(SwayDesktopTest, AKeptChoiceThatIsNotTheDesktopsIsDroppedAndTheDesktopAsksAgain) {
  fs::create_directories(token().parent_path());
  ASSERT_EQ(runToEnd("chown -R " + std::string(kUser) + ": '" + (home / "app-groups").string() + "'"), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"not a UUID", [&] { std::ofstream(token()) << "not-a-token"; }},
      {"not UTF-8", [&] { std::ofstream(token()) << "\xff\xfe\x80"; }},
      {"a UUID the desktop never gave", [&] { std::ofstream(token()) << "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e77\n"; }},
      {"a pipe", [&] { ::mkfifo(token().c_str(), 0600); }},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", token()); }},
      {"a megabyte", [&] { std::ofstream(token()) << std::string(1 << 20, 'a'); }},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(token());
    c.make();
    ::lchown(token().c_str(), ::getpwnam(kUser)->pw_uid, ::getpwnam(kUser)->pw_gid);
    std::string err;
    // Two seconds: time for the terminal to redraw and the compositor to
    // send its frame on a busy machine.
    EXPECT_EQ(record(2, &err), 0) << err;
    EXPECT_EQ(timesAsked(), ++asked);
    // The desktop's new choice replaced it.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(token())));
    std::string kept;
    std::getline(std::ifstream(token()), kept);
    EXPECT_EQ(kept.size(), 36u) << kept;
  }
}

}  // namespace
