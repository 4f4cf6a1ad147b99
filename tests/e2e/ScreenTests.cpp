// The screen source under a virtual X server (Xvfb) and a PulseAudio server
// with a null sink, both started here for the test.

#include <sched.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "e2e/E2ETest.h"
#include "support/ToneContinuity.h"

namespace {

class ScreenTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"Xvfb", "pulseaudio", "paplay"});
    SCR_REQUIRE(missing.empty(), missing);
    xserver = startXServer("-screen 0 800x600x24 -wr", display);
    ASSERT_TRUE(xserver);
    sound = startPulseAudio({"speaker"});
    ASSERT_TRUE(sound);
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
    sound.reset();
    stopGently(xserver);
    E2ETest::TearDown();
  }
  // The first frame of `input`, 32x24 in RGB (each read as its colours are
  // tagged: the recording as BT.709).
  std::string rgbPixels(const std::string& input) {
    std::string rgb;
    runToEnd("ffmpeg -v error " + input + " -frames:v 1 -vf scale=32:24 -f rawvideo -pix_fmt rgb24 -", &rgb);
    return rgb;
  }
  static double meanDifference(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return a.empty() ? 255 : sum / static_cast<double>(a.size());
  }
  double meanLuma(const std::string& input) {
    std::string gray;
    runToEnd("ffmpeg -v error " + input + " -frames:v 1 -vf scale=400:300 -f rawvideo -pix_fmt gray -", &gray);
    double sum = 0;
    for (unsigned char c : gray) sum += c;
    return gray.empty() ? -1 : sum / static_cast<double>(gray.size());
  }

  // A test window of one colour on the display (X Y WIDTH HEIGHT RRGGBB),
  // and its id once it is shown; the id is empty when it did not show.
  std::unique_ptr<Process> showWindow(const std::string& geometry, std::string& id) {
    auto window = start("env DISPLAY=" + display + " " + kBin + "/scr_test_window " + geometry, "window");
    for (int i = 0; i < 100 && (id = window->out()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!id.empty()) id.pop_back();  // the newline
    return window;
  }

  std::string display;
  std::unique_ptr<Process> xserver, sound;
};

TEST_F(ScreenTest, TheScreenAndWhatAppsPlayAreRecorded) {
  std::string tone = (home / "tone.wav").string();
  // The tone plays before the recording starts and outlasts it: on a busy
  // machine a player started beside the recorder may begin too late.
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=f=500:d=15 -ac 2 '" + tone + "'"), 0);
  // As a game or a browser plays: a buffer of a few milliseconds.
  auto player = start("paplay --latency-msec=5 --device=speaker " + tone, "paplay");
  bool playing = false;
  for (int i = 0; i < 200 && !playing; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    std::string inputs;
    runToEnd("pactl list short sink-inputs", &inputs);
    playing = !inputs.empty();
  }
  ASSERT_TRUE(playing) << player->err();
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display + " --mic pulse:speaker.monitor --duration 3",
                     nullptr, &err),
            0)
      << err;
  player.reset();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // An 800x600 screen, at its own size.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "800,600\n");
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 2.0);
  std::string pcm;
  runToEnd("ffmpeg -v error -ss 1 -t 1.5 -i '" + saved[0].string() + "' -map 0:1 -f s16le -ac 1 -", &pcm);
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) sum += std::abs(*reinterpret_cast<const int16_t*>(&pcm[i]));
  EXPECT_GT(sum / (pcm.size() / 2.0 + 1), 500) << "the tone played into the sink is in the app-audio track";
  // The picture is the screen: the same as what ffmpeg grabs from it.
  double recorded = meanLuma("-i '" + saved[0].string() + "'");
  double screen = meanLuma("-f x11grab -i " + display);
  EXPECT_GT(screen, 200);  // the white root window, not a black frame of nothing
  EXPECT_NEAR(recorded, screen, 12);
}

