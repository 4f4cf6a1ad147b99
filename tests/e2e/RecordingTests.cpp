// The recorder end to end: recording, stopping, failing, bad input.

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>

#include "e2e/E2ETest.h"
#include "fakes/NotificationServer.h"

namespace {

class RecordingTest : public E2ETest {};

TEST_F(RecordingTest, ABroadcastIsSavedAndReported) {
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  auto watch = startWatch();
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 5", nullptr, &err), 0) << err;

  // The host app saw 1, 2, 4 and then the success signal.
  std::string events = std::regex_replace(stopWatch(*watch), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"), "");
  EXPECT_EQ(events,
            "state 0 (unknown)\nstate 1 (recording)\nstate 2 (finishing)\nstate 4 (completed)\n"
            "signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS\n");
  EXPECT_NE(err.find("成功添加推送"), std::string::npos) << err;
  // The recorder ends once the file is saved; its notice, due a second
  // after the save, comes after it has gone.
  EXPECT_TRUE(notices.shown().empty()) << "the recorder stayed for its notice";
  auto shown = notices.shownOnce(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].userInfo["video"], "Screenrecord_" + today() + ".mp4");

  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename(), "Screenrecord_" + today() + ".mp4");
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=codec_name,width,height"), "h264,720,1556\n");
  EXPECT_EQ(probe(saved[0], "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
            "aac,44100,1\naac,44100,1\n");
  // Players list the sound tracks by name.
  EXPECT_EQ(probe(saved[0], "-select_streams a -show_entries stream_tags=handler_name"), "App audio\nMicrophone\n");
  // The index comes before the media (a browser plays while it loads), and
  // the last frame has a duration (it lasts until the stop).
  std::ifstream file(saved[0], std::ios::binary);
  char head[40] = {};
  file.read(head, sizeof head);
  EXPECT_EQ(std::string(head + 36, 4), "moov");
  std::string lastDurations = probe(saved[0], "-select_streams v -show_entries packet=duration");
  EXPECT_GT(std::atoi(lastDurations.substr(lastDurations.rfind('\n', lastDurations.size() - 2) + 1).c_str()), 0)
      << "the last frame of 90000ths: " << lastDurations.substr(lastDurations.size() - 20);
  double video = streamSeconds(saved[0], "v:0");
  // --duration 5: most of it even on a busy machine.
  EXPECT_GT(video, 3.0);
  // 60 offered a second, paced to 30: never above the cap, and not thinned
  // below it but by a busy writer.
  EXPECT_LE(videoFrames(saved[0]), std::ceil(video * 30) + 1);
  expectOnlyABusyWriterLostFrames(saved[0], err, 30);
  EXPECT_NEAR(streamSeconds(saved[0], "a:0"), video, 0.1);
  EXPECT_NEAR(streamSeconds(saved[0], "a:1"), video, 0.1);
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_GE(std::stoll(stored("SCR_RECORD_SCREEN_LAST_WRITE_TIME")), std::stoll(stored("SCR_RECORD_SCREEN_LAST_START_TIME")) + 3);
}

// The saved recording's notice: a click opens the file, "Show in folder" its
// folder, after the recorder has gone; a signal from another peer than the
// notification server is not the user's choice.
TEST_F(RecordingTest, TheNoticeOpensTheRecordingOrItsFolder) {
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  // xdg-open as the desktop has it, noting what it was asked to open.
  fs::path tools = home / "tools", opened = home / "opened";
  standInOpener(tools, opened);
  const std::string withTools = "env PATH=" + tools.string() + ":" + std::getenv("PATH") + " ";
  auto answered = [&](const std::string& expected, const std::function<void()>& choose) {
    for (int i = 0; i < 100; ++i) {
      choose();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fs::exists(opened)) break;
    }
    // The first line: a slow opener may have been asked twice.
    const std::string text = openedPaths(opened);
    fs::remove(opened);
    return text.substr(0, text.find('\n')) == expected;
  };

