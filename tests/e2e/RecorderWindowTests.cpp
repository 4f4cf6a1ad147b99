// The recorder's window as a person uses it: on an X server of its own the
// size of a laptop's screen, under a window manager, its controls found
// through the accessibility tree that screen readers use (AT-SPI, its bus on
// the test's private bus) and clicked with the pointer where that tree says
// they are, and the real scr-broadcast recording the test picture.

#include <signal.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "capture/x11/X11KeyGrab.h"
#include "e2e/E2ETest.h"
#include "e2e/StreamServers.h"

namespace {

class RecorderWindowTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"Xvfb", "xdotool", "openbox"});
    SCR_REQUIRE(missing.empty(), missing);
    SCR_REQUIRE(accessibilityMissing().empty(), accessibilityMissing());
    xserver = startXServer("-screen 0 " + std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24",
                           display);
    ASSERT_TRUE(xserver);
    windowManager = start("env DISPLAY=" + display + " openbox --sm-disable", "openbox");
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
    stopGently(windowManager);
    stopGently(xserver);
    E2ETest::TearDown();
  }

  void openWindow(const std::string& broadcastOptions) {
    // The user's own home, where the desktop's videos folder is.
    window = start("env DISPLAY=" + display + " GDK_BACKEND=x11 HOME=" + home.string() + " XDG_CONFIG_HOME=" +
                       (home / "config").string() + " PATH=" + (home / "bin").string() +
                       ":$PATH SCR_RECORDER_BROADCAST_OPTIONS='" + broadcastOptions + "' " + kBin + "/scr-recorder",
                   "window");
  }
  // Runs the driver; its output, and a failure with what it said when it fails.
  std::string drive(const std::string& command) {
    std::string out, err;
    const std::string driver = (fs::path(SCR_TEST_BUS_CONFIG).parent_path() / "drive_window.py").string();
    int status = runToEnd("env DISPLAY=" + display + " /usr/bin/python3 " + driver + " scr-recorder " + command, &out, &err);
    EXPECT_EQ(status, 0) << command << ": " << err << "\nthe window said: " << (window ? window->err() : "");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void screenshot(const std::string& name) {
    if (const char* folder = std::getenv("SCR_SCREENSHOTS")) {
      runToEnd("ffmpeg -v error -y -f x11grab -video_size " + std::to_string(screenWidth) + "x" +
               std::to_string(screenHeight) + " -i " + display + " -frames:v 1 '" + folder + "/" + name + ".png'");
    }
  }

  // Where the pointer finds Record, Pause (or Resume in its place), Stop and
  // the window, as the driver prints them.
  struct Places {
    std::string record, pauseOrResume, stop, window;
    bool operator==(const Places&) const = default;
  };
  Places places(bool paused) {
    return {drive("place Record"), drive(paused ? "place Resume" : "place Pause"), drive("place Stop"),
            drive("window-place")};
  }
  static std::string said(const Places& places) {
    return "Record " + places.record + ", Pause/Resume " + places.pauseOrResume + ", Stop " + places.stop +
           ", window " + places.window;
  }
  // The whole of a place the driver printed lies on the screen.
  bool onTheScreen(const std::string& place) const {
    int x = -1, y = -1, width = 0, height = 0;
    return std::sscanf(place.c_str(), "%d %d %d %d", &x, &y, &width, &height) == 4 && x >= 0 && y >= 0 &&
           width > 0 && height > 0 && x + width <= screenWidth && y + height <= screenHeight;
  }

  // A laptop's screen, unless a test asks for another.
  int screenWidth = 1366, screenHeight = 768;
  // The recordings in a folder of the test's home (by default the videos
  // folder, where the window saves).
  std::vector<fs::path> recordingsIn(const fs::path& folder = "Videos") {
    std::vector<fs::path> found;
    if (fs::is_directory(home / folder)) {
      for (const auto& entry : fs::directory_iterator(home / folder)) {
        if (entry.path().extension() == ".mp4") found.push_back(entry.path());
      }
    }
    return found;
  }

  std::string display;
  std::unique_ptr<Process> xserver, windowManager, accessibility, window;
};

