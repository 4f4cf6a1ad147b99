// A replay broadcast end to end (scr-broadcast --replay): what a save holds,
// what the host app hears of it, and how saves share the broadcast.

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/E2ETest.h"
#include "fakes/NotificationServer.h"

namespace {

class ReplayTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // A small test picture and video keep the long broadcasts cheap.
    ASSERT_EQ(runToEnd(kBin + "/scr-host settings --width 320 --height 240"), 0);
  }
  std::unique_ptr<Process> startReplay(const std::string& options, const std::string& prefix = "") {
    return start(prefix + kBin + "/scr-broadcast --source test --screen 160x120@2 " + options, "broadcast");
  }
  // The piece saved after `before`, once it is in the folder.
  fs::path waitForPiece(const std::vector<fs::path>& before) {
    for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      for (auto& file : filesIn("record_screen")) {
        if (std::find(before.begin(), before.end(), file) == before.end()) return file;
      }
    }
    return {};
  }
  // The hashes of a file's video packets: a piece copies the encoder's
  // packets, so two pieces that hold the same moment share some.
  std::set<std::string> videoPackets(const fs::path& file) {
    std::string out;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0:v -c copy -f framemd5 -", &out);
    std::istringstream lines(out);
    std::set<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') hashes.insert(line.substr(line.rfind(',') + 1));
    }
    return hashes;
  }
  // A piece as a recording is: a key frame first, both sound tracks from
  // the same instant and as long as the picture, the tracks' names, the
  // index first.
  void expectARecordingsLayout(const fs::path& piece) {
    EXPECT_EQ(probe(piece, "-select_streams v -show_frames -read_intervals %+#1 -show_entries frame=key_frame,pts_time"),
              "1,0.000000\n");
    const std::string starts = probe(piece, "-select_streams a -show_entries stream=start_time");
    EXPECT_EQ(starts.substr(0, starts.find('\n')), starts.substr(starts.find('\n') + 1, starts.find('\n')))
        << starts;
    EXPECT_LT(std::stod(starts), 1024.0 / 44100 + 0.001) << starts;
    const double video = streamSeconds(piece, "v:0");
    for (const char* track : {"a:0", "a:1"}) EXPECT_NEAR(streamSeconds(piece, track), video, 0.1) << track;
    EXPECT_EQ(probe(piece, "-show_entries stream=codec_name"), "h264\naac\naac\n");
    EXPECT_EQ(probe(piece, "-select_streams a -show_entries stream_tags=handler_name"), "App audio\nMicrophone\n");
    std::ifstream file(piece, std::ios::binary);
    char head[40] = {};
    file.read(head, sizeof head);
    EXPECT_EQ(std::string(head + 36, 4), "moov");
  }
};

