// The recorder under faults and hostile input: killed processes, a store that
// another process holds, bursts of stop requests, settings of every kind.

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "e2e/E2ETest.h"
#include "platform/foundation/SqliteUserDefaults.h"

namespace {

class FaultTest : public E2ETest {
 protected:
  std::string database() { return (container / "Library/Preferences/group.scr.recorder.sqlite3").string(); }
};

TEST_F(FaultTest, KilledRecordingsPlayAndCanBeRecovered) {
  std::mt19937 random(20261213);
  // Killed at a moment after its first video frame reached the disk (about
  // 1.2 s into the recording on a quiet machine).
  std::uniform_real_distribution<double> moment(0.0, 2.8);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto before = filesIn("tmp_record_screen");
    auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
    ASSERT_TRUE(waitForState("1"));
    ASSERT_FALSE(waitForAFrame(before).empty());
    auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    broadcast->signal(SIGKILL);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    broadcast->wait();
    auto after = filesIn("tmp_record_screen");
    ASSERT_EQ(after.size(), before.size() + 1);
    fs::path left;
    for (auto& file : after)
      if (std::find(before.begin(), before.end(), file) == before.end()) left = file;
    EXPECT_GE(std::stod(probe(left, "-show_entries format=duration")), elapsed - 2.0) << "killed after " << elapsed;
    sql("UPDATE defaults SET value = 0 WHERE key = 'SCR_RECORD_SCREEN_STATE'");  // so the next start is seen
  }
  // The next recording starts and finishes normally.
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1"), 0);
  ASSERT_EQ(filesIn("record_screen").size(), 1u);

  // Left a while ago: recovery spares files that changed moments before.
  for (auto& file : filesIn("tmp_record_screen")) runToEnd("touch -d '1 minute ago' '" + file.string() + "'");
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host recover", &out), 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << out;
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 11u);
  for (auto& file : saved) {
    EXPECT_GT(std::stod(probe(file, "-show_entries format=duration")), 0.5) << file;
    EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "h264\naac\naac\n") << file;
  }
  EXPECT_EQ(runToEnd(kBin + "/scr-host recover", &out), 0);
  EXPECT_NE(out.find("nothing to recover"), std::string::npos);
}

