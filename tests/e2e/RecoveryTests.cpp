// scr-host recover against every kind of leftover: live files, stubs, torn
// ends, regular files, unfinished copies, planted links, two runs at once,
// and the state a killed recorder left behind, paused or not.

#include <fstream>

#include "e2e/E2ETest.h"

namespace {

class RecoveryTest : public E2ETest {
 protected:
  int recover(std::string* out = nullptr, std::string* err = nullptr) {
    return runToEnd(kBin + "/scr-host recover", out, err);
  }
  // ffmpeg's complaints when decoding the whole file; empty when it plays cleanly.
  std::string decodeErrors(const fs::path& file) {
    std::string err;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -f null -", nullptr, &err);
    return err;
  }
};

TEST_F(RecoveryTest, AFileThatChangedJustNowIsLeftAloneEvenWithoutALock) {
  fs::path left = killedRecording();
  // A copy that nobody locks, changed a moment ago: as a recorder that could
  // not lock its file would leave it.
  fs::path unlocked = left.parent_path() / "0000-unlocked.mp4";
  fs::copy_file(left, unlocked);
  age(left);
  std::string out;
  EXPECT_EQ(recover(&out), 0) << out;
  EXPECT_NE(out.find("skipped " + unlocked.string() + ": it changed"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(unlocked));
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(RecoveryTest, WhatCannotBeSavedIsNeverDeleted) {
  fs::path left = killedRecording();
  // Only the header: nothing in it can be played.
  fs::path stub = left.parent_path() / "0000-stub.mp4";
  fs::copy_file(left, stub);
  fs::resize_file(stub, 3000);
  age(stub);
  age(left);
  std::string out;
  EXPECT_EQ(recover(&out), 0) << out;
  EXPECT_NE(out.find("set aside " + stub.string()), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(stub.string() + ".unplayable"));
  EXPECT_EQ(fs::file_size(stub.string() + ".unplayable"), 3000u);
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
  // Reported once: the next run has nothing to do.
  EXPECT_EQ(recover(&out), 0) << out;
  EXPECT_NE(out.find("nothing to recover"), std::string::npos) << out;
}

TEST_F(RecoveryTest, ATornLastPacketIsLeftOut) {
  fs::path left = killedRecording(2.0);
  // Cut the file in the middle of its last packet, as a full disk does.
  fs::resize_file(left, fs::file_size(left) - 700);
  age(left);
  EXPECT_EQ(recover(), 0);
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(decodeErrors(saved[0]), "");
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 1.0);
}

TEST_F(RecoveryTest, ARegularFileKeepsItsAudioWhereItWas) {
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 2"), 0);
  auto finished = filesIn("record_screen");
  ASSERT_EQ(finished.size(), 1u);
  // A finished file that stayed in the temporary folder (a failed move).
  fs::path kept = container / "tmp_record_screen" / "0000-kept.mp4";
  fs::create_directories(kept.parent_path());
  fs::copy_file(finished[0], kept);
  age(kept);
  fs::remove(finished[0]);
  auto firstAudio = [&](const fs::path& file) {
    return probe(file, "-select_streams a:0 -read_intervals %+#1 -show_entries packet=pts");
  };
  std::string before = firstAudio(kept);
  EXPECT_EQ(recover(), 0);
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(firstAudio(saved[0]), before);
}

TEST_F(RecoveryTest, AnUnfinishedCopyBesideItsRecordingIsRemoved) {
  fs::path left = killedRecording();
  // A finish killed while it made the regular copy.
  fs::path copy = left.string() + ".regular";
  fs::copy_file(left, copy);
  fs::resize_file(copy, fs::file_size(copy) / 2);
  age(left);
  age(copy);
  std::string out;
  EXPECT_EQ(recover(&out), 0) << out;
  EXPECT_NE(out.find("removed " + copy.string()), std::string::npos) << out;
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(RecoveryTest, ALinkPlantedAtAGuessableNameIsNeverWrittenThrough) {
  fs::path left = killedRecording();
  age(left);
  fs::path outside = home / "outside.txt";
  std::ofstream(outside) << "not to be touched";
  fs::create_directories(container / "record_screen");
  fs::create_symlink(outside, container / "record_screen" / ("Screenrecord_" + today() + ".mp4.partial"));
  EXPECT_EQ(recover(), 0);
  EXPECT_EQ(Process::slurp(outside.string()), "not to be touched");
  ASSERT_TRUE(fs::exists(container / "record_screen" / ("Screenrecord_" + today() + ".mp4")));
}

TEST_F(RecoveryTest, TwoRunsAtOnceShareTheWork) {
  for (int i = 0; i < 3; ++i) age(killedRecording(0.5));
  auto first = start(kBin + "/scr-host recover", "first");
  auto second = start(kBin + "/scr-host recover", "second");
  EXPECT_EQ(first->wait(), 0) << first->out();
  EXPECT_EQ(second->wait(), 0) << second->out();
  std::string both = first->out() + second->out();
  EXPECT_EQ(occurrences(both, "recovered "), 3) << both;
  EXPECT_EQ(occurrences(both, "left "), 0) << both;
  EXPECT_EQ(filesIn("record_screen").size(), 3u);
}

TEST_F(RecoveryTest, ARecordingIsNamedForTheDayItBegan) {
  fs::path left = killedRecording();
  age(left, "3 days ago");
  EXPECT_EQ(recover(), 0);
  EXPECT_TRUE(fs::exists(container / "record_screen" / ("Screenrecord_" + today() + ".mp4")));
}

TEST_F(RecoveryTest, AKilledRecordersStateIsClearedWithWhatWasSaved) {
  fs::path left = killedRecording();
  age(left);
  // Its heartbeat stopped a while ago.
  sql("UPDATE defaults SET value = value - 60 WHERE key = 'SCR_RECORD_SCREEN_LAST_WRITE_TIME'");
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &out), 0);
  EXPECT_NE(out.find("stopped unexpectedly"), std::string::npos) << out;
  EXPECT_NE(out.find("scr-host recover"), std::string::npos) << out;
  std::string err;
  EXPECT_EQ(recover(&out, &err), 0) << out;
  EXPECT_EQ(err, "") << "only the recovery's own lines";
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
  std::string text = stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG");
  EXPECT_NE(text.find("stopped unexpectedly"), std::string::npos) << text;
  EXPECT_NE(text.find("Screenrecord_" + today() + ".mp4"), std::string::npos) << text;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &out), 0);
  EXPECT_EQ(out.find("Run 'scr-host recover'"), std::string::npos) << out;
}