// Players play the first sound track alone: it carries what apps play with
// the microphone mixed in, and the second the microphone alone; with
// --separate-audio the first is apps' sound alone. Two null sinks stand for
// the speaker and the microphone, each with its own tone. The app plays as a
// game or a browser does, with a 5 ms buffer (the server then hands its
// sound on in pieces of half a millisecond); the microphone's sink, fed
// with a 2 s buffer, hands it on in blocks of tens of ms, as a device does.
TEST_F(ScreenTest, TheMicrophoneIsMixedIntoTheFirstTrack) {
  ASSERT_EQ(runToEnd("pactl load-module module-null-sink sink_name=voice"), 0);
  std::string low = (home / "low.raw").string(), high = (home / "high.raw").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=f=440:d=8 -f s16le -ac 1 '" + low + "'"), 0);
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=f=1500:d=8 -f s16le -ac 1 '" + high + "'"), 0);
  const std::string player = "pacat --verbose --playback --raw --format=s16le --rate=44100 --channels=1 ";
  // The power of `frequency` in a second of the track (Goertzel), as its
  // amplitude squared, in Hann-windowed fiftieths of a second: wide enough
  // for a tone that the writer or the mixer stretch as they keep a sound
  // card that runs a little fast or slow to the host's clock (by up to
  // 0.5 %: 7.5 Hz at 1500 Hz), narrow enough to keep the two tones apart.
  auto power = [&](const fs::path& file, int track, double frequency) {
    std::string pcm;
    runToEnd("ffmpeg -v error -ss 1 -t 1 -i '" + file.string() + "' -map 0:" + std::to_string(track) +
                 " -f s16le -ac 1 -ar 44100 -",
             &pcm);
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t count = pcm.size() / 2, part = 882;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 44100);
    const double gain = static_cast<double>(part) / 4;  // the window's, for a tone
    double sum = 0;
    size_t parts = 0;
    for (size_t from = 0; from + part <= count; from += part, ++parts) {
      double s1 = 0, s2 = 0;
      for (size_t i = from; i < from + part; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i - from) / (part - 1));
        double s0 = hann * samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      sum += (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (gain * gain);
    }
    return parts ? sum / static_cast<double>(parts) : 0.0;
  };
  struct Case {
    std::string options;
    bool micInFirst;
  };
  for (const Case& c : {Case{"", true}, Case{" --separate-audio", false}}) {
    SCOPED_TRACE(c.options);
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    auto app = start(player + "--latency-msec=5 -d speaker '" + low + "'", "app");
    auto mic = start(player + "--latency-msec=2000 -d voice '" + high + "'", "mic");
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display +
                           " --app-audio pulse:speaker.monitor --mic pulse:voice.monitor --duration 3" + c.options,
                       nullptr, &err),
              0)
        << err;
    // (A player that ran out of sound on a busy machine left a gap of its own.)
    const bool ranOut = (app->err() + mic->err()).find("Stream underrun") != std::string::npos;
    app.reset();
    mic.reset();
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    // Nothing of the first track is left silent (the apps' sound dropped
    // while a burst of it waited for the microphone).
    std::string first;
    runToEnd("ffmpeg -v error -i '" + saved[0].string() + "' -map 0:1 -f s16le -ac 1 -ar 44100 -", &first);
    std::vector<int16_t> samples(first.size() / 2);
    std::memcpy(samples.data(), first.data(), samples.size() * 2);
    ToneReport continuity = analyseTone(samples, 44100, {440});
    if (!ranOut) {
      EXPECT_LE(continuity.longestZeroAfter(0.2, samples.size() / 44100.0 - 0.1), 0.010) << continuity.describe(0.2);
    }
    SCOPED_TRACE(err);
    const double appTone = power(saved[0], 1, 440), micInFirst = power(saved[0], 1, 1500),
                 micAlone = power(saved[0], 2, 1500), appInSecond = power(saved[0], 2, 440);
    EXPECT_GT(appTone, 0.001) << "apps' sound in the first track";
    EXPECT_GT(micAlone, 0.001) << "the microphone in the second";
    EXPECT_LT(appInSecond, micAlone / 100) << "the second holds the microphone alone";
    if (c.micInFirst) {
      EXPECT_GT(micInFirst, micAlone / 2) << "the microphone at its level in the first";
    } else {
      EXPECT_LT(micInFirst, appTone / 100) << "kept apart";
    }
    EXPECT_EQ(probe(saved[0], "-select_streams a:0 -show_entries stream_tags=handler_name"),
              c.micInFirst ? "App audio and microphone\n" : "App audio\n");
  }
}