TEST_F(FaultTest, RecoverSparesTheFileOfARunningRecorder) {
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host recover", &out), 0);
  EXPECT_NE(out.find("a recorder is still writing it"), std::string::npos) << out;
  broadcast->signal(SIGINT);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(FaultTest, AStoreHeldByAnotherProcessDelaysNothingAndLosesNothing) {
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::string started = stored("SCR_RECORD_SCREEN_LAST_START_TIME");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Another process holds the write lock for 5 s.
  auto holder = start("sh -c \"printf '.timeout 10000\\nBEGIN IMMEDIATE;\\nINSERT OR REPLACE INTO defaults VALUES(\\\"HOST\\\", 1);\\n.shell sleep 5\\nCOMMIT;\\n' | sqlite3 '" +
                          database() + "'\"",
                      "holder");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  broadcast->signal(SIGINT);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_GE(std::stoll(stored("SCR_RECORD_SCREEN_LAST_WRITE_TIME")), std::stoll(started) + 5);
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // Frames kept flowing while the store was held: no whole second of the
  // recording is without frames.
  double seconds = streamSeconds(saved[0], "v:0");
  EXPECT_GE(seconds, 6.5);
  std::set<int> secondsWithFrames;
  std::string times = probe(saved[0], "-select_streams v -show_entries packet=pts_time");
  for (std::istringstream lines(times); std::getline(lines, times);) secondsWithFrames.insert(static_cast<int>(std::stod(times)));
  for (int second = 0; second < static_cast<int>(seconds); ++second) EXPECT_TRUE(secondsWithFrames.count(second)) << second;
}

TEST_F(FaultTest, StopRequestsInABurstFinishOnce) {
  auto watch = startWatch();
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(runToEnd("sh -c 'for i in $(seq 100); do dbus-send --session --type=signal /scr/recorder/darwin "
                     "scr.recorder.Darwin.Notification string:SCR_RECORD_SCREEN_NOTI_STOP & done; wait'"),
            0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  expectOneFinish(stopWatch(*watch));
  EXPECT_EQ(filesIn("record_screen").size(), 1u);

  // With no recorder running, a stop is posted and nobody answers.
  std::string out, err;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop"), 0);
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 1", &out, &err), 2);
  EXPECT_NE(err.find("is a recorder running?"), std::string::npos) << err;
}

// scr-host stop --wait believes this app group's store, not the success
// signal, which is name-only and anyone's: with its own recorder held still
// (SIGSTOP: nothing is saved), neither a forged signal nor another app
// group's recorder finishing on the same bus is taken for its outcome.
TEST_F(FaultTest, StopWaitBelievesOnlyThisAppGroupsStore) {
  const fs::path otherHome = home / "other";
  const fs::path otherStore = otherHome / "app-groups/group.scr.recorder/Library/Preferences/group.scr.recorder.sqlite3";
  auto other = start("env XDG_DATA_HOME='" + otherHome.string() + "' " + kBin + "/scr-broadcast --source test", "other");
  auto ours = start(kBin + "/scr-broadcast --source test", "ours");
  ASSERT_TRUE(waitForState("1"));
  for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    std::string state;
    runToEnd("sqlite3 -cmd '.timeout 5000' '" + otherStore.string() +
                 "' \"SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'\"",
             &state);
    if (state == "1\n") break;
  }
  // Held still once it records, so that what it saves later is whole.
  ASSERT_FALSE(waitForAFrame({}).empty());
  ours->signal(SIGSTOP);
  // The stop reaches the other app group's recorder too, which saves its
  // recording and signals; and a forger signals as well.
  auto wait = start(kBin + "/scr-host stop --wait 4", "wait");
  for (int i = 0; i < 400 && wait->out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(other->wait(), 0) << other->err();
  EXPECT_EQ(runToEnd("dbus-send --session --type=signal /scr/recorder/darwin scr.recorder.Darwin.Notification "
                     "string:SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"),
            0);
  EXPECT_EQ(wait->wait(), 2) << wait->out() << wait->err();
  EXPECT_EQ(wait->out().find("saved"), std::string::npos) << wait->out();
  EXPECT_NE(wait->err().find("no outcome within 4 s"), std::string::npos) << wait->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "1");
  EXPECT_TRUE(filesIn("record_screen").empty());
  // Let go, our recorder takes the requests it was sent and saves.
  ours->signal(SIGCONT);
  EXPECT_EQ(ours->wait(), 0) << ours->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

// A stop once the recording has begun but before the source's first
// picture (a file whose picture starts 1.2 s in) gives one outcome whichever
// door it came by: the recorder waits a moment for that picture, and saves it.
TEST_F(FaultTest, AStopBeforeTheFirstPictureSavesItByEitherDoor) {
  const std::string late = stem("late.mkv");
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=d=3 -itsoffset 1.2 -f lavfi -i testsrc2=size=320x240:rate=25:d=2 "
                     "-map 1 -map 0 -c:v libx264 -pix_fmt yuv420p -c:a aac '" + late + "'"),
            0);
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  for (const std::string door : {"the host app", "Ctrl-C"}) {
    SCOPED_TRACE(door);
    for (auto& file : filesIn("record_screen")) fs::remove(file);
    sql("UPDATE defaults SET value = 0 WHERE key = 'SCR_RECORD_SCREEN_STATE'");
    auto broadcast = start(kBin + "/scr-broadcast --source file:" + late, "late");
    ASSERT_TRUE(waitForState("1"));
    if (door == "Ctrl-C") {
      broadcast->signal(SIGINT);
    } else {
      EXPECT_EQ(runToEnd("dbus-send --session --type=signal /scr/recorder/darwin scr.recorder.Darwin.Notification "
                         "string:SCR_RECORD_SCREEN_NOTI_STOP"),
                0);
    }
    EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_GE(videoFrames(saved[0]), 1);
  }
}

TEST_F(FaultTest, AStopDuringTheStartIsHarmless) {
  auto broadcast = start(kBin + "/scr-broadcast --source test --duration 3", "broadcast");
  for (int i = 0; i < 20; ++i) {
    runToEnd(kBin + "/scr-host stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stop before the recorder exists goes unheard; once it listens, a stop
  // before the handler starts ends the broadcast with nothing recorded or
  // stored; after the start, the recording is saved (a stop before the first
  // picture waits a moment for it), or, should no picture come in time, it
  // ends with nothing in it, and says so.
  int status = broadcast->wait();
  if (status == 0 && broadcast->err().find("stopped before the recording began") != std::string::npos) {
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "");
    EXPECT_TRUE(filesIn("record_screen").empty());
  } else if (status == 0) {
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    EXPECT_EQ(filesIn("record_screen").size(), 1u);
  } else {
    EXPECT_EQ(status, 1) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
    EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find("no video frame arrived"), std::string::npos);
    EXPECT_TRUE(filesIn("record_screen").empty());
  }
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
}

