// The programs as a user meets them: installed, asked their version, and
// asked what was recorded.

#include "e2e/E2ETest.h"
#include "fakes/NotificationServer.h"

namespace {

class ProgramTest : public E2ETest {};

TEST_F(ProgramTest, InstalledProgramsRunFromTheirPrefix) {
  fs::path prefix = home / "prefix";
  std::string buildDir = fs::path(kBin).parent_path().string();
  std::string out;
  ASSERT_EQ(runToEnd("cmake --install '" + buildDir + "' --prefix '" + prefix.string() + "'", &out), 0) << out;
  for (const char* file : {"bin/scr-broadcast", "bin/scr-host", "bin/scr-recorder", "share/applications/scr-recorder.desktop",
                           "share/icons/hicolor/scalable/apps/scr-recorder.svg",
                           "libexec/scr-recorder/scr-notice-actions"}) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }
  // The desktop entry opens the window, without a terminal.
  std::string entry;
  runToEnd("cat '" + (prefix / "share/applications/scr-recorder.desktop").string() + "'", &entry);
  EXPECT_NE(entry.find("\nExec=scr-recorder\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos) << entry;
  std::string version;
  EXPECT_EQ(runToEnd((prefix / "bin/scr-broadcast").string() + " --version", &version), 0);
  EXPECT_EQ(version.rfind("scr-broadcast ", 0), 0u) << version;
  EXPECT_EQ(runToEnd((prefix / "bin/scr-host").string() + " --version", &version), 0);
  EXPECT_EQ(version.rfind("scr-host ", 0), 0u) << version;
  // The window answers from a terminal without a display too.
  const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY " + (prefix / "bin/scr-recorder").string();
  EXPECT_EQ(runToEnd(noDisplay + " --version", &version), 0);
  EXPECT_EQ(version.rfind("scr-recorder ", 0), 0u) << version;
  EXPECT_EQ(runToEnd(noDisplay + " --help", &version), 0);
  EXPECT_EQ(version.rfind("Usage: scr-recorder", 0), 0u) << version;
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  EXPECT_EQ(runToEnd((prefix / "bin/scr-broadcast").string() + " --source test --duration 1 --quiet"), 0);
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
  // The installed recorder finds the program that answers its notice.
  auto shown = notices.shownOnce(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].actions.size(), 4u);
  // And names its installed icon by its file, which any server can show.
  EXPECT_EQ(shown[0].icon, (prefix / "share/icons/hicolor/scalable/apps/scr-recorder.svg").string());
}

TEST_F(ProgramTest, ListShowsTheRecordingsNewestFirst) {
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1 --quiet"), 0);
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 2 --quiet"), 0);
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host list", &out), 0);
  auto newer = out.find("Screenrecord_" + today() + "_1.mp4"), older = out.find("Screenrecord_" + today() + ".mp4");
  ASSERT_NE(newer, std::string::npos) << out;
  EXPECT_LT(newer, older) << out;
  EXPECT_NE(out.find("720x1556"), std::string::npos) << out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host list --json", &out), 0);
  EXPECT_NE(out.find("\"width\": 720"), std::string::npos) << out;
  // The newer one is the 2-second recording (less a frame or so on a busy machine).
  auto seconds = out.find("\"seconds\": ");
  ASSERT_NE(seconds, std::string::npos) << out;
  EXPECT_NEAR(std::stod(out.substr(seconds + 11)), 2.0, 0.5) << out;
}

}  // namespace