// After 25 s with --replay 10, a save holds the last 10 s (at most one
// key-frame interval more); the broadcast goes on (state 1) and the host app
// hears the success signal and the user gets the notice for that piece. A
// save while paused holds what came before the pause. The stop then saves
// nothing more, and says so only by state 4.
TEST_F(ReplayTest, ASaveHoldsTheLastSecondsAndTheBroadcastGoesOn) {
  NotificationServer notices;
  ASSERT_TRUE(notices.start());
  auto watch = startWatch();
  auto broadcast = startReplay("--replay 10");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::seconds(25));
  ASSERT_EQ(runToEnd(kBin + "/scr-host save-replay"), 0);
  fs::path first = waitForPiece({});
  ASSERT_FALSE(first.empty()) << broadcast->err();
  EXPECT_EQ(first.filename(), "Screenrecord_" + today() + ".mp4");
  const double seconds = streamSeconds(first, "v:0");
  EXPECT_GE(seconds, 10.0 - 1 / 30.0);
  EXPECT_LE(seconds, 11.0 + 1 / 30.0);
  expectARecordingsLayout(first);
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "1");

  ASSERT_EQ(runToEnd(kBin + "/scr-host pause"), 0);
  for (int i = 0; i < 200 && stored("SCR_BROADCAST_PAUSED") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(stored("SCR_BROADCAST_PAUSED"), "1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(runToEnd(kBin + "/scr-host save-replay"), 0);
  fs::path paused = waitForPiece({first});
  ASSERT_FALSE(paused.empty()) << broadcast->err();
  EXPECT_GE(streamSeconds(paused, "v:0"), 10.0 - 1 / 30.0);
  EXPECT_LE(streamSeconds(paused, "v:0"), 11.0 + 1 / 30.0) << "the paused second is left out";
  expectARecordingsLayout(paused);
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "1");

  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 60", &out), 0) << out;
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(filesIn("record_screen").size(), 2u);
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  const std::string events = stopWatch(*watch);
  EXPECT_EQ(occurrences(events, "signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"), 2) << events;
  EXPECT_EQ(occurrences(events, "state 4 (completed)"), 1) << events;
  EXPECT_EQ(occurrences(events, "state 3"), 0) << events;
  // Both signals came while the broadcast still recorded.
  EXPECT_LT(events.rfind("signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"), events.find("state 2 (finishing)")) << events;
  auto shown = notices.shownOnce(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Recording completed！");
  EXPECT_EQ(shown[0].userInfo["video"], first.filename().string());
  EXPECT_EQ(shown[1].userInfo["video"], paused.filename().string());
  EXPECT_NE(broadcast->err().find("replay: 2 saved, 0 with nothing new, 0 failed, 0 refused"), std::string::npos)
      << broadcast->err();
}

// A piece runs up to the moment of its save, not to the last key frame
// before it: the screen turns green, and half a second later (by the test's
// clock, at least) the save is asked; the piece ends green, with at least
// those 0.5 s of green, less a frame interval for the grab to see the change
// and one for where the piece ends.
TEST_F(ReplayTest, APieceEndsAtTheMomentOfItsSave) {
  SCR_REQUIRE(missingTool({"Xvfb", "xsetroot"}).empty(), missingTool({"Xvfb", "xsetroot"}));
  std::string display;
  auto xserver = startXServer("-screen 0 320x240x24", display);
  ASSERT_TRUE(xserver);
  ASSERT_EQ(runToEnd("xsetroot -display " + display + " -solid red"), 0);
  auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display +
                             " --mic none --app-audio none --fps 30 --replay 3",
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));  // mid-way between two key frames, most likely
  ASSERT_EQ(runToEnd("xsetroot -display " + display + " -solid green"), 0);
  const auto changed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
  ASSERT_EQ(runToEnd(kBin + "/scr-host save-replay"), 0);
  fs::path piece = waitForPiece({});
  ASSERT_FALSE(piece.empty()) << broadcast->err();
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop --wait 60"), 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  // Each frame's colour, from one pixel of it.
  std::string pixels;
  runToEnd("ffmpeg -v error -i '" + piece.string() + "' -vf scale=1:1 -f rawvideo -pix_fmt rgb24 -", &pixels);
  const size_t frames = pixels.size() / 3;
  ASSERT_GT(frames, 30u);
  auto green = [&](size_t frame) {
    return static_cast<uint8_t>(pixels[frame * 3 + 1]) > 100 && static_cast<uint8_t>(pixels[frame * 3]) < 60;
  };
  EXPECT_FALSE(green(0)) << "the piece begins before the change";
  size_t greenFrames = 0;
  while (greenFrames < frames && green(frames - 1 - greenFrames)) ++greenFrames;
  ASSERT_GT(greenFrames, 0u) << "the last frame shows the change made before the save";
  const double frameInterval = streamSeconds(piece, "v:0") / static_cast<double>(frames);
  EXPECT_GE(greenFrames * frameInterval, gap - 2 * frameInterval)
      << greenFrames << " green frames of " << frames << "; " << broadcast->err();
}