TEST_F(ScreenTest, TheScreenIsGrabbedNoFasterThanTheRecordingKeepsFrames) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host settings --fps 10"), 0);
  std::string err;
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display + " --app-audio none --mic none --duration 3",
                     nullptr, &err),
            0)
      << err;
  // The summary: "video frames offered N, kept K, ...". Grabbing at 60 a
  // second would offer about 180.
  auto frames = frameCounts(err);
  ASSERT_GE(frames.offered, 0) << err;
  EXPECT_LE(frames.offered, 40) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_LE(videoFrames(saved[0]), 34) << err;
  expectOnlyABusyWriterLostFrames(saved[0], err, 10);
}

// The X server's frames shared with `pid` (x11grab's pool), as its maps show.
int sharedFramesOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int frames = 0;
  for (std::string line; std::getline(maps, line);) frames += line.find("/SYSV") != std::string::npos;
  return frames;
}

// The first core this process may run on, for `taskset -c`.
std::string firstCore() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (CPU_ISSET(core, &set)) return std::to_string(core);
    }
  }
  return "0";
}

TEST_F(ScreenTest, AWriterThatFallsBehindLeavesFramesOutInsteadOfHoldingMore) {
  // A 3840x2160 screen recorded at its own size, 60 frames a second, on one
  // core shared with a busy loop: the writer cannot keep up, while the
  // grabbing thread, which sleeps between grabs, gets its turns. Scaled down
  // to the default size, a quick build kept up with all but a few frames.
  ASSERT_EQ(runToEnd(kBin + "/scr-host settings --fps 60 --width 2160 --height 2160"), 0);
  std::string large;
  auto screen = startXServer("-screen 0 3840x2160x24", large);
  ASSERT_TRUE(screen);
  std::string core = firstCore();
  auto busy = start("taskset -c " + core + " sh -c 'while :; do :; done'", "busy");
  auto recorder = start("taskset -c " + core + " " + kBin + "/scr-broadcast --source screen" + large +
                            " --app-audio none --mic none --duration 3",
                        "recorder");
  int most = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (recorder->wait(std::chrono::milliseconds(15)) == -1 && std::chrono::steady_clock::now() < until) {
    most = std::max(most, sharedFramesOf(recorder->pid()));
  }
  busy.reset();
  ASSERT_EQ(recorder->wait(), 0) << recorder->err();
  EXPECT_LE(most, 3) << "frames held at once; " << recorder->err();
  // The frames left out are told as lost to the busy writer.
  std::string err = recorder->err();
  auto frames = frameCounts(err);
  ASSERT_GE(frames.kept, 0) << err;
  EXPECT_GT(frames.dropped, 0) << err;
  EXPECT_GE(frames.offered, frames.kept + frames.dropped) << err;
  ASSERT_EQ(filesIn("record_screen").size(), 1u);
}

