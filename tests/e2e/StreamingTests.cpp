// Live streaming end to end (scr-broadcast --stream) with real servers on
// the loopback: what each server receives is the file's own pictures, the
// file is whole whatever the network does, and the key is never shown.

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <thread>

#include "e2e/E2ETest.h"
#include "e2e/StreamServers.h"

namespace {

class StreamingTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    SCR_REQUIRE(missingTool({"nginx", "srt-live-transmit", "ffprobe"}).empty(),
                missingTool({"nginx", "srt-live-transmit", "ffprobe"}));
    SCR_REQUIRE(std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"),
                "nginx's RTMP module is not installed; scripts/setup.sh installs libnginx-mod-rtmp");
    // A small test picture and video keep the broadcasts cheap.
    ASSERT_EQ(runToEnd(kBin + "/scr-host settings --width 320 --height 240"), 0);
  }
  std::unique_ptr<Process> startBroadcast(const std::string& options, const std::string& screen = "160x120@2") {
    return start(kBin + "/scr-broadcast --source test --screen " + screen + " " + options, "broadcast");
  }
  nlohmann::json streams() {
    if (!fs::exists(container / "Library/Preferences/group.scr.recorder.sqlite3")) return nlohmann::json::array();
    nlohmann::json parsed = nlohmann::json::parse(stored("SCR_BROADCAST_LIVE_STREAMS"), nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
  }
  // Waits until `holds` is true of the first stream as the store tells it;
  // false after 20 s.
  template <typename Holds>
  bool waitForStream(Holds holds) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      nlohmann::json now = streams();
      if (!now.empty() && holds(now[0])) return true;
    }
    return false;
  }
  // The decoded pictures of a file, one hash a picture, in order: a
  // server's copy holds the same pictures as the file, whatever its
  // container.
  std::vector<std::string> pictures(const fs::path& file) {
    std::string out;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0:v:0 -f framemd5 -", &out);
    std::istringstream lines(out);
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
  }
  // Where `part` runs in `whole` without a gap; -1 when it does nowhere.
  static int runsAt(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    if (part.empty()) return -1;
    for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
      if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(start))) return static_cast<int>(start);
    }
    return -1;
  }
  fs::path savedRecording() {
    auto saved = filesIn("record_screen");
    if (saved.size() == 1) return saved[0];
    ADD_FAILURE() << saved.size() << " recordings saved";
    return {};
  }
  // The file has every picture the recorder kept, with no gap in time; and
  // the recorder kept every picture the source offered it unless `busyAllowed`
  // (a big picture on a slow machine may find the encoder busy, which is
  // no stream's doing).
  void expectEveryFrame(const fs::path& file, const std::string& err, bool busyAllowed = false) {
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(err, kept, std::regex("kept (\\d+), dropped because the writer was busy (\\d+)")))
        << err;
    if (!busyAllowed) EXPECT_EQ(kept[2], "0") << err;
    EXPECT_EQ(videoFrames(file), std::stoi(kept[1])) << err;
    std::istringstream times(probe(file, "-select_streams v -show_entries packet=pts_time"));
    double last = 0, widest = 0;
    for (std::string line; std::getline(times, line);) {
      if (line.empty()) continue;
      widest = std::max(widest, std::stod(line) - last);
      last = std::stod(line);
    }
    EXPECT_LT(widest, 0.1) << "a gap in the file's pictures";
  }
  // Sound against picture: where the first sound packet starts from the
  // first picture, in seconds.
  double soundLead(const fs::path& file) {
    auto first = [&](const char* stream) {
      std::istringstream times(probe(file, std::string("-select_streams ") + stream + " -show_entries packet=pts_time"));
      double earliest = 1e9;
      for (std::string line; std::getline(times, line);) {
        if (!line.empty()) earliest = std::min(earliest, std::stod(line));
      }
      return earliest;
    };
    return first("a:0") - first("v:0");
  }
};