  ASSERT_EQ(runToEnd(withTools + kBin + "/scr-broadcast --source test --duration 1 --quiet"), 0);
  auto shown = notices.shownOnce(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open", "show-in-folder", "Show in folder"}));
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // Another peer's signal, sent while the answerer waits, opens nothing.
  sd_bus* stranger = nullptr;
  ASSERT_GE(sd_bus_open_user(&stranger), 0);
  for (int i = 0; i < 20; ++i) {
    sd_bus_emit_signal(stranger, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                       "us", shown[0].id, "default");
    sd_bus_flush(stranger);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sd_bus_flush_close_unref(stranger);
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_TRUE(answered(saved[0].string(), [&] { notices.invoke(shown[0].id, "default"); }));

  ASSERT_EQ(runToEnd(withTools + kBin + "/scr-broadcast --source test --duration 1 --quiet"), 0);
  shown = notices.shownOnce(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(answered(saved[0].parent_path().string(), [&] { notices.invoke(shown[1].id, "show-in-folder"); }));
}

TEST_F(RecordingTest, TheHostStopsARecordingAndTheNextOneIsNumbered) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host settings --fps 10"), 0);
  std::string firstErr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
    ASSERT_TRUE(waitForState("1"));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::string out;
    EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 10", &out), 0) << out;
    EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    // It names the file that reached the recordings folder.
    EXPECT_NE(out.find("the recording is saved: " + (container / "record_screen").string()), std::string::npos) << out;
    if (round == 0) firstErr = broadcast->err();
  }
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].filename(), "Screenrecord_" + today() + ".mp4");
  EXPECT_EQ(saved[1].filename(), "Screenrecord_" + today() + "_1.mp4");
  // 10 frames a second over the recording's length.
  double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GT(seconds, 3.0);
  EXPECT_LE(videoFrames(saved[0]), std::ceil(seconds * 10) + 1);
  expectOnlyABusyWriterLostFrames(saved[0], firstErr, 10);
}

TEST_F(RecordingTest, StopsTogetherFinishOnceAndASecondCtrlCWaitsForTheFile) {
  auto watch = startWatch();
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto hostStop = start(kBin + "/scr-host stop", "stop");
  broadcast->signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  broadcast->signal(SIGINT);  // the impatient second Ctrl-C
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(hostStop->wait(), 0);
  expectOneFinish(stopWatch(*watch));
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 1.0);  // recorded until the stop, not cut short
}

TEST_F(RecordingTest, ADiskThatFillsFailsTheRecordingButKeepsWhatWasWritten) {
  std::string err;
  // 400 kB of file: the video outgrows it within a second or two.
  int status = runToEnd("sh -c 'trap \"\" XFSZ; ulimit -f 400; exec " + kBin + "/scr-broadcast --source test --duration 4'", nullptr, &err);
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
  EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find("File too large"), std::string::npos)
      << stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG");
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  auto kept = filesIn("tmp_record_screen");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_GT(std::stod(probe(kept[0], "-show_entries format=duration")), 0.0);
  EXPECT_TRUE(filesIn("record_screen").empty());
}