TEST_F(ScreenTest, MissingDisplayOrSoundServerIsNamed) {
  struct Case {
    std::string command, says;
  };
  const std::string screen = kBin + "/scr-broadcast --source screen --display " + display;
  const std::string noServer = "env PULSE_SERVER=unix:/nonexistent ";
  const Case cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY " + kBin + "/scr-broadcast --source screen",
       "DISPLAY is not set (no X11 display) and WAYLAND_DISPLAY is not set"},
      {kBin + "/scr-broadcast --source screen:77777", "Choose it with --display DISPLAY"},
      // No sound server: one message for both devices.
      {noServer + screen, "record without sound: --app-audio none --mic none"},
      {noServer + screen + " --app-audio none", "record without sound: --app-audio none --mic none"},
      // A source the server lacks: the ones it has are named.
      {screen + " --mic pulse:nosuch", "no PulseAudio source 'nosuch' for --mic. The sources are:\n  speaker.monitor"},
      {kBin + "/scr-broadcast --source test --mic none", "--source screen only"},
      {screen + " --region 700x100+200+0", "does not fit the 800x600 screen"},
      {screen + " --region 100x100", "--region needs WIDTHxHEIGHT+X+Y"},
      {screen + " --window 0x7777777", "There is no window 0x7777777"},
      {screen + " --window x", "--window needs a window id"},
      {screen + " --window 0x7777777 --region 10x10+0+0", "either --region"},
      {screen + " --window select --region select", "either --region"},
      {kBin + "/scr-broadcast --source portal --region select", "are for an X11 display"},
      {kBin + "/scr-broadcast --source test --region 10x10+0+0", "add --source screen"},
      {kBin + "/scr-broadcast --source screen:1 --display :2", "the display is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string err;
    EXPECT_EQ(runToEnd(c.command, nullptr, &err), 2);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  std::string out, err;
  EXPECT_EQ(runToEnd("env DISPLAY=" + display + " " + kBin + "/scr-broadcast --list-sources", &out), 0);
  EXPECT_NE(out.find("  " + display + " "), std::string::npos) << out;
  EXPECT_NE(out.find(" 800x600  ($DISPLAY, the default)"), std::string::npos) << out;
  EXPECT_NE(out.find("No desktop portal on the session bus, and the bus could not start one"), std::string::npos) << out;
  EXPECT_NE(out.find("install xdg-desktop-portal;"), std::string::npos) << out;
  EXPECT_NE(out.find("speaker.monitor\n      Monitor of Null Output  (what apps play"), std::string::npos) << out;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display + " --mic none --app-audio none --duration 1",
                     nullptr, &err),
            0)
      << err;
}

// A display that refuses this user (it wants a cookie the user lacks) is not
// listed, and the X library's own complaint does not reach the user.
TEST_F(ScreenTest, TheSourceListShowsOnlyDisplaysThisUserCanOpen) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v xauth'") == 0, "xauth is not installed; scripts/setup.sh installs it");
  std::string guarded = ":" + std::to_string(std::stoi(display.substr(1)) + 2000);
  std::string cookie = (home / "cookie").string();
  ASSERT_EQ(runToEnd("sh -c 'xauth -f " + cookie + " add " + guarded + " . $(mcookie)'"), 0);
  auto server = start("Xvfb " + guarded + " -screen 0 640x480x24 -nolisten tcp -auth " + cookie, "guarded");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    up = runToEnd("env XAUTHORITY=" + cookie + " DISPLAY=" + guarded + " xdotool getdisplaygeometry") == 0;
  }
  ASSERT_TRUE(up) << server->err();
  std::string out, err;
  EXPECT_EQ(runToEnd("env XAUTHORITY=/nonexistent " + kBin + "/scr-broadcast --list-sources", &out, &err), 0) << err;
  EXPECT_EQ(err.find("Authorization required"), std::string::npos) << err;
  EXPECT_EQ(out.find("  " + guarded + " "), std::string::npos) << out;
  EXPECT_NE(out.find("  " + display + " "), std::string::npos) << out;
}