TEST_F(FaultTest, TheHostReadingAHundredTimesASecondDisturbsNobody) {
  auto broadcast = start(kBin + "/scr-broadcast --source test --duration 3", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  auto store = SqliteUserDefaults::open(database());
  ASSERT_TRUE(store);
  int reads = 0, bad = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    int64_t state = store->integerForKey("SCR_RECORD_SCREEN_STATE");
    if (state < 1 || state > 4) ++bad;
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(broadcast->err().find("warning"), std::string::npos) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
}

TEST_F(FaultTest, HostileSettingsGiveTheDefaultOrAClearError) {
  struct Case {
    const char* key;
    std::string value;  // an SQL literal
    bool recorded;      // false: the start fails, with a clear error for the host app
  };
  // A megabyte of text, read by sqlite3 from a file: too long for a command line.
  std::string longFile = stem("long.txt");
  std::ofstream(longFile) << std::string(1 << 20, '9');
  const std::string longText = "CAST(readfile('" + longFile + "') AS TEXT)";
  const Case cases[] = {
      {"SCR_RECORD_SCREEN_FPS", "-1", true},
      {"SCR_RECORD_SCREEN_FPS", "1", true},
      {"SCR_RECORD_SCREEN_FPS", "9223372036854775807", true},
      {"SCR_RECORD_SCREEN_FPS", "-9223372036854775808", true},
      {"SCR_RECORD_SCREEN_FPS", "'abc'", true},
      {"SCR_RECORD_SCREEN_FPS", longText, true},
      {"SCR_RECORD_SCREEN_WIDTH", "9223372036854775807", false},
      {"SCR_RECORD_SCREEN_WIDTH", "-9223372036854775808", true},
      {"SCR_RECORD_SCREEN_WIDTH", "100000", false},
      {"SCR_RECORD_SCREEN_WIDTH", "1.5e300", true},
      {"SCR_RECORD_SCREEN_BITRATE", "1", true},
      {"SCR_RECORD_SCREEN_BITRATE", "9223372036854775807", false},
      {"SCR_RECORD_SCREEN_BITRATE", "X'00FF'", true},
  };
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.substr(0, 40));
    sql("DELETE FROM defaults");
    sql(std::string("INSERT INTO defaults VALUES('") + c.key + "', " + c.value + ")");
    // Only the smaller side counts, so the height gets the same value.
    if (std::string(c.key) == "SCR_RECORD_SCREEN_WIDTH") sql("INSERT INTO defaults VALUES('SCR_RECORD_SCREEN_HEIGHT', " + c.value + ")");
    // The host's report of the settings foretells the outcome.
    std::string report;
    EXPECT_EQ(runToEnd(kBin + "/scr-host settings", &report), 0);
    EXPECT_EQ(report.find("fail to start") == std::string::npos, c.recorded) << report;
    Process broadcast(kBin + "/scr-broadcast --source test --duration 1", stem("hostile"));
    int status = broadcast.wait(std::chrono::seconds(30));
    EXPECT_EQ(status, c.recorded ? 0 : 1) << broadcast.err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), c.recorded ? "4" : "3");
    if (!c.recorded) {
      EXPECT_NE(broadcast.err().find(c.key), std::string::npos) << broadcast.err();
      EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find(c.key), std::string::npos);
    }
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  }
  for (auto& file : filesIn("record_screen")) EXPECT_EQ(probe(file, "-select_streams v -show_entries stream=codec_name"), "h264\n");
}

}  // namespace

namespace {

// A file size limit (ulimit -f) fails the write, as a full disk does: the
// recording fails with the reason, and what was written stays for recover.
TEST_F(FaultTest, AFileSizeLimitFailsTheRecordingCleanly) {
  std::string err;
  EXPECT_EQ(runToEnd("sh -c 'ulimit -f 400; exec " + kBin + "/scr-broadcast --source test --duration 8'", nullptr, &err), 1) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
  EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find("File too large"), std::string::npos);
  EXPECT_EQ(filesIn("tmp_record_screen").size(), 1u);
  EXPECT_TRUE(filesIn("record_screen").empty());
}

// Each thread the recorder starts, refused in turn as a tight `ulimit -v` or
// a full thread table refuses it: the recording fails with the reason, or
// goes on without what that thread was for (the status line, the periodic
// sync, the stop request); it never aborts.
TEST_F(FaultTest, AThreadTheSystemRefusesNeverAbortsTheRecorder) {
  for (int from = 0; from <= 14; ++from) {
    SCOPED_TRACE("threads refused from number " + std::to_string(from));
    std::string err;
    int status = runToEnd("env LD_PRELOAD=" + kBin + "/libscr_refuse_threads.so SCR_REFUSE_THREADS_FROM=" +
                              std::to_string(from) + " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " + kBin +
                              "/scr-broadcast --source test --duration 1",
                          nullptr, &err);
    EXPECT_TRUE(status == 0 || status == 1 || status == 3) << "exit " << status << "\n" << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    if (status == 1) {
      EXPECT_NE(err.find("the recording failed: "), std::string::npos) << err;
      if (err.find("shared store") == std::string::npos) {
        EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3") << err;
      }
    }
  }
}

// Memory the system refuses on the start path: under `ulimit -v 200000`
// the test picture's frames (11 MiB each) cannot be had, which ended the
// recorder with an uncaught std::bad_alloc. It ends with the reason
// instead. (AddressSanitizer needs more address space than such a limit
// leaves; under it, its allocator refuses every block above 8 MiB.)
TEST_F(FaultTest, MemoryTheSystemRefusesAtTheStartEndsTheRecordingWithTheReason) {
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string limited = "env ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                              ":max_allocation_size_mb=8:allocator_may_return_null=1 ";
#else
  const std::string limited = "sh -c 'ulimit -v 200000; exec \"$0\" \"$@\"' ";
#endif
  std::string err;
  EXPECT_EQ(runToEnd(limited + kBin + "/scr-broadcast --source test --duration 1", nullptr, &err), 1) << err;
  EXPECT_NE(err.find("the recording ended early: Cannot make the test picture's frames"), std::string::npos) << err;
  EXPECT_NE(err.find("the recording failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  EXPECT_TRUE(filesIn("record_screen").empty());
}

}  // namespace