// Record, Pause, Resume and Stop stay where they were at every change of
// state, so that a click aimed at one lands on it; the focus follows the
// button that now makes sense.
TEST_F(RecorderWindowTest, RecordPauseStopAndOpenTheRecording) {
  // The desktop names its videos folder; the window makes it when it records.
  fs::create_directories(home / "config");
  std::ofstream(home / "config/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Films\"\n";
  openWindow("--source test");
  EXPECT_EQ(drive("wait-text State 'Ready to record' 20"), "Ready to record");
  EXPECT_EQ(drive("enabled Stop"), "0");
  const Places ready = places(false);
  EXPECT_TRUE(onTheScreen(ready.window)) << said(ready);
  // No panel shows the recorder's icon here: a hidden window could not be
  // brought back.
  EXPECT_EQ(drive("enabled 'Hide this window while recording'"), "0");
  screenshot("ready");
  drive("set-value 'Start delay (seconds)' 6");  // time enough to see the countdown on a busy machine
  drive("press Record");
  drive("wait-text State 'Recording starts in' 10");
  EXPECT_EQ(drive("enabled Record"), "0");
  EXPECT_EQ(places(false), ready) << "counting down: " << said(places(false)) << "\nready: " << said(ready);
  screenshot("counting-down");
  drive("wait-text State 'Recording 0:0' 30");
  // What the file holds: a second or two of the test picture, not the room
  // the recorder keeps for the index.
  const std::string written = drive("wait-text Details 'written' 10");
  EXPECT_LT(std::atof(written.c_str()), 2.0) << written;
  EXPECT_EQ(places(false), ready) << "recording: " << said(places(false)) << "\nready: " << said(ready);
  EXPECT_EQ(drive("focused Pause"), "1");
  screenshot("recording");
  drive("press Pause");
  drive("wait-text State Paused 20");
  EXPECT_EQ(stored("SCR_BROADCAST_PAUSED"), "1");
  EXPECT_EQ(places(true), ready) << "paused: " << said(places(true)) << "\nready: " << said(ready);
  EXPECT_EQ(drive("focused Resume"), "1");
  screenshot("paused");
  drive("press Resume");
  drive("wait-text State Recording 20");
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  // In the videos folder, under the time it began; the container keeps none.
  auto saved = recordingsIn("Films");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0].filename().string(),
                               std::regex(R"(Screenrecord_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)")))
      << saved[0];
  EXPECT_TRUE(filesIn("record_screen").empty());
  // The new recording is listed, with its length, size and folder, and opens
  // in the user's player.
  const std::string row = drive("rows Recordings 1 20");
  EXPECT_NE(row.find(saved[0].filename().string()), std::string::npos) << row;
  EXPECT_NE(row.find("in Films"), std::string::npos) << row;
  EXPECT_EQ(drive("text 'Recordings note'"), "In " + (home / "Films").string());
  EXPECT_EQ(places(false), ready) << "saved: " << said(places(false)) << "\nready: " << said(ready);
  EXPECT_EQ(drive("focused Record"), "1");
  screenshot("saved");
  drive("press Open");
  EXPECT_EQ(openedPaths(home / "opened"), saved[0].string() + "\n");
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 0.5);
}

// On an 800x600 screen the whole window is there, each control of it on the
// screen.
class RecorderWindowOnASmallScreen : public RecorderWindowTest {
 protected:
  void SetUp() override {
    screenWidth = 800;
    screenHeight = 600;
    RecorderWindowTest::SetUp();
  }
};

TEST_F(RecorderWindowOnASmallScreen, ShowsEveryControl) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  screenshot("small-screen");
  EXPECT_TRUE(onTheScreen(drive("window-place"))) << drive("window-place");
  for (const char* control : {"Record", "Pause", "Stop", "Settings", "State", "What to record", "Sound",
                              "Start delay (seconds)", "Hide this window while recording", "App sound level",
                              "Microphone level", "Recordings", "Open",
                              "Show in folder", "Move to trash"}) {
    const std::string place = drive("place '" + std::string(control) + "'");
    EXPECT_TRUE(onTheScreen(place)) << control << " at " << place;
  }
}