// A region, a window given by id or by a click, and the pointer left out:
// each recording's picture is what ffmpeg grabs of the same part.
TEST_F(ScreenTest, ARegionAWindowAndThePointerAreRecordedAsAsked) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v xdotool'") == 0, "xdotool is not installed; scripts/setup.sh installs it");
  std::string id;
  auto window = showWindow("100 100 200 150 ff0000", id);
  ASSERT_FALSE(id.empty()) << window->err();
  // The pointer over a white part of the screen.
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool mousemove 410 310"), 0);
  struct Case {
    std::string options, grab;
    bool click = false;
  };
  const Case cases[] = {
      {"--region 300x200+50+50", "-video_size 300x200 -i " + display + "+50,50"},
      {"--window " + id, "-window_id " + id + " -i " + display},
      {"--window select", "-window_id " + id + " -i " + display, true},
      {"--region 32x32+400+300 --no-cursor", "-draw_mouse 0 -video_size 32x32 -i " + display + "+400,300"},
      {"--region 32x32+400+300", "-draw_mouse 1 -video_size 32x32 -i " + display + "+400,300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display + " --mic none --app-audio none " +
                               c.options + " --duration 2",
                           "broadcast");
    if (c.click) {
      for (int i = 0; i < 100 && broadcast->err().find("Click the window") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool mousemove 150 150 click 1 mousemove 410 310"), 0);
    }
    ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    std::string recorded = rgbPixels("-i '" + saved[0].string() + "'");
    std::string grabbed = rgbPixels("-f x11grab " + c.grab);
    ASSERT_EQ(recorded.size(), grabbed.size());
    EXPECT_LT(meanDifference(recorded, grabbed), 6) << "the picture is the part asked for";
  }
}

// Only what the display server drew since the grab before is converted
// again, into the picture kept of the frame before: a window that moves
// over a still screen, and the pointer that moves with it, leave no trace
// where they were, and the last picture is what the screen shows.
TEST_F(ScreenTest, OnlyWhatChangedIsConvertedAndNothingIsLeftBehind) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v xdotool'") == 0, "xdotool is not installed; scripts/setup.sh installs it");
  std::string id;
  auto background = showWindow("0 0 800 600 3366cc", id);
  ASSERT_FALSE(id.empty()) << background->err();
  auto window = showWindow("100 100 200 150 ff0000", id);
  ASSERT_FALSE(id.empty()) << window->err();
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool mousemove 150 150"), 0);
  // Scaled down, as the picture path converts only rows that changed when
  // it scales.
  auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display +
                             " --mic none --app-audio none --size 400x300 --duration 4",
                         "broadcast");
  // Moved once the recording has begun and has a picture to keep.
  for (int i = 0; i < 500 && filesIn("tmp_record_screen").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int step = 1; step <= 10; ++step) {
    const std::string place = std::to_string(100 + 45 * step) + " " + std::to_string(100 + 30 * step);
    ASSERT_EQ(runToEnd("env DISPLAY=" + display + " xdotool windowmove " + id + " " + place + " mousemove " + place), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  std::string recorded = rgbPixels("-sseof -0.2 -i '" + saved[0].string() + "'");
  std::string grabbed = rgbPixels("-f x11grab -i " + display);
  ASSERT_EQ(recorded.size(), grabbed.size());
  EXPECT_LT(meanDifference(recorded, grabbed), 6) << "the last picture is the screen's";
}

// --region select: the user drags the rectangle with the pointer, and that
// part is recorded, with nothing of the rectangle drawn while dragging left
// in the picture; Escape cancels, and nothing is recorded.
TEST_F(ScreenTest, ARegionDraggedWithThePointerIsRecorded) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v xdotool'") == 0, "xdotool is not installed; scripts/setup.sh installs it");
  std::string id;
  auto background = showWindow("0 0 800 600 3366cc", id);
  ASSERT_FALSE(id.empty()) << background->err();
  auto mark = showWindow("100 100 200 150 ff0000", id);
  ASSERT_FALSE(id.empty()) << mark->err();
  const std::string xdotool = "env DISPLAY=" + display + " xdotool ";
  auto selecting = [&] {
    return start(kBin + "/scr-broadcast --source screen --display " + display +
                     " --region select --mic none --app-audio none --duration 2",
                 "broadcast");
  };
  auto waitForTheWords = [](Process& broadcast) {
    for (int i = 0; i < 200 && broadcast.err().find("Drag over the part") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return broadcast.err().find("Drag over the part of the screen to record (Escape or a right click cancels)") !=
           std::string::npos;
  };
  auto broadcast = selecting();
  ASSERT_TRUE(waitForTheWords(*broadcast)) << broadcast->err();
  ASSERT_EQ(runToEnd(xdotool + "mousemove 60 80 mousedown 1"), 0);
  ASSERT_EQ(runToEnd(xdotool + "mousemove 200 160"), 0);
  ASSERT_EQ(runToEnd(xdotool + "mousemove 380 320 mouseup 1"), 0);
  ASSERT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
  EXPECT_NE(broadcast->err().find("320x240+60+80"), std::string::npos) << "its size as it is drawn";
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "320,240\n");
  std::string recorded = rgbPixels("-i '" + saved[0].string() + "'");
  std::string grabbed = rgbPixels("-f x11grab -video_size 320x240 -i " + display + "+60,80");
  ASSERT_EQ(recorded.size(), grabbed.size());
  EXPECT_LT(meanDifference(recorded, grabbed), 6) << "the screen, without the rectangle";

  fs::remove(saved[0]);
  broadcast = selecting();
  ASSERT_TRUE(waitForTheWords(*broadcast)) << broadcast->err();
  ASSERT_EQ(runToEnd(xdotool + "mousemove 60 80 mousedown 1 mousemove 200 160 key Escape mouseup 1"), 0);
  EXPECT_EQ(broadcast->wait(std::chrono::seconds(60)), 2) << broadcast->err();
  EXPECT_NE(broadcast->err().find("No region was selected: cancelled"), std::string::npos) << broadcast->err();
  EXPECT_TRUE(filesIn("record_screen").empty());
}

