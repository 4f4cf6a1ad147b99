// The screen source under a virtual X server (Xvfb) and a PulseAudio server
// with a null sink, both started here for the test.

#include "e2e/E2ETest.h"

namespace {

class ScreenTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"Xvfb", "pulseaudio", "paplay"}) {
      SCR_REQUIRE(runToEnd(std::string("sh -c 'command -v ") + tool + "'") == 0,
                  std::string(tool) + " is not installed; scripts/setup.sh installs it");
    }
    display = ":" + std::to_string(90 + ::getpid() % 500);
    xserver = start("Xvfb " + display + " -screen 0 800x600x24 -wr -nolisten tcp", "xvfb");
    std::string runtime = (home / "pulse").string();
    fs::create_directories(runtime);
    setenv("PULSE_SERVER", ("unix:" + runtime + "/native").c_str(), 1);
    sound = start("env HOME=" + runtime + " XDG_RUNTIME_DIR=" + runtime +
                      " pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes"
                      " -L 'module-native-protocol-unix socket=" + runtime + "/native auth-anonymous=1'"
                      " -L 'module-null-sink sink_name=speaker'",
                  "pulse");
    for (int i = 0; i < 100 && !(fs::exists("/tmp/.X11-unix/X" + display.substr(1)) && fs::exists(runtime + "/native")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(runtime + "/native")) << sound->err();
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
    sound.reset();
    xserver.reset();
    E2ETest::TearDown();
  }
  double meanLuma(const std::string& input) {
    std::string gray;
    runToEnd("ffmpeg -v error " + input + " -frames:v 1 -vf scale=400:300 -f rawvideo -pix_fmt gray -", &gray);
    double sum = 0;
    for (unsigned char c : gray) sum += c;
    return gray.empty() ? -1 : sum / static_cast<double>(gray.size());
  }

  std::string display;
  std::unique_ptr<Process> xserver, sound;
};

TEST_F(ScreenTest, TheScreenAndWhatAppsPlayAreRecorded) {
  std::string tone = (home / "tone.wav").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=f=500:d=3.5 -ac 2 '" + tone + "'"), 0);
  auto player = start("sh -c 'sleep 0.5; paplay --device=speaker " + tone + "'", "paplay");
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display + " --mic pulse:speaker.monitor --duration 3",
                     nullptr, &err),
            0)
      << err;
  player->wait();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // An 800x600 screen: landscape at the default standard size.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "960,720\n");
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

TEST_F(ScreenTest, MissingDisplayOrSoundServerIsNamed) {
  struct Case {
    std::string command, says;
  };
  const Case cases[] = {
      {"env -u DISPLAY " + kBin + "/scr-broadcast --source screen", "DISPLAY is not set"},
      {kBin + "/scr-broadcast --source screen:77777", "Choose it with --source screen:DISPLAY"},
      {"env PULSE_SERVER=unix:/nonexistent " + kBin + "/scr-broadcast --source screen" + display, "--app-audio none"},
      {"env PULSE_SERVER=unix:/nonexistent " + kBin + "/scr-broadcast --source screen" + display + " --app-audio none",
       "--mic none"},
      {kBin + "/scr-broadcast --mic none", "--source screen only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string err;
    EXPECT_EQ(runToEnd(c.command, nullptr, &err), 2);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen" + display + " --mic none --app-audio none --duration 1",
                     nullptr, &err),
            0)
      << err;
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