TEST_F(StreamingTest, EachServerReceivesTheFilesOwnPicturesAndSound) {
  RtmpServer rtmp(home / "rtmp");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  SrtServer srt(home / "srt");
  srt.start();
  auto broadcast = startBroadcast("--duration 4 --stream " + rtmp.address(kRtmpKey) + " --stream '" +
                                  srt.address(kSrtPassphrase) + "'");
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
  srt.finish();
  fs::path file = savedRecording();
  expectEveryFrame(file, broadcast->err());
  const std::vector<std::string> recorded = pictures(file);

  auto received = rtmp.received();
  ASSERT_EQ(received.size(), 1u) << rtmp.logs();
  for (const fs::path& copy : {received[0], srt.received()}) {
    SCOPED_TRACE(copy.string());
    EXPECT_EQ(probe(copy, "-show_entries format=nb_streams"), "2\n");
    EXPECT_EQ(probe(copy, "-show_entries stream=codec_name").substr(0, 9), "h264\naac\n");
    // Every picture the server got is the file's, in its order, from the
    // start to about the end (the last moment may still be on its way).
    const std::vector<std::string> streamed = pictures(copy);
    EXPECT_EQ(runsAt(streamed, recorded), 0) << streamed.size() << " of " << recorded.size();
    EXPECT_GE(streamed.size(), recorded.size() * 9 / 10);
    EXPECT_NEAR(soundLead(copy), soundLead(file), 0.03);
  }
  nlohmann::json last = streams();
  ASSERT_EQ(last.size(), 2u);
  for (const auto& stream : last) {
    EXPECT_EQ(stream["state"], "ended") << stream;
    EXPECT_EQ(stream["connections"], 1) << stream;
    EXPECT_EQ(stream["groupsDropped"], 0) << stream;
  }
}

TEST_F(StreamingTest, AServerKilledMidStreamIsReconnectedAndTheFileKeepsEveryFrame) {
  RtmpServer rtmp(home / "rtmp");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  auto broadcast = startBroadcast("--duration 6 --stream " + rtmp.address(kRtmpKey));
  ASSERT_TRUE(waitForStream([](const nlohmann::json& s) { return s["state"] == "live"; })) << streams();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  rtmp.kill();
  ASSERT_TRUE(waitForStream([](const nlohmann::json& s) { return s["state"] == "reconnecting"; })) << streams();
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  EXPECT_TRUE(waitForStream([](const nlohmann::json& s) { return s["state"] == "live" && s["connections"] == 2; }))
      << streams();
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
  fs::path file = savedRecording();
  expectEveryFrame(file, broadcast->err());
  // The second connection starts at a key frame and carries the file's pictures on.
  auto received = rtmp.received();
  ASSERT_EQ(received.size(), 2u) << rtmp.logs();
  EXPECT_EQ(probe(received[1], "-select_streams v -show_frames -read_intervals %+#1 -show_entries frame=key_frame"),
            "1\n");
  EXPECT_GT(runsAt(pictures(received[1]), pictures(file)), 0);
  EXPECT_NE(broadcast->err().find("reconnecting (the connection was lost"), std::string::npos) << broadcast->err();
}