// The window recorded is followed as the user handles it: resized, moved
// partly off the screen, unmapped and mapped again. The recording ends,
// saved, only when the window is destroyed.
// On a desktop, plain scr-broadcast records the screen.
TEST_F(ScreenTest, TheScreenIsRecordedByDefault) {
  std::string err;
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " " + kBin + "/scr-broadcast --mic none --app-audio none --duration 1",
                     nullptr, &err),
            0)
      << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // The 800x600 screen at its own size, not the phone-shaped test picture.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "800,600\n");
}

// The video of the desktop is the captured picture's own size unless the
// user asks otherwise, per recording (--size) or kept (scr-host settings
// --size), which scales a larger picture down and never a smaller one up;
// the test picture keeps the host app's settings, which none of this
// rewrites. --fps sets one recording's rate.
TEST_F(ScreenTest, TheVideoIsThePicturesOwnSizeUnlessAskedOtherwise) {
  std::string id;
  auto window = showWindow("100 100 300 200 00ff00", id);
  ASSERT_FALSE(id.empty()) << window->err();
  struct Case {
    std::string kept, options, size;
  };
  const Case cases[] = {
      {"", "", "800x600"},
      {"", "--region 640x480+0+0", "640x480"},
      {"", "--region 561x141+0+0", "560x140"},
      {"", "--window " + id, "300x200"},
      {"", "--size 480p", "640x480"},
      // Never scaled up: a smaller picture keeps its own size.
      {"", "--size 1080p", "800x600"},
      {"720p", "--region 400x300+0+0", "400x300"},
      {"480p", "", "640x480"},
      {"480p", "--size native", "800x600"},
      {"480p", "--source test", "720x1556"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept + " / " + c.options);
    ASSERT_EQ(runToEnd(kBin + "/scr-host settings --size " + (c.kept.empty() ? "native" : c.kept)), 0);
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    std::string err;
    ASSERT_EQ(runToEnd("env DISPLAY=" + display + " " + kBin + "/scr-broadcast --duration 1 " + c.options +
                           (c.options.find("test") == std::string::npos ? " --mic none --app-audio none" : ""),
                       nullptr, &err),
              0)
        << err;
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u);
    std::string size = c.size;
    size[size.find('x')] = ',';
    EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), size + "\n");
    EXPECT_NE(err.find(", " + c.size + ", "), std::string::npos) << "the summary names the size: " << err;
  }
  // The host app's own settings are as they were.
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_WIDTH"), "");
  // One recording's frame rate.
  for (const auto& file : filesIn("record_screen")) fs::remove(file);
  ASSERT_EQ(runToEnd("env DISPLAY=" + display + " " + kBin + "/scr-broadcast --duration 2 --fps 5 --mic none --app-audio none"), 0);
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_LE(videoFrames(saved[0]), 12);
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --fps 30x", nullptr, &err), 2);
  EXPECT_NE(err.find("--fps needs a whole number of frames a second from 1 to 60"), std::string::npos) << err;
}