// Killed while paused: what was recorded before the pause is all in the
// file, however long the pause, and the pause it left in the store counts
// for no one: status shows it only while a recorder runs, and recover
// clears it.
TEST_F(RecoveryTest, ARecorderKilledWhilePausedLosesNothingBeforeThePause) {
  using Clock = std::chrono::steady_clock;
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  // Its first fragment, a second of video, has reached the file: from here
  // on the recording is at least a second plus the time since.
  const fs::path left = waitForAFrame({});
  ASSERT_FALSE(left.empty());
  const auto fragmentSeen = Clock::now();
  // Half a second into a fragment, which today's writer would hold back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double recordedAtLeast = 1.0 + std::chrono::duration<double>(Clock::now() - fragmentSeen).count();
  ASSERT_EQ(runToEnd(kBin + "/scr-host pause"), 0);
  for (int i = 0; i < 200 && stored("SCR_BROADCAST_PAUSED") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(stored("SCR_BROADCAST_PAUSED"), "1");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  broadcast->signal(SIGKILL);
  broadcast->wait();

  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &out), 0);
  EXPECT_NE(out.find("1 (recording)"), std::string::npos) << out;
  EXPECT_EQ(out.find("paused"), std::string::npos) << out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status --json", &out), 0);
  EXPECT_NE(out.find("\"paused\": false"), std::string::npos) << out;
  age(left);
  EXPECT_EQ(recover(&out), 0) << out;
  EXPECT_EQ(stored("SCR_BROADCAST_PAUSED"), "0") << out;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u) << out;
  // Up to the last frame before the pause (a frame's length, and a little
  // for the pause's request on its way).
  EXPECT_GT(streamSeconds(saved[0], "v:0"), recordedAtLeast - 0.15) << out;
}

}  // namespace