TEST_F(RecordingTest, AKilledRecorderLeavesAPlayableFile) {
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  broadcast->signal(SIGKILL);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  broadcast->wait();
  auto left = filesIn("tmp_record_screen");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GE(std::stod(probe(left[0], "-show_entries format=duration")), elapsed - 2.0);
  EXPECT_EQ(probe(left[0], "-select_streams v -show_entries stream=codec_name"), "h264\n");
  // The next recording is unaffected.
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1"), 0);
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(RecordingTest, BadInputGetsAClearErrorAndChangesNothing) {
  struct Case {
    std::string command;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"scr-broadcast --duration abc", 2, "--duration needs a number of seconds"},
      {"scr-broadcast --duration -1", 2, "--duration"},
      {"scr-broadcast --duration 0", 2, "--duration needs a number of seconds above 0"},
      {"scr-broadcast --source file:/nonexistent.mp4 --screen 390x844", 2, "--screen sets the size of the test picture"},
      {"scr-broadcast --source screen --screen 390x844", 2, "takes its size from the display"},
      {"scr-broadcast --screen 0x844", 2, "--screen"},
      {"scr-broadcast --screen 390x844@300", 2, "8192"},
      {"scr-broadcast --source camera", 2, "--source"},
      {"scr-broadcast --frobnicate", 2, "frobnicate"},
      {"scr-host settings --fps abc", 2, "not 'abc'"},
      {"scr-host settings --fps 2.5", 2, "--fps needs a whole number"},
      {"scr-host settings --fps 25 --bitrate 99999999999999999999", 2, "--bitrate needs a whole number"},
      {"scr-host stop --wait -3", 2, "--wait"},
      {"scr-host stop --wait nan", 2, "--wait needs a number of seconds from 0 to 86400"},
      {"scr-host stop --wait 1e9", 2, "--wait needs a number of seconds"},
      {"scr-host stop --wait soon", 2, "not 'soon'"},
      {"scr-host nothing", 2, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/" + c.command, nullptr, &err), c.status);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(container / "Library/Preferences/group.scr.recorder.sqlite3") &&
               !sql("SELECT key FROM defaults").empty());
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --help", &out), 0);
  for (const char* option : {"--source", "--duration", "--screen", "Example"}) EXPECT_NE(out.find(option), std::string::npos);
}

// The host's own settings command refuses what no recording could take, and
// writes nothing; what some screens can take is written, with a warning.
TEST_F(RecordingTest, SettingsNoRecordingCanTakeAreRefusedWhenWritten) {
  struct Case {
    std::string options;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"--bitrate 800000001", 2, "--bitrate 800000001 is above the most the recorder takes"},
      {"--width 2 --height 1280", 2, "the standard size 2x1280"},
      {"--width 100000 --height 16388", 2, "cannot be recorded on any screen"},
      {"--bitrate 800000000", 0, ""},
      {"--width 20000 --height 1080", 0, ""},
      // The stored width 20000 with a new height of 20000: no screen takes it.
      {"--height 20000", 2, "the standard size 20000x20000"},
      {"--width 0", 0, ""},
      {"--height 2", 0, ""},  // the width is 0: the default size
  };
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string before = sql("SELECT key, value FROM defaults ORDER BY key");
    std::string out, err;
    EXPECT_EQ(runToEnd(kBin + "/scr-host settings " + c.options, &out, &err), c.status) << out << err;
    if (c.status != 0) {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_NE(err.find("nothing written"), std::string::npos) << err;
      EXPECT_EQ(sql("SELECT key, value FROM defaults ORDER BY key"), before);
    }
  }
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_WIDTH"), "0");
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_HEIGHT"), "2");
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_BITRATE"), "800000000");
}

// --output: once the recorder has reported success, the recording moves
// into the folder asked for (keeping its name, or the next free one) or to
// the file name asked for, also on another file system, with the mode the
// user's umask gives a new file; the summary and the notice name the file
// where it went. A path that cannot take it is refused before anything
// starts; a move that fails once the recording is saved is told, quiet or
// not, with an exit status of its own, and the recording stays saved.
TEST_F(RecordingTest, TheRecordingIsSavedWhereTheUserAsked) {
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  const fs::path videos = home / "Videos", otherDisk = fs::path("/dev/shm") / ("scr-output-" + std::to_string(::getpid()));
  fs::create_directories(videos);
  fs::create_directories(otherDisk);
  const std::string name = "Screenrecord_" + today();
  struct Case {
    std::string output;
    fs::path lands;
  };
  const Case cases[] = {
      {videos.string(), videos / (name + ".mp4")},
      {videos.string() + "/", videos / (name + "_1.mp4")},
      {(home / "talk.mp4").string(), home / "talk.mp4"},
      {otherDisk.string(), otherDisk / (name + ".mp4")},
      {otherDisk.string(), otherDisk / (name + "_1.mp4")},
  };
  size_t notified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::string err;
    EXPECT_EQ(runToEnd("sh -c \"umask 027; exec " + kBin + "/scr-broadcast --source test --duration 1 --output '" +
                           c.output + "'\"",
                       nullptr, &err),
              0)
        << err;
    EXPECT_TRUE(fs::exists(c.lands)) << err;
    EXPECT_NE(err.find("saved " + c.lands.string()), std::string::npos) << err;
    EXPECT_GT(videoFrames(c.lands), 0);
    EXPECT_EQ(fs::status(c.lands).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto shown = notices.shownOnce(++notified);
    ASSERT_EQ(shown.size(), notified);
    EXPECT_EQ(shown.back().userInfo, (std::map<std::string, std::string>{{"video", c.lands.filename().string()}}));
    EXPECT_EQ(shown.back().summary, "Recording completed！");
    EXPECT_TRUE(filesIn("record_screen").empty());
    EXPECT_TRUE(filesIn("Library/Placements").empty());
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  }
  const std::pair<std::string, std::string> refused[] = {
      {(home / "talk.mp4").string(), "exists already"},
      {(home / "nowhere/talk.mp4").string(), "there is no folder"},
      {(home / "nowhere").string() + "/", "there is no such folder"},
  };
  for (const auto& [output, says] : refused) {
    SCOPED_TRACE(output);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1 --output '" + output + "'", nullptr, &err), 2);
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  // Places that take no file, found only when the move is tried: a name
  // too long for the file system, a folder of the kernel's.
  const std::string unmovable[] = {(otherDisk / (std::string(250, 'x') + ".mp4")).string(), "/proc/self/talk.mp4"};
  for (const auto& output : unmovable) {
    SCOPED_TRACE(output);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1 --quiet --output '" + output + "'", nullptr, &err),
              4);
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u) << err;
    EXPECT_NE(err.find("could not be moved to " + output), std::string::npos) << err;
    EXPECT_NE(err.find("it is saved in " + saved[0].string()), std::string::npos) << err;
    EXPECT_GT(videoFrames(saved[0]), 0);
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    fs::remove(saved[0]);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(otherDisk), fs::directory_iterator()), 2) << "no unfinished copy";
  fs::remove_all(otherDisk);
}