// The settings are checked as scr-host settings checks them, written into
// the shared store, and the chosen output folder is where the next
// recording goes and is listed from; what was chosen to record is kept too.
TEST_F(RecorderWindowTest, SettingsAreCheckedSavedAndUsed) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("press Settings");
  screenshot("settings");
  drive("type 'Custom size' wide");
  drive("press 'Save settings'");
  EXPECT_EQ(drive("wait-text 'Settings note' 'nothing was saved' 20"),
            "Video size must be native (the picture's own size), a shorter side such as 720p or 1080p, or "
            "WIDTHxHEIGHT such as 1280x720, not 'wide'; nothing was saved");
  drive("type 'Output folder' Videos");
  drive("type 'Custom size' 1280x720");
  drive("press 'Save settings'");
  drive("wait-text 'Settings note' 'The output folder must be a whole path' 20");
  const fs::path videos = home / "Videos";
  drive("type 'Output folder' '" + videos.string() + "'");
  drive("set-value 'Frame rate' 24");
  drive("press 'Save settings'");
  drive("wait-text 'Settings note' 'Settings saved' 20");
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_FPS"), "24");
  EXPECT_EQ(stored("SCR_BROADCAST_VIDEO_SIZE"), "1280x720");

  drive("set-value 'Start delay (seconds)' 0");
  drive("press Record");
  drive("wait-text State 'Recording 0:02' 30");
  drive("press Stop");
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

// "Stream to" in the settings: an address with its key in it is refused;
// the key comes from its file, the recording streams there, and the state
// says so beside the recording's. No text of the window holds the key.
TEST_F(RecorderWindowTest, ItStreamsWhereTheSettingsSayWithTheKeyFromItsFile) {
  SCR_REQUIRE(missingTool({"nginx"}).empty(), missingTool({"nginx"}));
  RtmpServer rtmp(home / "rtmp");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  const std::string keyFile = (home / "stream-key").string();
  std::ofstream(keyFile) << kRtmpKey << "\n";
  ::chmod(keyFile.c_str(), 0600);
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("press Settings");
  drive("type 'Stream to' '" + rtmp.address(kRtmpKey) + "'");
  drive("press 'Save settings'");
  drive("wait-text 'Settings note' 'holds the stream' 20");
  const std::string address = "rtmp://127.0.0.1:" + std::to_string(rtmp.port()) + "/live";
  drive("type 'Stream to' '" + address + "'");
  drive("type 'Stream key file' '" + keyFile + "'");
  drive("press 'Save settings'");
  drive("wait-text 'Settings note' 'Settings saved' 20");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_STREAM_ADDRESS"), address);
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_STREAM_KEY_FILE"), keyFile);
  drive("set-value 'Start delay (seconds)' 0");
  drive("press Record");
  EXPECT_NE(drive("wait-text State 'stream live' 30").find("Recording"), std::string::npos);
  const std::string shown = drive("all-text");
  EXPECT_NE(shown.find(address), std::string::npos) << shown;  // the settings' texts are among them
  EXPECT_NE(shown.find("stream live"), std::string::npos) << shown;
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  std::string dump;
  runToEnd("sqlite3 '" + (container / "Library/Preferences/group.scr.recorder.sqlite3").string() + "' .dump", &dump);
  for (const std::string& text : {shown, dump, window->err()}) EXPECT_EQ(text.find(kRtmpKey), std::string::npos) << text;
  auto received = rtmp.received();
  ASSERT_EQ(received.size(), 1u) << rtmp.logs();
  EXPECT_GT(std::atoi(probe(received[0], "-select_streams v -count_packets -show_entries stream=nb_read_packets").c_str()),
            30);
}