TEST_F(ScreenTest, ARecordedWindowIsFollowedUntilItIsDestroyed) {
  std::string id;
  auto window = showWindow("100 100 200 150 ff0000", id);
  ASSERT_FALSE(id.empty()) << window->err();
  auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display +
                             " --mic none --app-audio none --no-cursor --window " + id,
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  const std::string xdotool = "env DISPLAY=" + display + " xdotool ";
  for (const char* step : {"windowsize " , "windowmove ", "windowunmap ", "windowmap "}) {
    SCOPED_TRACE(step);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string arguments = std::string(step) == "windowsize "   ? id + " 300 220"
                            : std::string(step) == "windowmove " ? id + " 700 500"
                                                                 : id;
    ASSERT_EQ(runToEnd(xdotool + step + arguments), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(broadcast->wait(std::chrono::milliseconds(1)), -1) << "the recording ended: " << broadcast->err();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  window.reset();  // the window is destroyed with its program
  int status = broadcast->wait(std::chrono::seconds(60));
  if (status == -1) broadcast->signal(SIGINT);
  EXPECT_EQ(status, 3) << broadcast->err();
  EXPECT_NE(broadcast->err().find("the window was closed"), std::string::npos) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 5.0);
  // Red at the start; the video keeps the size chosen then (the window's
  // own 200x150, its sides a multiple of 4).
  std::string rgb = rgbPixels("-i '" + saved[0].string() + "'");
  ASSERT_EQ(rgb.size(), 32u * 24 * 3);
  EXPECT_GT(uint8_t(rgb[(12 * 32 + 16) * 3]), 200);
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "200,148\n");
  // Moved partly off the screen: the part still on it, black beside it.
  std::string moved = rgbPixels("-ss 3.2 -i '" + saved[0].string() + "'");
  ASSERT_EQ(moved.size(), 32u * 24 * 3);
  EXPECT_GT(uint8_t(moved[(2 * 32 + 2) * 3]), 200) << "the window's top left, on the screen";
  EXPECT_LT(uint8_t(moved[(22 * 32 + 30) * 3]), 30) << "its bottom right, off the screen";
}