// Without a desktop, plain scr-broadcast (the screen by default) says how to
// record one, or the test picture.
TEST_F(RecordingTest, WithoutADesktopTheDefaultSaysWhatToDo) {
  std::string err;
  EXPECT_EQ(runToEnd("env -u DISPLAY -u WAYLAND_DISPLAY " + kBin + "/scr-broadcast --duration 1", nullptr, &err), 2);
  EXPECT_NE(err.find("No screen to record"), std::string::npos) << err;
  EXPECT_NE(err.find("--source test"), std::string::npos) << err;
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
}

// The file ends at the stop's instant: its length, as the container and
// each track tell it, is within a frame interval of what --duration asked
// (also across a pause, which is left out), and after a stop from the host
// app no track runs past the picture.
TEST_F(RecordingTest, AFileLastsWithinAFrameOfWhatWasAsked) {
  struct Case {
    const char* name;
    std::string arguments;
    int fps;
    double asked;  // 0: the host app stops it
    bool paused;
  };
  const Case cases[] = {
      {"--duration 1 at 30 frames a second", "--duration 1", 30, 1.0, false},
      {"--duration 2.5 at 10", "--duration 2.5 --fps 10", 10, 2.5, false},
      {"--duration 2 at 60", "--duration 2 --fps 60", 60, 2.0, false},
      {"--duration 3 with a pause", "--duration 3", 30, 3.0, true},
      {"stopped by the host app", "", 30, 0, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = home / ("length-" + std::to_string(round++) + ".mp4");
    auto broadcast = start(kBin + "/scr-broadcast --source test --quiet --output '" + file.string() + "' " + c.arguments,
                           "broadcast");
    ASSERT_TRUE(waitForState("1")) << broadcast->err();
    if (c.paused) {
      ASSERT_EQ(runToEnd(kBin + "/scr-host pause"), 0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ASSERT_EQ(runToEnd(kBin + "/scr-host resume"), 0);
    }
    if (c.asked == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::string out;
      EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 30", &out), 0) << out;
    }
    ASSERT_EQ(broadcast->wait(), 0) << broadcast->err();
    ASSERT_TRUE(fs::exists(file)) << broadcast->err();
    const double frame = 1.0 / c.fps;
    const double video = streamSeconds(file, "v:0");
    const double length = c.asked > 0 ? c.asked : video;
    if (c.asked > 0) EXPECT_NEAR(video, length, frame) << "the video";
    EXPECT_NEAR(std::stod(probe(file, "-show_entries format=duration")), length, frame) << "the file";
    for (const char* track : {"a:0", "a:1"}) EXPECT_NEAR(streamSeconds(file, track), length, frame) << track;
  }
}

// Paused from the host app's side and resumed with toggle: the file leaves
// the paused time out, and its sound stays with its picture. --delay counts
// down before the recording begins.
TEST_F(RecordingTest, APausedRecordingLeavesThePauseOut) {
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host pause", nullptr, &out), 2) << "no recorder runs";
  using Clock = std::chrono::steady_clock;
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(runToEnd(kBin + "/scr-host pause"), 0);
  auto pausedIs = [&](const char* value) {
    for (int i = 0; i < 200 && stored("SCR_BROADCAST_PAUSED") != value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return stored("SCR_BROADCAST_PAUSED") == value;
  };
  ASSERT_TRUE(pausedIs("1"));
  const auto pausedAt = Clock::now();
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &out), 0);
  EXPECT_NE(out.find("1 (recording, paused)"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(runToEnd(kBin + "/scr-host toggle"), 0);
  ASSERT_TRUE(pausedIs("0"));
  const auto resumedAt = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 60", &out), 0) << out;
  const auto ended = Clock::now();
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // The time it ran less the time it was seen paused (3 s or more): on a
  // busy machine the requests take longer, but the pause is never in it.
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double ran = seconds(ended - began), paused = seconds(resumedAt - pausedAt);
  double video = streamSeconds(saved[0], "v:0");
  EXPECT_GT(video, 3.0);
  EXPECT_LT(video, ran - paused + 0.5) << "ran " << ran << " s, paused " << paused << " s";
  for (const char* track : {"a:0", "a:1"}) EXPECT_NEAR(streamSeconds(saved[0], track), video, 0.25) << track;

  fs::remove(saved[0]);
  const auto delayed = Clock::now();
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source test --delay 2 --duration 1"), 0);
  EXPECT_GE(Clock::now() - delayed, std::chrono::seconds(3));
  saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_LT(streamSeconds(saved[0], "v:0"), 1.6);
}

// The host app's stop is heard from the recorder's start: one during the
// countdown ends the broadcast before anything is recorded or stored, as
// Ctrl-C there does.
TEST_F(RecordingTest, AStopDuringTheCountdownEndsTheBroadcast) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  const std::pair<std::string, int> doors[] = {{"the host app", 0}, {"Ctrl-C", SIGINT}};
  for (const auto& [door, signal] : doors) {
    SCOPED_TRACE(door);
    fs::remove(container / "recorder.lock");
    auto broadcast = start(kBin + "/scr-broadcast --source test --delay 30", "delayed");
    // It listens before it takes the app group's recorder lock.
    for (int i = 0; i < 800 && !fs::exists(container / "recorder.lock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (signal) {
      broadcast->signal(signal);
    } else {
      EXPECT_EQ(runToEnd(kBin + "/scr-host stop"), 0);
    }
    EXPECT_EQ(broadcast->wait(std::chrono::seconds(20)), 0) << broadcast->err();
    EXPECT_NE(broadcast->err().find("stopped before the recording began"), std::string::npos) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "");
    EXPECT_TRUE(filesIn("record_screen").empty());
    EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  }
}

// A stop posted while the recorder is still loading, before it is on the
// bus, is not lost: scr-host stop leaves its time in the store. A stop made
// before the recorder was launched is not its stop.
TEST_F(RecordingTest, AStopPostedAsTheRecorderLaunchesEndsIt) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop"), 0);  // an earlier request, and the store
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto broadcast = start(kBin + "/scr-broadcast --source test --duration 20", "launching");
    EXPECT_EQ(runToEnd(kBin + "/scr-host stop"), 0);
    EXPECT_EQ(broadcast->wait(std::chrono::seconds(40)), 0) << broadcast->err();
    // Stopped before it began, or saved short of the 20 s it was given.
    if (broadcast->err().find("stopped before the recording began") == std::string::npos) {
      auto saved = filesIn("record_screen");
      ASSERT_FALSE(saved.empty()) << broadcast->err();
      EXPECT_LT(streamSeconds(saved.back(), "v:0"), 10.0) << "the stop was lost";
      for (auto& file : saved) fs::remove(file);
    }
  }
  // The requests before it are not a later recorder's.
  auto later = start(kBin + "/scr-broadcast --source test --duration 1", "after the requests");
  EXPECT_EQ(later->wait(std::chrono::seconds(30)), 0) << later->err();
  EXPECT_EQ(later->err().find("stopped before the recording began"), std::string::npos) << later->err();
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

// On a terminal the recorder's own lines (here the notice's log line) take
// the status line's row, which is drawn again below them: no line lands in
// the middle of the status line.
TEST_F(RecordingTest, LogLinesNeverBreakTheStatusLine) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v script'") == 0, "script (util-linux) is not installed");
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  std::string out;
  EXPECT_EQ(runToEnd("script -qfec '" + kBin + "/scr-broadcast --source test --duration 2' /dev/null", &out), 0)
      << out;
  auto logged = out.find("成功添加推送");
  ASSERT_NE(logged, std::string::npos) << out;
  size_t rowStart = out.find_last_of("\r\n", logged);
  std::string row = out.substr(rowStart + 1, logged - rowStart - 1);
  EXPECT_EQ(row.find("frames"), std::string::npos) << row;
  EXPECT_NE(out.find("frames", logged), std::string::npos) << "the status line is drawn again below it";
}

}  // namespace