// A replay keeps only the last 30 s: nothing is saved until the user asks,
// each save is a recording in the folder while the recording goes on, and
// Save comes after Record, Pause and Stop without moving them.
TEST_F(RecorderWindowTest, AReplaySavesTheLastSecondsWhileItGoesOn) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("press 'Keep only the last 30 s'");
  const Places ready = places(false);
  drive("press Record");
  drive("wait-text State 'Recording 0:02' 30");
  EXPECT_EQ(places(false), ready) << "replay: " << said(places(false)) << "\nready: " << said(ready);
  EXPECT_TRUE(onTheScreen(drive("place 'Save the last 30 s'"))) << drive("place 'Save the last 30 s'");
  EXPECT_TRUE(recordingsIn().empty());
  EXPECT_EQ(drive("wait-text Details 'nothing is written' 10"), "Kept in memory; nothing is written until a save");
  screenshot("replay");
  drive("press 'Save the last 30 s'");
  // Listed at its success signal, once it is whole in the folder.
  const std::string row = drive("rows Recordings 1 30");
  auto saved = recordingsIn();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(row.find(saved[0].filename().string()), std::string::npos) << row;
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 1.0);
  EXPECT_NE(drive("text State").rfind("Recording", 0), std::string::npos) << drive("text State");
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "1");
  EXPECT_EQ(drive("enabled Stop"), "1");
  drive("press Stop");
  drive("wait-text State 'Ready to record' 60");
  // The stop saves nothing more than what was asked for.
  EXPECT_EQ(recordingsIn().size(), 1u);
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_REPLAY"), "on");
}

// What a killed recorder left is offered for recovery, and once saved it
// is listed with the other recordings.
TEST_F(RecorderWindowTest, AKilledRecordingIsOfferedAndRecovered) {
  fs::path left = killedRecording();
  age(left);
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  EXPECT_NE(drive("wait-text Details 'stopped unexpectedly' 20").find("Recover"), std::string::npos);
  drive("press Recover");
  drive("wait-text 'Recordings note' Recovered 60");
  drive("rows Recordings 1 20");
  auto recovered = filesIn("record_screen");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_FALSE(fs::exists(left));
  // The recovered file is selected, and the notice of what waited goes.
  EXPECT_NE(drive("selected Recordings").find(recovered[0].filename().string()), std::string::npos);
  EXPECT_NE(drive("wait-text 'Recordings note' 'Recovered: Screenrecord_' 20").find(recovered[0].filename().string()),
            std::string::npos);
  EXPECT_EQ(drive("text Details"), "");
}

// A window that goes mid-recording (killed, or its session ended) takes its
// recording with it, saved, rather than leaving a recorder nobody can see.
TEST_F(RecorderWindowTest, ARecordingEndsSavedWhenItsWindowIsKilled) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("press Record");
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
  EXPECT_EQ(recordingsIn().size(), 1u);
}

// The recorder counts the delay down itself, from the click: it begins no
// sooner than the count ends, and a Stop during the count records nothing.
TEST_F(RecorderWindowTest, TheRecorderCountsTheDelayAndAStopDuringItRecordsNothing) {
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 4");
  const int64_t pressed = static_cast<int64_t>(std::time(nullptr));
  drive("press Record");
  drive("wait-text State 'Recording starts in' 10");
  std::string recorders;
  runToEnd("pgrep -f '" + kBin + "/scr-broadcast --quiet.* --delay=4'", &recorders);
  EXPECT_FALSE(recorders.empty()) << "no recorder counts the delay";
  drive("press Stop");
  drive("wait-text State 'Ready to record' 20");
  EXPECT_EQ(drive("enabled Record"), "1");
  EXPECT_TRUE(recordingsIn().empty());

  drive("press Record");
  drive("wait-text State 'Recording 0:0' 30");
  EXPECT_GE(std::atoll(stored("SCR_RECORD_SCREEN_LAST_START_TIME").c_str()), pressed + 4);
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  EXPECT_EQ(recordingsIn().size(), 1u);
}

