// The recorder's window as a person uses it, found and pressed through the
// accessibility tree that screen readers use (AT-SPI): on an X server of its
// own, with the accessibility bus on the test's private bus, and the real
// scr-broadcast recording the test picture.

#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e/E2ETest.h"

namespace {

class RecorderWindowTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"Xvfb", "xdotool"});
    SCR_REQUIRE(missing.empty(), missing);
    SCR_REQUIRE(accessibilityMissing().empty(), accessibilityMissing());
    xserver = startXServer("-screen 0 800x720x24", display);
    ASSERT_TRUE(xserver);
    // The launcher names its bus's socket by the runtime folder and the
    // display: one of each per test, so that tests side by side keep theirs.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    accessibility = start("env XDG_RUNTIME_DIR=" + (home / "run").string() + " DISPLAY=" + display +
                              " /usr/libexec/at-spi-bus-launcher --launch-immediately",
                          "a11y");
    // What Open runs, in place of the desktop's opener.
    standInOpener(home / "bin", home / "opened");
  }
  void TearDown() override {
    window.reset();
    // The launcher takes its bus with it when asked to go.
    stopGently(accessibility);
    stopGently(xserver);
    E2ETest::TearDown();
  }

  void openWindow(const std::string& broadcastOptions) {
    window = start("env DISPLAY=" + display + " GDK_BACKEND=x11 PATH=" + (home / "bin").string() +
                       ":$PATH SCR_RECORDER_BROADCAST_OPTIONS='" + broadcastOptions + "' " + kBin + "/scr-recorder",
                   "window");
  }
  // Runs the driver; its output, and a failure with what it said when it fails.
  std::string drive(const std::string& command) {
    std::string out, err;
    const std::string driver = (fs::path(SCR_TEST_BUS_CONFIG).parent_path() / "drive_window.py").string();
    int status = runToEnd("/usr/bin/python3 " + driver + " scr-recorder " + command, &out, &err);
    EXPECT_EQ(status, 0) << command << ": " << err << "\nthe window said: " << (window ? window->err() : "");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void screenshot(const std::string& name) {
    if (const char* folder = std::getenv("SCR_SCREENSHOTS")) {
      runToEnd("ffmpeg -v error -y -f x11grab -video_size 560x660 -i " + display + " -frames:v 1 '" + folder + "/" +
               name + ".png'");
    }
  }

  std::string display;
  std::unique_ptr<Process> xserver, accessibility, window;
};

TEST_F(RecorderWindowTest, RecordPauseStopAndOpenTheRecording) {
  openWindow("--source test");
  EXPECT_EQ(drive("wait-text State 'Ready to record' 20"), "Ready to record");
  EXPECT_EQ(drive("enabled Stop"), "0");
  screenshot("ready");
  drive("set-value 'Start delay (seconds)' 6");  // time enough to see the countdown on a busy machine
  drive("click Record");
  drive("wait-text State 'Recording starts in' 10");
  EXPECT_EQ(drive("enabled Record"), "0");
  drive("wait-text State 'Recording 0:0' 30");
  screenshot("recording");
  drive("click Pause");
  drive("wait-text State Paused 20");
  EXPECT_EQ(stored("SCR_BROADCAST_PAUSED"), "1");
  screenshot("paused");
  drive("click Resume");
  drive("wait-text State Recording 20");
  drive("click Stop");
  drive("wait-text State 'Recording saved' 60");
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // The new recording is listed, with its length and size, and opens in the
  // user's player.
  EXPECT_NE(drive("rows Recordings 1 20").find(saved[0].filename().string()), std::string::npos);
  screenshot("saved");
  drive("click Open");
  EXPECT_EQ(openedPaths(home / "opened"), saved[0].string() + "\n");
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 0.5);
}

