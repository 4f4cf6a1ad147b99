// No hang, no silent loss, no failure reported as success: the recorder with a
// store that rejects writes, a bus that freezes or restarts, a disk that
// fills, a damaged file, a name taken while recording, and stray signals.

#include <fstream>
#include <optional>

#include "e2e/E2ETest.h"

namespace {

// A session bus of the test's own at a fixed address, so that it can be
// frozen, or stopped and started again at the same place. The tests after it
// in the same process get the bus they had.
class RestartableBus {
 public:
  explicit RestartableBus(const fs::path& socket) : _socket(socket) {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) _previous = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + _socket.string()).c_str(), 1);
    start();
  }
  ~RestartableBus() {
    stop();
    if (_previous) {
      setenv("DBUS_SESSION_BUS_ADDRESS", _previous->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  void start() {
    fs::remove(_socket);
    _daemon = std::make_unique<Process>("dbus-daemon --nofork --config-file=" SCR_TEST_BUS_CONFIG
                                        " --address=unix:path=" + _socket.string(),
                                        _socket.string());
    for (int i = 0; i < 200 && !fs::exists(_socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() {
    if (!_daemon) return;
    _daemon->signal(SIGCONT);
    _daemon->signal(SIGTERM);
    _daemon->wait();
    _daemon.reset();
  }
  void freeze() { _daemon->signal(SIGSTOP); }

 private:
  fs::path _socket;
  std::optional<std::string> _previous;
  std::unique_ptr<Process> _daemon;
};

class ReliabilityTest : public E2ETest {
 protected:
  std::string database() { return (container / "Library/Preferences/group.scr.recorder.sqlite3").string(); }
  std::string sqlite3Tables(const fs::path& file) {
    std::string out;
    runToEnd("sqlite3 '" + file.string() + "' \"SELECT group_concat(name) FROM sqlite_master WHERE type='table'\"", &out);
    return out.substr(0, out.find('\n'));
  }
  // Runs the recorder to its end; a hang fails the test instead of stalling it.
  int record(const std::string& options, std::string* err = nullptr) {
    Process broadcast(kBin + "/scr-broadcast --source test " + options, stem("broadcast"));
    int status = broadcast.wait(std::chrono::seconds(90));
    if (err) *err = broadcast.err();
    EXPECT_NE(status, -1) << "the recorder did not end: " << broadcast.err();
    return status;
  }
};

TEST_F(ReliabilityTest, AStoreThatRejectsWritesHoldsNothingUp) {
  struct Case {
    const char* name;
    std::string sql;  // makes the store's database
    std::string says;
  };
  const Case cases[] = {
      {"a view", "CREATE TABLE t(key, value); CREATE VIEW defaults AS SELECT * FROM t;", "unexpected table"},
      {"no primary key", "CREATE TABLE defaults(key TEXT NOT NULL, value NOT NULL);", "unexpected table"},
      {"a column that must be filled", "CREATE TABLE defaults(key TEXT PRIMARY KEY, value NOT NULL, owner NOT NULL);",
       "unexpected table"},
      {"a trigger that refuses",
       "CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL);"
       "CREATE TRIGGER refuse BEFORE INSERT ON defaults BEGIN SELECT RAISE(ABORT, 'not here'); END;",
       "rejected by the database: not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container);
    fs::create_directories(container / "Library/Preferences");
    ASSERT_EQ(runToEnd("sqlite3 '" + database() + "' \"" + c.sql + "\""), 0);
    std::string err;
    EXPECT_EQ(record("--duration 2", &err), 0) << err;
    EXPECT_NE(err.find("warning: shared store"), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(filesIn("record_screen").size(), 1u);
  }
}

// The store and the container are the user's own: a store that is a link
// (pointing nowhere, or at another database) is not followed, and a
// container of another user is not used; each is refused with a warning that
// names it, and nothing is made where the link points or in that container.
TEST_F(ReliabilityTest, AStoreOrContainerNotTheUsersOwnIsRefusedByName) {
  const fs::path preferences = container / "Library/Preferences";
  const fs::path store = preferences / "group.scr.recorder.sqlite3", elsewhere = home / "elsewhere.sqlite3";
  for (bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists ? "a link to another database" : "a link that points nowhere");
    fs::create_directories(preferences);
    if (targetExists) {
      ASSERT_EQ(runToEnd("sqlite3 '" + elsewhere.string() + "' 'CREATE TABLE t(x)'"), 0);
    }
    fs::create_symlink(elsewhere, store);
    std::string err;
    EXPECT_EQ(record("--duration 1", &err), 0) << err;
    EXPECT_NE(err.find("cannot use '" + store.string() + "' (it is a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(fs::exists(elsewhere), targetExists);
    if (targetExists) {
      EXPECT_EQ(sqlite3Tables(elsewhere), "t");
    }
    EXPECT_EQ(filesIn("record_screen").size(), 1u);
    fs::remove_all(container);
  }
  fs::create_directories(container);
  SCR_REQUIRE(::chown(container.c_str(), 65534, 65534) == 0, "giving the container to another user needs root");
  const std::string refused = "the app group container '" + container.string() + "' belongs to another user";
  std::string err;
  EXPECT_EQ(record("--duration 1", &err), 1) << err;
  EXPECT_NE(err.find(refused), std::string::npos) << err;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", nullptr, &err), 2) << err;
  EXPECT_NE(err.find(refused), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(container));
}

TEST_F(ReliabilityTest, AStoreLockedForAMinuteHoldsNothingUp) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  auto holder = start("sh -c \"printf '.timeout 10000\\nBEGIN IMMEDIATE;\\nINSERT OR REPLACE INTO defaults VALUES(\\\"HOST\\\", 1);\\n"
                      ".shell touch " + stem("held") + "\\n.shell sleep 60\\nCOMMIT;\\n' | sqlite3 '" + database() + "'\"",
                      "holder");
  for (int i = 0; i < 500 && !fs::exists(stem("held")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string err;
  EXPECT_EQ(record("--duration 2", &err), 0) << err;
  EXPECT_NE(err.find("is locked by another process"), std::string::npos) << err;
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
  // The host app's side says that its settings were not written.
  std::string out;
  Process settings(kBin + "/scr-host settings --fps 20", stem("settings"));
  EXPECT_EQ(settings.wait(std::chrono::seconds(60)), 1) << settings.err();
  EXPECT_NE(settings.err().find("not written"), std::string::npos) << settings.err();
  holder->signal(SIGKILL);
}

TEST_F(ReliabilityTest, AFrozenBusDelaysTheEndOnlyBriefly) {
  RestartableBus bus(home / "bus");
  auto broadcast = start(kBin + "/scr-broadcast --source test --duration 3", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  bus.freeze();
  int status = broadcast->wait(std::chrono::seconds(90));
  ASSERT_NE(status, -1) << "the recorder did not end: " << broadcast->err();
  EXPECT_EQ(status, 0) << broadcast->err();
  EXPECT_NE(broadcast->err().find("could not be delivered"), std::string::npos) << broadcast->err();
  EXPECT_EQ(broadcast->err().find("no D-Bus session bus"), std::string::npos) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(ReliabilityTest, AfterTheBusRestartsTheStopRequestIsHeard) {
  RestartableBus bus(home / "bus");
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  bus.stop();
  bus.start();
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 30", &out), 0) << out;
  int status = broadcast->wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << broadcast->err();
  if (status == -1) broadcast->signal(SIGINT);
  EXPECT_NE(broadcast->err().find("lost the D-Bus session bus"), std::string::npos) << broadcast->err();
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(ReliabilityTest, AWriterThatFailsEndsTheRecordingByItself) {
  // No --duration and no stop: only the failure can end it.
  Process broadcast("sh -c 'trap \"\" XFSZ; ulimit -f 400; exec " + kBin + "/scr-broadcast --source test'", stem("full"));
  int status = broadcast.wait(std::chrono::seconds(90));
  if (status == -1) broadcast.signal(SIGKILL);
  EXPECT_EQ(status, 1) << broadcast.err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
  EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find("File too large"), std::string::npos);
  auto kept = filesIn("tmp_record_screen");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(probe(kept[0], "-select_streams v -show_entries stream=codec_name"), "h264\n");
}

// A disk that fills, the store's disk too (a small file system of the
// test's own, seen by the recorder alone): the recording fails with its
// reason, and the final state and text still reach the store, in the room
// it keeps for them; the host app sees the failure, not a recording.
TEST_F(ReliabilityTest, AFullDiskStillGetsTheFinalStateStored) {
  const fs::path disk = home / "disk";
  fs::create_directories(disk);
  // In a mount namespace of its own, so that nothing stays mounted.
  const std::string mounted = "unshare -m --propagation private sh -c \"mount -t tmpfs -o size=1200k tmpfs '" +
                              disk.string() + "' && export XDG_DATA_HOME='" + disk.string() + "' && ";
  SCR_REQUIRE(runToEnd(mounted + "true\"") == 0, "mounting a small file system needs root (CAP_SYS_ADMIN)");
  std::string out, err;
  ASSERT_EQ(runToEnd(mounted + "{ " + kBin + "/scr-broadcast --source test --duration 60 --bitrate 8000000; echo exit \\$?; " +
                         kBin + "/scr-host status; } 2>&1\"",
                     &out, &err),
            0)
      << out << err;
  EXPECT_NE(out.find("the recording failed: Writing the recording"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("state:          3 (failed)"), std::string::npos) << out;
  EXPECT_NE(out.find("error:          Writing the recording"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
}

TEST_F(ReliabilityTest, ADamagedFileIsAFailureNotASave) {
  auto watch = startWatch();
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto files = filesIn("tmp_record_screen");
  ASSERT_EQ(files.size(), 1u);
  // Another program overwrites the start of the file.
  ASSERT_EQ(runToEnd("dd if=/dev/zero of='" + files[0].string() + "' bs=64k count=1 conv=notrunc"), 0);
  broadcast->signal(SIGINT);
  EXPECT_EQ(broadcast->wait(), 1) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
  EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find("damaged"), std::string::npos)
      << stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG");
  EXPECT_TRUE(filesIn("record_screen").empty());
  EXPECT_EQ(occurrences(stopWatch(*watch), "signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"), 0);
}

TEST_F(ReliabilityTest, NamesTakenWhileRecordingAreSparedAndTheNextIsUsed) {
  auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  // Someone saves a file under the recording's name, and a link that points
  // nowhere stands at the next one.
  fs::path taken = container / "record_screen" / ("Screenrecord_" + today() + ".mp4");
  std::ofstream(taken) << "someone else's";
  fs::create_symlink(home / "nowhere", container / "record_screen" / ("Screenrecord_" + today() + "_1.mp4"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  broadcast->signal(SIGINT);
  EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
  std::string saved = (container / "record_screen" / ("Screenrecord_" + today() + "_2.mp4")).string();
  EXPECT_NE(broadcast->err().find("saved " + saved), std::string::npos) << broadcast->err();
  EXPECT_EQ(probe(saved, "-select_streams v -show_entries stream=codec_name"), "h264\n");
  EXPECT_EQ(Process::slurp(taken.string()), "someone else's");
  EXPECT_FALSE(fs::exists(home / "nowhere"));
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
}

TEST_F(ReliabilityTest, EachFailureShowsItsOwnText) {
  auto watch = startWatch();
  // Two failures in a row with different texts: a folder that cannot be
  // made, then a full disk.
  fs::remove_all(container / "tmp_record_screen");
  std::ofstream(container / "tmp_record_screen") << "not a folder";
  EXPECT_EQ(record("--duration 1"), 1);
  fs::remove(container / "tmp_record_screen");
  Process full("sh -c 'trap \"\" XFSZ; ulimit -f 400; exec " + kBin + "/scr-broadcast --source test --duration 4'", stem("full"));
  EXPECT_EQ(full.wait(std::chrono::seconds(90)), 1) << full.err();
  std::string events = stopWatch(*watch);
  auto first = events.find("state 3 (failed)");
  auto second = events.find("state 3 (failed)", first + 1);
  ASSERT_NE(second, std::string::npos) << events;
  std::string firstLine = events.substr(first, events.find('\n', first) - first);
  std::string secondLine = events.substr(second, events.find('\n', second) - second);
  EXPECT_NE(firstLine.find("Cannot create the folder"), std::string::npos) << events;
  EXPECT_NE(secondLine.find("File too large"), std::string::npos) << events;
}

TEST_F(ReliabilityTest, StraySignalsFinishTheRecordingOrAreIgnored) {
  struct Case {
    int number;
    const char* name;
    const char* options;
  };
  // SIGPIPE (a reader of stderr that went away) is ignored: that recording
  // runs to its --duration.
  const Case cases[] = {{SIGHUP, "SIGHUP", ""}, {SIGUSR1, "SIGUSR1", ""}, {SIGPIPE, "SIGPIPE", "--duration 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broadcast = start(kBin + "/scr-broadcast --source test " + c.options, "broadcast");
    ASSERT_TRUE(waitForState("1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    broadcast->signal(c.number);
    int status = broadcast->wait(std::chrono::seconds(60));
    if (status == -1) broadcast->signal(SIGKILL);
    EXPECT_EQ(status, 0) << broadcast->err();
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
    sql("UPDATE defaults SET value = 0 WHERE key = 'SCR_RECORD_SCREEN_STATE'");  // so the next start is seen
  }
  EXPECT_EQ(filesIn("record_screen").size(), 3u);
}

TEST_F(ReliabilityTest, TheRecordingIsOnTheDiskBeforeItIsReported) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v strace'") == 0, "strace is not installed; scripts/setup.sh installs it");
  std::string log = stem("syscalls");
  // (LeakSanitizer, when the programs are built with it, cannot run under ptrace.)
  EXPECT_EQ(runToEnd("env ASAN_OPTIONS=detect_leaks=0 strace -f -y -e trace=fsync,fdatasync -o " + log + " " + kBin +
                     "/scr-broadcast --source test --duration 3"),
            0);
  std::string calls = Process::slurp(log);
  // A call that another thread interrupts is logged as "...> <unfinished ...>",
  // so a sync is counted by its file's name alone.
  auto synced = [&](const std::string& ending) {
    int count = 0;
    for (size_t at = calls.find(ending + ">"); at != std::string::npos; at = calls.find(ending + ">", at + 1)) ++count;
    return count;
  };
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // The temporary file while it was written, the regular file that replaced
  // it, and both folders.
  EXPECT_GE(synced(".mp4"), 2) << calls;
  EXPECT_GE(synced(".mp4.regular"), 1) << calls;
  EXPECT_GE(synced("/tmp_record_screen"), 1) << calls;
  EXPECT_GE(synced("/record_screen"), 1) << calls;
}

// A disk that another program keeps busy: every sync takes 1.5 s. The file
// is synced beside the encoders, so none of them waits for it, and the
// recording ends as asked. (When an encoder synced, each packet written
// after a sync was due synced again: a 6 s recording had not ended after
// two minutes.) The warning says what is slow: the store's writes, not a
// lock that no other process holds.
TEST_F(ReliabilityTest, ASlowDiskDoesNotHoldUpTheRecording) {
  auto broadcast = start("env LD_PRELOAD=" + kBin + "/libscr_slow_sync.so " +
                             "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " + kBin +
                             "/scr-broadcast --source test --duration 6",
                         "broadcast");
  int status = broadcast->wait(std::chrono::minutes(2));
  if (status == -1) broadcast->signal(SIGKILL);
  ASSERT_EQ(status, 0) << broadcast->err();
  EXPECT_GT(frameCounts(broadcast->err()).kept, 0) << broadcast->err();
  EXPECT_NE(broadcast->err().find("warning: shared store: writing to '" + database() + "' is slow: a write took"),
            std::string::npos)
      << broadcast->err();
  EXPECT_EQ(broadcast->err().find("another process"), std::string::npos) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NEAR(streamSeconds(saved[0], "v:0"), 6, 1);
}

TEST_F(ReliabilityTest, FoldersRemovedWhileRecordingCostNothing) {
  const std::vector<std::string> cases[] = {{"tmp_record_screen"}, {"record_screen"}, {"tmp_record_screen", "record_screen"}};
  for (const auto& removed : cases) {
    SCOPED_TRACE(removed.front() + (removed.size() > 1 ? " and " + removed.back() : ""));
    fs::remove_all(container / "record_screen");
    auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
    ASSERT_TRUE(waitForState("1"));
    ASSERT_FALSE(waitForAFrame({}).empty());
    auto framed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& folder : removed) fs::remove_all(container / folder);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    broadcast->signal(SIGINT);
    double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - framed).count();
    EXPECT_EQ(broadcast->wait(), 0) << broadcast->err();
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    // Recorded until the stop: at least the time since its first frame was
    // on the disk (a busy writer may leave out the last few).
    EXPECT_GT(streamSeconds(saved[0], "v:0"), recorded - 0.5);
    sql("UPDATE defaults SET value = 0 WHERE key = 'SCR_RECORD_SCREEN_STATE'");  // so the next start is seen
  }
}

// One recorder per app group: a second is refused while the first records,
// naming it and how to stop it, and writes nothing; the first goes on.
TEST_F(ReliabilityTest, ASecondRecorderIsRefusedWhileOneRecords) {
  auto first = start(kBin + "/scr-broadcast --source test", "first");
  ASSERT_TRUE(waitForState("1")) << first->err();
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1", nullptr, &err), 2) << err;
  EXPECT_NE(err.find("another recording is running (scr-broadcast, pid " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("scr-host stop"), std::string::npos) << err;
  EXPECT_EQ(filesIn("tmp_record_screen").size(), 1u);
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "1");
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-host stop --wait 60", &out), 0) << out;
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_EQ(filesIn("record_screen").size(), 1u);
  // Once it has ended, the next one records.
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1", nullptr, &err), 0) << err;
}

}  // namespace