// The meters show what apps play and the microphone, from the window's own
// capture before recording and from what the recorder writes while it
// records; a chosen source that stays silent (here 2 s, --warn-after) is
// warned of while it records, and the warning goes with the recording.
TEST_F(RecorderWindowTest, TheMetersMoveWithAToneAndASilenceIsWarnedOf) {
  const std::string missing = missingTool({"pulseaudio", "pacat", "pactl"});
  SCR_REQUIRE(missing.empty(), missing);
  // PulseAudio with a speaker and a voice sink whose monitor stands for the
  // microphone; nothing plays on the voice.
  auto sound = startPulseAudio({"speaker", "voice"});
  ASSERT_TRUE(sound);
  ASSERT_EQ(runToEnd("pactl set-default-sink speaker"), 0);
  ASSERT_EQ(runToEnd("pactl set-default-source voice.monitor"), 0);
  const std::string tone = (home / "tone.raw").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.2*sin(2*PI*997*t):s=44100:d=60' -f s16le -ac 1 '" +
                     tone + "'"),
            0);
  auto player = start("pacat --playback --raw --format=s16le --rate=44100 --channels=1 --latency-msec=50 -d speaker '" +
                          tone + "'",
                      "player");
  openWindow("--warn-after 2");  // the X server's own screen, with its sound
  drive("wait-text State 'Ready to record' 20");
  // The tone peaks at -14 dB, about three quarters up the meter.
  EXPECT_GT(std::atof(drive("wait-level 'App sound level' above 0.6 20").c_str()), 0.6);
  EXPECT_EQ(drive("wait-level 'Microphone level' below 0.01 5"), "0.00");
  screenshot("meters");
  drive("set-value 'Start delay (seconds)' 0");
  drive("press Record");
  drive("wait-text State 'Recording 0:0' 30");
  // The silent microphone is named; apps' sound, heard, is not.
  const std::string warning = drive("wait-text Warning 'the microphone has been silent for 2 s' 20");
  EXPECT_EQ(warning.find("apps' sound"), std::string::npos) << warning;
  drive("wait-level 'App sound level' above 0.6 10");
  screenshot("warning");
  // The tone stops: the meter falls and apps' sound is named too.
  player.reset();
  drive("wait-level 'App sound level' below 0.01 10");
  drive("wait-text Warning \"apps' sound has been silent for 2 s\" 20");
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  EXPECT_EQ(drive("text Warning"), "");
  EXPECT_EQ(recordingsIn().size(), 1u);
  window.reset();
  sound.reset();
  unsetenv("PULSE_SERVER");
}

// The keys that work from anywhere are offered in the settings, with the way
// they work; one that another program holds is refused with a message while
// the recording runs, and the others pause and resume it from any window.
TEST_F(RecorderWindowTest, KeysFromAnywhereAreOfferedAndARefusedOneIsNamed) {
  std::string problem;
  auto key = parseX11Key("ctrl+alt+s", problem);
  ASSERT_TRUE(key) << problem;
  std::vector<std::string> refused;
  NSErrorRef error;
  auto holder = X11KeyGrab::grab(display, {{"ctrl+alt+s", *key, [] {}}}, refused, error);
  ASSERT_TRUE(holder) << describe(error);
  openWindow("--source test");
  drive("wait-text State 'Ready to record' 20");
  drive("press Settings");
  drive("wait-window Settings 20");
  drive("press Keys");
  EXPECT_EQ(drive("text 'Keys note'").rfind("Off: use the desktop's own custom shortcuts", 0), 0u)
      << drive("text 'Keys note'");
  drive("press 'Keys that work from anywhere'");
  EXPECT_EQ(drive("wait-text 'Keys note' 'Grabbed on the X11 display while a recording runs' 10"),
            "Grabbed on the X11 display while a recording runs");
  // Checked as typed, in --keys' words.
  drive("type 'Stop key' hyper+s");
  EXPECT_EQ(drive("wait-text 'Keys note' 'is not a modifier' 10"),
            "'hyper+s': 'hyper' is not a modifier (ctrl, alt, shift, super)");
  drive("type 'Stop key' ctrl+alt+s");
  screenshot("keys");
  // Closed as the window manager closes a window, so that it covers nothing.
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool search --name '^Settings$' windowactivate --sync"), 0);
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool key alt+F4"), 0);
  drive("set-value 'Start delay (seconds)' 0");
  drive("press Record");
  drive("wait-text State 'Recording 0:0' 30");
  drive("wait-text Warning 'Keys: ctrl+alt+s is held by another program; choose another in the settings' 20");
  drive("press Settings");
  drive("wait-window Settings 20");
  drive("press Keys");
  drive("wait-text 'Keys note' 'In use: grabbed on the X11 display. Refused: ctrl+alt+s is held by another program' 10");
  screenshot("keys-in-use");
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool key alt+F4"), 0);
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool key ctrl+alt+p"), 0);
  drive("wait-text State Paused 20");
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool key ctrl+alt+p"), 0);
  drive("wait-text State Recording 20");
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_KEYS"), "on");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_KEY_STOP"), "ctrl+alt+s");
}