// The settings are checked as scr-host settings checks them, written into
// the shared store, and the chosen output folder is where the next
// recording goes and is listed from; what was chosen to record is kept too.
TEST_F(RecorderWindowTest, SettingsAreCheckedSavedAndUsed) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("click Settings");
  drive("type 'Custom size' wide");
  drive("click 'Save settings'");
  EXPECT_EQ(drive("wait-text 'Settings note' 'nothing was saved' 20"),
            "Video size must be native (the picture's own size), a shorter side such as 720p or 1080p, or "
            "WIDTHxHEIGHT such as 1280x720, not 'wide'; nothing was saved");
  drive("type 'Output folder' Videos");
  drive("type 'Custom size' 1280x720");
  drive("click 'Save settings'");
  drive("wait-text 'Settings note' 'The output folder must be a whole path' 20");
  const fs::path videos = home / "Videos";
  drive("type 'Output folder' '" + videos.string() + "'");
  drive("set-value 'Frame rate' 24");
  drive("click 'Save settings'");
  drive("wait-text 'Settings note' 'Settings saved' 20");
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_FPS"), "24");
  EXPECT_EQ(stored("SCR_BROADCAST_VIDEO_SIZE"), "1280x720");

  drive("set-value 'Start delay (seconds)' 0");
  drive("click Record");
  drive("wait-text State 'Recording 0:02' 30");
  drive("click Stop");
  drive("wait-text State 'Recording saved' 60");
  ASSERT_TRUE(fs::is_directory(videos));
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(videos)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(drive("rows Recordings 1 20").find(saved[0].filename().string()), std::string::npos);
  // At the frame rate saved, not the test picture's 30.
  const int frames = std::atoi(probe(saved[0], "-select_streams v -count_packets -show_entries stream=nb_read_packets").c_str());
  const double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GT(seconds, 0.5);
  EXPECT_LE(frames, seconds * 24 + 2);

  // The window opens again with what was chosen for that recording.
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_DELAY"), "0");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_SOUND"), "mixed");
  window.reset();
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  EXPECT_EQ(drive("value 'Start delay (seconds)'"), "0");
}

// What a killed recorder left is offered for recovery, and once saved it
// is listed with the other recordings.
TEST_F(RecorderWindowTest, AKilledRecordingIsOfferedAndRecovered) {
  fs::path left = killedRecording();
  age(left);
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  EXPECT_NE(drive("wait-text Details 'stopped unexpectedly' 20").find("Recover"), std::string::npos);
  drive("click Recover");
  drive("wait-text 'Recordings note' Recovered 60");
  drive("rows Recordings 1 20");
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
  EXPECT_FALSE(fs::exists(left));
}

// A window that goes mid-recording (killed, or its session ended) takes its
// recording with it, saved, rather than leaving a recorder nobody can see.
TEST_F(RecorderWindowTest, ARecordingEndsSavedWhenItsWindowIsKilled) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("click Record");
  drive("wait-text State 'Recording 0:01' 30");
  window->signal(SIGKILL);
  window->wait();
  const bool saved = waitForState("4", std::chrono::seconds(60));
  std::string recorders, left;
  if (!saved) {
    runToEnd("pgrep -a -f 'scr-broadcast.*--quiet'", &recorders);
    for (const auto& file : filesIn("tmp_record_screen")) left += file.string() + "\n";
  }
  EXPECT_TRUE(saved) << "the store's state: " << stored("SCR_RECORD_SCREEN_STATE") << "\nrecorders still running:\n"
                     << recorders << "files left:\n" << left;
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

// The store may hold any text as the output folder, though the window saves
// only whole paths: one that is not ("--help", which scr-broadcast would
// take for its option) is refused, and no recorder runs.
TEST_F(RecorderWindowTest, AnOutputFolderThatIsNotAWholePathIsRefused) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  sql("INSERT INTO defaults VALUES('SCR_RECORDER_WINDOW_OUTPUT_FOLDER', '--help')");
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("click Record");
  drive("wait-text State 'The recording failed' 30");
  const std::string failure = drive("text Failure");
  EXPECT_NE(failure.find("'--help', is not a whole path"), std::string::npos) << failure;
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "");
  EXPECT_EQ(drive("enabled Record"), "1");
}

TEST_F(RecorderWindowTest, AFailureIsShownInWords) {
  // A recorder that cannot open what it should record.
  openWindow("--source file:" + (home / "missing.mp4").string());
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("click Record");
  drive("wait-text State 'The recording failed' 30");
  const std::string failure = drive("text Failure");
  EXPECT_NE(failure.find("missing.mp4"), std::string::npos) << failure;
  EXPECT_EQ(drive("enabled Record"), "1");
  screenshot("failed");
  EXPECT_TRUE(filesIn("record_screen").empty());
}

}  // namespace