// With --replay-keep a save starts where the last one ended: no video packet
// is in two pieces; with --replay-save-on-stop the stop saves the rest as a
// recording's finish does.
TEST_F(ReplayTest, KeptPiecesNeverOverlapAndTheStopSavesTheLast) {
  auto watch = startWatch();
  auto broadcast = startReplay("--replay 2 --replay-keep --replay-save-on-stop");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(runToEnd(kBin + "/scr-host save-replay"), 0);
  fs::path first = waitForPiece({});
  ASSERT_FALSE(first.empty()) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 60", &out), 0) << out;
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 2u) << broadcast->err();
  fs::path last = saved[0] == first ? saved[1] : saved[0];
  expectARecordingsLayout(last);
  std::set<std::string> one = videoPackets(first), two = videoPackets(last);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  for (const auto& hash : two) EXPECT_EQ(one.count(hash), 0u) << "a moment saved twice";
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  const std::string events = stopWatch(*watch);
  EXPECT_EQ(occurrences(events, "signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"), 2) << events;
  EXPECT_EQ(occurrences(events, "state 4 (completed)"), 1) << events;
}

// Saves asked 100 times a second on a disk whose every sync takes 1.5 s:
// one save at a time, every other request refused with a message, each
// counted; the intake goes on meanwhile, so the piece the stop saves has
// every frame of its seconds.
TEST_F(ReplayTest, SavesAskedAHundredTimesASecondAreOneAtATimeAndCounted) {
  auto broadcast = startReplay("--replay 2 --replay-save-on-stop", "env LD_PRELOAD=" + kBin + "/libscr_slow_sync.so " +
                                                                      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ");
  ASSERT_TRUE(waitForState("1", std::chrono::seconds(60))) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(runToEnd("sh -c 'for i in $(seq 100); do dbus-send --session --type=signal /scr/recorder/darwin "
                     "scr.recorder.Darwin.Notification string:SCR_BROADCAST_NOTI_SAVE_REPLAY; sleep 0.01; done'"),
            0);
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 60", &out), 0) << out;
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  const std::string err = broadcast->err();
  long saved = -1, nothingNew = -1, failed = -1, refused = -1;
  auto at = err.find("replay: ");
  ASSERT_NE(at, std::string::npos) << err;
  std::sscanf(err.c_str() + at, "replay: %ld saved, %ld with nothing new, %ld failed, %ld refused", &saved, &nothingNew,
              &failed, &refused);
  EXPECT_EQ(saved + nothingNew + failed + refused, 100) << err;
  EXPECT_EQ(failed, 0) << err;
  EXPECT_GE(saved, 1) << err;
  EXPECT_GE(refused, 1) << err;
  EXPECT_EQ(occurrences(err, "a save of the replay is under way; this request is left out"), refused) << err;
  // The saved pieces, and the stop's.
  auto pieces = filesIn("record_screen");
  ASSERT_EQ(static_cast<long>(pieces.size()), saved + 1) << err;
  for (const auto& piece : pieces) {
    const double seconds = streamSeconds(piece, "v:0");
    EXPECT_GE(seconds, 2.0 - 1 / 30.0) << piece;
    EXPECT_GE(videoFrames(piece), static_cast<int>(seconds * 30 * 3 / 4)) << piece;
  }
}

TEST_F(ReplayTest, ASaveWithoutAReplayBroadcastIsExplained) {
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-host save-replay", nullptr, &err), 2) << "no recorder runs";
  EXPECT_NE(err.find("no recording is running"), std::string::npos) << err;
  auto broadcast = start(kBin + "/scr-broadcast --source test --screen 160x120@2", "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(runToEnd(kBin + "/scr-host save-replay"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop --wait 60"), 0);
  EXPECT_EQ(broadcast->wait(), 0);
  EXPECT_NE(broadcast->err().find("there is no replay to save"), std::string::npos) << broadcast->err();
  EXPECT_EQ(filesIn("record_screen").size(), 1u) << "the recording, whole";
  for (const char* bad : {"--replay 0", "--replay 601", "--replay abc", "--replay-keep", "--replay-save-on-stop"}) {
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test " + bad, nullptr, &err), 2) << bad;
    EXPECT_NE(err.find("--replay"), std::string::npos) << bad << ": " << err;
  }
}

}  // namespace