// A window to record is clicked before the countdown, and the state says to
// click it for as long as the user takes; then the countdown, then the
// window's recording.
TEST_F(RecorderWindowTest, AWindowIsClickedBeforeTheCountdown) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  sql("INSERT INTO defaults VALUES('SCR_RECORDER_WINDOW_WHAT', 'window')");
  auto target = start("env DISPLAY=" + display + " " + kBin + "/scr_test_window 1060 300 280 200 00ff00", "target");
  std::string id;
  for (int i = 0; i < 100 && (id = target->out()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(id.empty()) << target->err();
  id.pop_back();
  openWindow("--app-audio none --mic none");
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 2");
  drive("press Record");
  drive("wait-text State 'Click the window to record' 20");
  // Longer than the delay: the countdown has not begun.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(drive("text State"), "Click the window to record (a right click cancels)");
  EXPECT_EQ(drive("enabled Stop"), "1");
  screenshot("click-the-window");
  std::string geometry;
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool getwindowgeometry --shell " + id, &geometry), 0);
  int x = 0, y = 0, width = 0, height = 0;
  for (auto [name, value] : {std::pair{"X=", &x}, std::pair{"Y=", &y}, std::pair{"WIDTH=", &width},
                             std::pair{"HEIGHT=", &height}}) {
    const size_t at = geometry.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << geometry;
    *value = std::atoi(geometry.c_str() + at + 1 + std::strlen(name));
  }
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool mousemove " + std::to_string(x + width / 2) + " " +
                     std::to_string(y + height / 2) + " click 1"),
            0);
  drive("wait-text State 'Recording starts in' 10");
  drive("wait-text State 'Recording 0:0' 30");
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  auto saved = recordingsIn();
  ASSERT_EQ(saved.size(), 1u);
  // The window, with the frame the window manager gave it.
  int videoWidth = 0, videoHeight = 0;
  std::sscanf(probe(saved[0], "-select_streams v -show_entries stream=width,height").c_str(), "%d,%d", &videoWidth,
              &videoHeight);
  EXPECT_GE(videoWidth, 280);
  EXPECT_LT(videoWidth, 400);
  EXPECT_GE(videoHeight, 200);
  EXPECT_LT(videoHeight, 300);
}

// A region dragged on the screen is what is recorded, at its size.
TEST_F(RecorderWindowTest, ARegionDraggedOnTheScreenIsRecorded) {
  openWindow("--app-audio none --mic none");  // the X server's own screen, without sound
  drive("wait-text State 'Ready to record' 20");
  drive("set-value 'Start delay (seconds)' 0");
  drive("press 'Select a region'");
  drive("wait-window 'Select a region' 20");
  screenshot("selecting-a-region");
  drive("drag 100 120 500 420");
  drive("press Record");
  drive("wait-text State 'Recording 0:01' 30");
  drive("press Stop");
  drive("wait-text State 'Recording saved' 60");
  auto saved = recordingsIn();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "400,300\n");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_WHAT"), "region");
  EXPECT_EQ(stored("SCR_RECORDER_WINDOW_REGION"), "400x300+100+120");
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
  drive("press Record");
  drive("wait-text State 'The recording failed' 30");
  const std::string failure = drive("text Failure");
  EXPECT_NE(failure.find("missing.mp4"), std::string::npos) << failure;
  EXPECT_EQ(drive("enabled Record"), "1");
  screenshot("failed");
  EXPECT_TRUE(recordingsIn().empty());
}

}  // namespace