// The recording goes on, whole, whatever a server does; the stream's state
// says what became of it.
TEST_F(StreamingTest, AServerThatFailsLeavesTheRecordingWholeAndIsToldTruly) {
  RtmpServer rtmp(home / "rtmp"), stopping(home / "stopping");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  ASSERT_TRUE(stopping.start()) << stopping.logs();
  SilentServer silent;
  struct Case {
    const char* name;
    std::string address;
    double seconds;
    const char* state;
    const char* reason;
    bool drops;
    // Stops reading once the stream is live. The sockets' buffers take
    // seconds of a small picture's low bit rate: that case records a
    // 720p one (1.3 Mbit/s).
    RtmpServer* stopsWhenLive = nullptr;
  };
  const Case cases[] = {
      {"a server that refuses the key", rtmp.address("wrongKey"), 3, "refused", "refused the stream", false},
      {"a port no one listens on", "rtmp://127.0.0.1:" + std::to_string(freeLoopbackPort(SOCK_STREAM)) + "/live/k", 3,
       "reconnecting", "Connection refused", false},
      {"a host that does not exist", "rtmp://no-such-host.invalid/live/k", 3, "reconnecting", "cannot find the server",
       false},
      // Its queue fills for 4 s and then drops; the connection is given up
      // after 5 s without an answer.
      {"a server that accepts and never reads", "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live/k", 7,
       "reconnecting", "did not answer", true},
      // The sockets' buffers fill, then the queue's 4 s; the write is given
      // up after 5 s.
      {"a server that stops reading mid-stream", stopping.address(kRtmpKey), 12, "reconnecting", "took nothing", true,
       &stopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container / "record_screen");
    char duration[32];
    std::snprintf(duration, sizeof duration, "--duration %g", c.seconds);
    auto broadcast = c.stopsWhenLive
                         ? startBroadcast(std::string(duration) + " --size 720p --stream " + c.address, "390x844@3")
                         : startBroadcast(std::string(duration) + " --stream " + c.address);
    if (c.stopsWhenLive) {
      EXPECT_TRUE(waitForStream([](const nlohmann::json& s) { return s["state"] == "live"; })) << streams();
      c.stopsWhenLive->pause();
    }
    bool told = waitForStream([&](const nlohmann::json& s) {
      return s["state"] == c.state && s["reason"].get<std::string>().find(c.reason) != std::string::npos &&
             (!c.drops || s["groupsDropped"].get<int>() > 0);
    });
    EXPECT_TRUE(told) << streams();
    double mostQueued = 0;
    for (int i = 0; i < 10; ++i) {
      nlohmann::json now = streams();
      if (!now.empty()) mostQueued = std::max(mostQueued, now[0]["secondsQueued"].get<double>());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(mostQueued, 4.1) << "the queue is bounded in time";
    ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
    expectEveryFrame(savedRecording(), broadcast->err(), c.stopsWhenLive != nullptr);
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  }
}

TEST_F(StreamingTest, WithoutAFileOnlyTheStreamIsSent) {
  RtmpServer rtmp(home / "rtmp");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  auto broadcast = startBroadcast("--duration 2 --no-file --stream " + rtmp.address(kRtmpKey));
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  EXPECT_EQ(stored("SCR_BROADCAST_ENDS_WITHOUT_FILE"), "1");
  EXPECT_TRUE(filesIn("record_screen").empty());
  EXPECT_TRUE(filesIn("tmp_record_screen").empty());
  auto received = rtmp.received();
  ASSERT_EQ(received.size(), 1u) << rtmp.logs();
  EXPECT_GT(pictures(received[0]).size(), 30u);
}

// With keys in the addresses, none appears in what the programs print, on
// the status line, in their log lines, in the store, in scr-host status,
// or on the process's command line once it runs.
TEST_F(StreamingTest, TheKeyIsShownNowhere) {
  RtmpServer rtmp(home / "rtmp");
  ASSERT_TRUE(rtmp.start()) << rtmp.logs();
  SrtServer srt(home / "srt");
  srt.start();
  const std::string keyFile = (home / "key").string();
  std::ofstream(keyFile) << kRtmpKey << "\n";
  ::chmod(keyFile.c_str(), 0600);
  // The status line is drawn only on a terminal: `script` gives it one.
  auto broadcast = start("script -qefc \"" + kBin + "/scr-broadcast --source test --screen 160x120@2 --duration 3 " +
                             "--stream rtmp://127.0.0.1:" + std::to_string(rtmp.port()) + "/live --stream-key-file " +
                             keyFile + " --stream '" + srt.address(kSrtPassphrase) + "' --stream " +
                             rtmp.address(std::string(kRtmpKey) + "2") + "\" /dev/null",
                         "broadcast");
  ASSERT_TRUE(waitForStream([](const nlohmann::json& s) { return s["state"] == "live"; })) << streams();
  std::string shown, out;
  runToEnd("sh -c 'for p in $(pgrep -x scr-broadcast); do tr \"\\0\" \" \" < /proc/$p/cmdline; done'", &out);
  EXPECT_NE(out.find("/live/****"), std::string::npos) << out;
  shown += out;
  runToEnd(kBin + "/scr-host status", &out);
  EXPECT_NE(out.find("stream:         rtmp://127.0.0.1:" + std::to_string(rtmp.port()) + "/live/****: live"),
            std::string::npos)
      << out;
  shown += out;
  runToEnd(kBin + "/scr-host status --json", &out);
  shown += out;
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err() << broadcast->out();
  srt.finish();
  EXPECT_NE(broadcast->out().find("stream live"), std::string::npos) << broadcast->out();
  shown += broadcast->out() + broadcast->err();
  runToEnd(kBin + "/scr-host status", &out);
  shown += out;
  runToEnd("sqlite3 '" + (container / "Library/Preferences/group.scr.recorder.sqlite3").string() + "' .dump", &out);
  shown += out;
  EXPECT_NE(out.find("SCR_BROADCAST_LIVE_STREAMS"), std::string::npos);
  for (const char* key : {kRtmpKey, kSrtPassphrase}) {
    EXPECT_EQ(shown.find(key), std::string::npos) << key << " shown in:\n" << shown;
  }
  // The servers did get the keys: two RTMP streams under the key, and the SRT one.
  EXPECT_EQ(rtmp.received().size(), 2u) << rtmp.logs();
  EXPECT_GT(pictures(srt.received()).size(), 30u) << srt.logs();
}

}  // namespace
