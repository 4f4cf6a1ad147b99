#pragma once
// The fixture of the end-to-end tests: the real scr-broadcast and scr-host on
// the test run's private session bus, each test with its own XDG_DATA_HOME.

#include <gtest/gtest.h>

#include "support/Requirement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "e2e/Process.h"

namespace fs = std::filesystem;
const std::string kBin = SCR_BIN_DIR;

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCR_REQUIRE_SESSION_BUS();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home = fs::temp_directory_path() / ("scr-e2e-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    container = home / "app-groups" / "group.scr.recorder";
  }
  void TearDown() override { fs::remove_all(home); }

  std::string stem(const std::string& name) { return (home / name).string(); }
  std::unique_ptr<Process> start(const std::string& command, const std::string& name) {
    return std::make_unique<Process>(command, stem(name));
  }
  int runToEnd(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
    Process process(command, stem("run"));
    int status = process.wait(std::chrono::seconds(120));
    if (out) *out = process.out();
    if (err) *err = process.err();
    return status;
  }
  std::string sql(const std::string& query) {
    std::string out;
    runToEnd("sqlite3 -cmd '.timeout 5000' '" + (container / "Library/Preferences/group.scr.recorder.sqlite3").string() +
                 "' \"" + query + "\"",
             &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string stored(const std::string& key) { return sql("SELECT value FROM defaults WHERE key='" + key + "'"); }
  bool waitForState(const std::string& state, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(container / "Library/Preferences/group.scr.recorder.sqlite3") &&
          stored("SCR_RECORD_SCREEN_STATE") == state)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<fs::path> filesIn(const char* folder) {
    std::vector<fs::path> found;
    if (fs::exists(container / folder))
      for (auto& entry : fs::directory_iterator(container / folder)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string probe(const fs::path& file, const std::string& arguments) {
    std::string out;
    runToEnd("ffprobe -v error " + arguments + " -of csv=p=0 '" + file.string() + "'", &out);
    return out;
  }
  double streamSeconds(const fs::path& file, const char* stream) {
    return std::stod(probe(file, std::string("-select_streams ") + stream + " -show_entries stream=duration"));
  }
  int videoFrames(const fs::path& file) {
    return std::stoi(probe(file, "-select_streams v -count_packets -show_entries stream=nb_read_packets"));
  }
  // The recording a recorder started is writing in tmp_record_screen (the
  // file not among `before`), once its first video frame is on the disk,
  // however slowly a busy machine got it there; empty after 20 s without.
  // The first fragment can hold only sound where the video starts slowly.
  fs::path waitForAFrame(const std::vector<fs::path>& before) {
    for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      for (auto& file : filesIn("tmp_record_screen")) {
        if (std::find(before.begin(), before.end(), file) != before.end()) continue;
        if (Process::slurp(file.string()).find("moof") == std::string::npos) continue;
        std::string frames = probe(file, "-select_streams v -count_packets -show_entries stream=nb_read_packets");
        if (std::atoi(frames.c_str()) > 0) return file;
      }
    }
    return {};
  }
  std::string today() {
    char text[16];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
  }

  // Starts `scr-host watch` on a store that exists, once it has printed the
  // state as it stands.
  // What a recorder killed after about `seconds` of recording leaves behind.
  fs::path killedRecording(double seconds = 1.5) {
    auto before = filesIn("tmp_record_screen");
    auto broadcast = start(kBin + "/scr-broadcast --source test", "broadcast");
    EXPECT_TRUE(waitForState("1"));
    // Killed `seconds` after its first video frame reached the file.
    fs::path left = waitForAFrame(before);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    broadcast->signal(SIGKILL);
    broadcast->wait();
    if (!left.empty()) return left;
    ADD_FAILURE() << "no video frame reached the killed recorder's file";
    return {};
  }
  // As if it had been left a while ago.
  void age(const fs::path& file, const std::string& ago = "1 minute ago") {
    EXPECT_EQ(runToEnd("touch -d '" + ago + "' '" + file.string() + "'"), 0);
  }
  // What a test needs of the machine's programs: the first of `tools` not
  // installed, as a reason for SCR_REQUIRE; empty when all are.
  std::string missingTool(std::initializer_list<std::string> tools) {
    for (const std::string& tool : tools) {
      if (runToEnd("sh -c 'command -v " + tool + "'") != 0) return tool + " is not installed; scripts/setup.sh installs it";
    }
    return {};
  }
  // What driving a program through the accessibility tree needs (the bus
  // launcher, Python's AT-SPI bindings for tests/support/drive_window.py),
  // as a reason for SCR_REQUIRE; empty when all is there.
  std::string accessibilityMissing() {
    if (std::string missing = missingTool({"/usr/libexec/at-spi-bus-launcher"}); !missing.empty()) return missing;
    if (runToEnd("/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0')\"") != 0) {
      return "Python's AT-SPI bindings are not installed; scripts/setup.sh installs them";
    }
    return {};
  }
  // An X server of the test's own. Xvfb picks a display number that no
  // server holds (-displayfd), so tests side by side never meet, and a lock
  // a killed server left cannot refuse it. Returns once it takes
  // connections, with `display` its name (":N"); null on failure.
  // A PulseAudio daemon of the test's own with a null sink for each of
  // `sinks`, reached through PULSE_SERVER; null (with a failure) when it
  // does not come up.
  std::unique_ptr<Process> startPulseAudio(const std::vector<std::string>& sinks) {
    std::string runtime = (home / "pulse").string();
    fs::create_directories(runtime);
    setenv("PULSE_SERVER", ("unix:" + runtime + "/native").c_str(), 1);
    std::string command = "env HOME=" + runtime + " XDG_RUNTIME_DIR=" + runtime +
                          " pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes"
                          " -L 'module-native-protocol-unix socket=" + runtime + "/native auth-anonymous=1'";
    for (const std::string& sink : sinks) command += " -L 'module-null-sink sink_name=" + sink + "'";
    auto server = start(command, "pulse");
    for (int i = 0; i < 100 && !fs::exists(runtime + "/native"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fs::exists(runtime + "/native")) return server;
    ADD_FAILURE() << "PulseAudio did not start: " << server->err();
    return nullptr;
  }
  // PipeWire and WirePlumber of the test's own: everything they keep stays
  // in the test's folder. False (with a failure) when PipeWire does not come up.
  bool startPipeWire(std::unique_ptr<Process>& pipewire, std::unique_ptr<Process>& sessionManager) {
    fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const auto& [name, folder] : {std::pair{"XDG_RUNTIME_DIR", runtime}, {"XDG_STATE_HOME", home / "state"},
                                       {"XDG_CONFIG_HOME", home / "config"}}) {
      setenv(name, folder.c_str(), 1);
    }
    // The pulse server's folder, made before anything looks for the server:
    // a client that looks (pactl, while the test waits for the server) makes
    // it too, and pipewire-pulse fails when it appears between its look and
    // its own making of it.
    fs::create_directories(runtime / "pulse");
    fs::permissions(runtime / "pulse", fs::perms::owner_all);
    pipewire = start("pipewire", "pipewire");
    for (int i = 0; i < 100 && !fs::exists(runtime / "pipewire-0"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(runtime / "pipewire-0")) {
      ADD_FAILURE() << "PipeWire did not start: " << pipewire->err();
      return false;
    }
    sessionManager = start("wireplumber", "wireplumber");
    return true;
  }
  std::unique_ptr<Process> startXServer(const std::string& options, std::string& display) {
    auto server = start("Xvfb -displayfd 1 " + options + " -nolisten tcp", "xvfb");
    display.clear();
    for (int i = 0; i < 400 && display.empty(); ++i) {
      const std::string out = server->out();
      if (!out.empty() && out.back() == '\n') display = ":" + out.substr(0, out.size() - 1);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (int i = 0; i < 200 && !display.empty(); ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      if (runToEnd("env DISPLAY=" + display + " xdotool getdisplaygeometry") == 0) return server;
    }
    ADD_FAILURE() << "Xvfb did not start: " << server->err();
    return nullptr;
  }
  // An xdg-open in `folder` that notes each path it is asked to open, a
  // line each, in `log`, in place of the desktop's opener.
  static void standInOpener(const fs::path& folder, const fs::path& log) {
    fs::create_directories(folder);
    std::ofstream(folder / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  }
  // What the stand-in opener noted, once it has noted a whole line (its
  // shell makes the file before it writes); "" when nothing came in time.
  static std::string openedPaths(const fs::path& log) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      const std::string noted = Process::slurp(log.string());
      if (!noted.empty() && noted.back() == '\n') return noted;
    }
    return "";
  }
  // Asks a server to go, so that it takes its lock and socket with it.
  static void stopGently(std::unique_ptr<Process>& process) {
    if (!process) return;
    process->signal(SIGTERM);
    process->wait(std::chrono::seconds(5));
    process.reset();
  }
  std::unique_ptr<Process> startWatch() {
    EXPECT_EQ(runToEnd(kBin + "/scr-host status"), 0);
    auto watch = start(kBin + "/scr-host watch", "watch");
    for (int i = 0; i < 100 && watch->out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return watch;
  }
  // What the watch printed, once late signals have had time to arrive.
  std::string stopWatch(Process& watch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
    return watch.out();
  }
  // How often `text` occurs in `events`.
  static int occurrences(const std::string& events, const std::string& text) {
    int count = 0;
    for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1)) ++count;
    return count;
  }
  // The video frames a recorder's summary counts; -1 each when it has none.
  struct FrameCounts {
    long offered = -1, kept = -1, dropped = -1;
  };
  static FrameCounts frameCounts(const std::string& summary) {
    FrameCounts counts;
    auto at = summary.find("video frames offered ");
    if (at != std::string::npos) {
      std::sscanf(summary.c_str() + at, "video frames offered %ld, kept %ld, dropped because the writer was busy %ld",
                  &counts.offered, &counts.kept, &counts.dropped);
    }
    return counts;
  }
  // A recording capped at `rate` frames a second lost frames only to a busy
  // writer, which its summary counts: every frame the writer took is in the
  // file, and the cap thinned nothing below its rate (or below what the
  // source offered). How many a slow machine loses that way is not a fault,
  // so a sanitizer build on a loaded machine passes as a fast one does.
  void expectOnlyABusyWriterLostFrames(const fs::path& file, const std::string& summary, double rate) {
    auto counts = frameCounts(summary);
    ASSERT_GE(counts.offered, 0) << summary;
    EXPECT_EQ(videoFrames(file), counts.kept) << summary;
    double room = std::min<double>(counts.offered, streamSeconds(file, "v:0") * rate);
    EXPECT_GE(counts.kept + counts.dropped, room * 3 / 4) << summary;
  }
  // One finish as the host app sees it: 2, then 4, then one success signal.
  // A watcher reads the store when it changed, so a 2 that the 4 followed
  // within moments may be read as the 4 alone; never as two finishes.
  static void expectOneFinish(const std::string& events) {
    EXPECT_LE(occurrences(events, "state 2 (finishing)"), 1) << events;
    EXPECT_EQ(occurrences(events, "state 4 (completed)"), 1) << events;
    EXPECT_EQ(occurrences(events, "state 3"), 0) << events;
    EXPECT_EQ(occurrences(events, "signal SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS"), 1) << events;
    EXPECT_LT(events.find("state 4"), events.find("signal")) << events;
  }

  fs::path home, container;
};