// An attempt to resize the screen (which this X server refuses) leaves a
// recording of the screen or of a region going.
TEST_F(ScreenTest, AScreenResizeDoesNotEndTheRecording) {
  SCR_REQUIRE(runToEnd("sh -c 'command -v xrandr'") == 0, "xrandr is not installed; scripts/setup.sh installs it");
  for (const std::string options : {"", " --region 200x100+10+10"}) {
    SCOPED_TRACE(options);
    auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display + " --mic none --app-audio none" +
                               options,
                           "broadcast");
    ASSERT_TRUE(waitForState("1")) << broadcast->err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    runToEnd("env DISPLAY=" + display + " xrandr --fb 640x480");
    runToEnd("env DISPLAY=" + display + " xrandr --fb 800x600");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(broadcast->wait(std::chrono::milliseconds(1)), -1) << "the recording ended: " << broadcast->err();
    broadcast->signal(SIGINT);
    EXPECT_EQ(broadcast->wait(std::chrono::seconds(60)), 0) << broadcast->err();
    sql("UPDATE defaults SET value = 0 WHERE key = 'SCR_RECORD_SCREEN_STATE'");  // so the next start is seen
  }
}

TEST_F(ScreenTest, ADisplayThatSharesNoMemoryIsRecordedFromItsAnswers) {
  // A display across the network cannot see our memory; Xvfb without MIT-SHM is one.
  std::string remote;
  auto screen = startXServer("-screen 0 640x480x24 -extension MIT-SHM", remote);
  ASSERT_TRUE(screen);
  auto window = start("env DISPLAY=" + remote + " " + kBin + "/scr_test_window 40 60 200 150 00ff00", "window");
  for (int i = 0; i < 100 && window->out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(window->out().empty()) << window->err();
  std::string err;
  ASSERT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + remote + " --app-audio none --mic none --duration 2",
                     nullptr, &err),
            0)
      << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // Grabbed at the rate from its answers; kept as a busy writer allows.
  EXPECT_GT(frameCounts(err).offered, 40) << err;
  expectOnlyABusyWriterLostFrames(saved[0], err, 30);
  // The green window, at (40, 60) to (240, 210) of 640x480, and the root beside it.
  std::string rgb = rgbPixels("-i '" + saved[0].string() + "'");
  ASSERT_EQ(rgb.size(), 32u * 24 * 3);
  auto pixel = [&](int x, int y) { return &rgb[(y * 32 + x) * 3]; };
  EXPECT_LT(uint8_t(pixel(7, 6)[0]), 60);
  EXPECT_GT(uint8_t(pixel(7, 6)[1]), 200);
  EXPECT_LT(uint8_t(pixel(7, 6)[2]), 60);
  EXPECT_LT(uint8_t(pixel(26, 20)[1]), 100);
}

TEST_F(ScreenTest, ASoundServerThatStopsAnsweringDoesNotHoldUpTheStop) {
  auto broadcast = start(kBin + "/scr-broadcast --source screen" + display + " --mic pulse:speaker.monitor", "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  sound->signal(SIGSTOP);  // no more sound, and no answer to anything
  std::this_thread::sleep_for(std::chrono::seconds(1));
  broadcast->signal(SIGINT);
  int status = broadcast->wait(std::chrono::seconds(30));
  sound->signal(SIGCONT);
  if (status == -1) broadcast->signal(SIGKILL);
  ASSERT_EQ(status, 0) << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 1.0);
}

TEST_F(ScreenTest, ALostDisplayEndsTheRecordingWithWhatWasRecorded) {
  auto broadcast = start(kBin + "/scr-broadcast --source screen" + display + " --mic pulse:speaker.monitor", "broadcast");
  ASSERT_TRUE(waitForState("1"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  xserver.reset();  // the display goes away
  int status = broadcast->wait(std::chrono::seconds(60));
  if (status == -1) broadcast->signal(SIGINT);
  EXPECT_EQ(status, 3) << broadcast->err();
  EXPECT_NE(broadcast->err().find("the recording ended early"), std::string::npos) << broadcast->err();
  EXPECT_NE(broadcast->err().find("saved "), std::string::npos) << broadcast->err();
  EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // Sound and picture end together: no audio goes on without the picture.
  double video = streamSeconds(saved[0], "v:0");
  EXPECT_GT(video, 1.0);
  EXPECT_LT(streamSeconds(saved[0], "a:0"), video + 1.0);
}

}  // namespace
