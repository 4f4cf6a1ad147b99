// The sound people hear, on the real capture path: an Xvfb screen and a real
// sound server of the test's own (PulseAudio with null sinks, or PipeWire
// with WirePlumber and its pulse server, as GNOME runs it), with players
// that ask for buffers as apps do: a game or a browser a few ms, a music
// player seconds. Each app plays a steady two-tone sound (soft enough that
// the mix of two stays clear of the limiter's knee, also on PipeWire, whose
// pulse server plays a mono stream into a stereo sink 3 dB louder), so that a stretch
// filled with zeros or samples lost or repeated show in the file
// (support/ToneContinuity.h).

#include <cmath>
#include <cstring>
#include <functional>

#include "e2e/E2ETest.h"
#include "host_apps/HostContract.h"
#include "support/FlashAndBeep.h"
#include "support/ToneContinuity.h"

namespace {

const std::vector<double> kAppTone{997, 1499};
const std::vector<double> kMicTone{313, 2203};

class SoundTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string missing = missingTool({"Xvfb", "pulseaudio", "pacat", "pactl"});
    SCR_REQUIRE(missing.empty(), missing);
    xserver = startXServer("-screen 0 640x480x24 -wr", display);
    ASSERT_TRUE(xserver);
    ASSERT_NO_FATAL_FAILURE(startSoundServer());
  }
  void TearDown() override {
    players.clear();
    unsetenv("PULSE_SERVER");
    sound.reset();
    stopGently(xserver);
    E2ETest::TearDown();
  }
  // PulseAudio with a speaker and a voice sink, whose monitor stands for the
  // microphone: the default input.
  virtual void startSoundServer() {
    sound = startPulseAudio({"speaker", "voice"});
    ASSERT_TRUE(sound);
    ASSERT_EQ(runToEnd("pactl set-default-sink speaker"), 0);
    ASSERT_EQ(runToEnd("pactl set-default-source voice.monitor"), 0);
  }

  // Plays `tone` into `sink` through a player that asks for `latencyMs` of
  // buffer, as an app does, until the test ends; returns once the server
  // has it playing.
  void play(const std::string& sink, int latencyMs, const std::vector<double>& tone, int seconds = 30) {
    const std::string raw = (home / (sink + ".raw")).string();
    ASSERT_EQ(runToEnd("ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.1*sin(2*PI*" + std::to_string(tone[0]) +
                       "*t)+0.1*sin(2*PI*" + std::to_string(tone[1]) + "*t):s=44100:d=" + std::to_string(seconds) +
                       "' -f s16le -ac 1 '" + raw + "'"),
              0);
    std::string before;
    runToEnd("pactl list short sink-inputs", &before);
    players.push_back(start("pacat --verbose --playback --raw --format=s16le --rate=44100 --channels=1 --latency-msec=" +
                                std::to_string(latencyMs) + " -d " + sink + " '" + raw + "'",
                            "player-" + sink));
    bool playing = false;
    for (int i = 0; i < 200 && !playing; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      std::string inputs;
      runToEnd("pactl list short sink-inputs", &inputs);
      playing = occurrences(inputs, "\n") > occurrences(before, "\n");
    }
    ASSERT_TRUE(playing) << players.back()->err();
    // Past the player's first buffer and the sink's settling to it, as an
    // app that plays when the recording starts (a sink that a 2 s player
    // has just joined can leave a gap of its own in its first second).
    std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 300));
  }
  // Records the screen with its sound; the saved file, and the summary in `err`.
  fs::path record(const std::string& options, double seconds, std::string& err) {
    for (const auto& file : filesIn("record_screen")) fs::remove(file);
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source screen --display " + display + " --duration " +
                           std::to_string(seconds) + " " + options,
                       nullptr, &err),
              0)
        << err;
    lastSummary = err;
    auto saved = filesIn("record_screen");
    return saved.size() == 1 ? saved[0] : fs::path();
  }
  std::vector<int16_t> pcm(const fs::path& file, int track) {
    std::string raw;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0:" + std::to_string(track) + " -f s16le -ac 1 -ar 44100 -",
             &raw);
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
  }
  // Whether a player ran out of sound: a player of 5 ms on a busy machine
  // may, and the sink then plays a gap of its own (pacat says so).
  bool aPlayerRanOut() {
    for (const auto& player : players) {
      if (player->err().find("Stream underrun") != std::string::npos) return true;
    }
    return false;
  }
  // The tone is in the track from within 150 ms of the file's start, at
  // its level, with no stretch of zeros over 10 ms and no sample lost or
  // repeated after its first 200 ms (up to the last 100 ms, which the stop
  // may cut), unless its player ran out: what was played had a gap then.
  void expectWhole(const fs::path& file, int track, const std::vector<double>& tone, const std::string& what) {
    SCOPED_TRACE(what);
    std::vector<int16_t> sound = pcm(file, track);
    const double end = static_cast<double>(sound.size()) / 44100 - 0.1;
    ToneReport report = analyseTone(sound, 44100, tone);
    EXPECT_GE(report.firstSound, 0) << "no sound";
    EXPECT_LE(report.firstSound, 0.15) << report.describe(0);
    EXPECT_GT(report.level, 0.07) << "at its level";
    if (aPlayerRanOut()) {
      std::printf("note: a player ran out of sound (the machine was busy); its gaps are not the recorder's\n");
      return;
    }
    EXPECT_LE(report.longestZeroAfter(0.2, end), 0.010) << report.describe(0.2);
    EXPECT_EQ(report.stepsAfter(0.2, end), 0u) << report.describe(0.2) << "\n" << lastSummary;
  }
  double levelOf(const fs::path& file, int track, const std::vector<double>& tone) {
    return analyseTone(pcm(file, track), 44100, tone).level;
  }

  std::string display;
  std::string lastSummary;  // what the last recording said
  std::unique_ptr<Process> xserver, sound;
  std::vector<std::unique_ptr<Process>> players;
};

// A game plays with a 5 ms buffer, a music player with 2 s; the microphone
// (here a sink's monitor fed by a player of its own) is mixed into the first
// track. Either way every sample is there, from the first instant.
TEST_F(SoundTest, PlayersOfAnyBufferAreRecordedWholeFromTheFirstInstant) {
  struct Case {
    const char* name;
    int appLatencyMs;
    std::string mic;
    int micLatencyMs;
  };
  const Case cases[] = {
      {"a 5 ms player, the microphone mixed in", 5, "pulse", 2000},
      {"a 5 ms player alone", 5, "none", 0},
      {"a 2 s player alone", 2000, "none", 0},
      {"a 2 s player, the microphone mixed in", 2000, "pulse", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players.clear();
    ASSERT_NO_FATAL_FAILURE(play("speaker", c.appLatencyMs, kAppTone));
    if (c.mic != "none") {
      ASSERT_NO_FATAL_FAILURE(play("voice", c.micLatencyMs, kMicTone));
    }
    std::string err;
    fs::path file = record("--mic " + c.mic, 3, err);
    ASSERT_FALSE(file.empty()) << err;
    expectWhole(file, 1, kAppTone, "what apps play, in the first track");
    EXPECT_NE(err.find("sound blocks dropped because the writer was busy: 0 of the first track, 0 of the second"),
              std::string::npos)
        << err;
    if (c.mic != "none") {
      expectWhole(file, 2, kMicTone, "the microphone, in the second track");
      EXPECT_GT(levelOf(file, 1, kMicTone), 0.07) << "the microphone mixed into the first";
      EXPECT_LT(levelOf(file, 2, kAppTone), 0.01) << "the second holds the microphone alone";
    }
  }
  std::string status;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &status), 0);
  EXPECT_NE(status.find("sound dropped:  0 blocks of the first track, 0 of the second"), std::string::npos) << status;
}

// The sound and the picture of the same instant keep together: the screen
// flashes white as a beep starts, at irregular moments.
TEST_F(SoundTest, APictureAndTheSoundOfTheSameInstantKeepTogether) {
  for (int latencyMs : {5, 2000}) {
    SCOPED_TRACE("a player with a buffer of " + std::to_string(latencyMs) + " ms");
    auto stimulus = start("env DISPLAY=" + display + " " + kBin + "/scr_sync_stimulus " + std::to_string(latencyMs) +
                              " 12 speaker",
                          "stimulus");
    for (int i = 0; i < 200 && stimulus->out().find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(stimulus->out().find("ready"), std::string::npos) << stimulus->err();
    // Past the player's first buffer, so that the beeps are heard.
    std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 500));
    std::string err;
    fs::path file = record("--mic none --fps 60", 6, err);
    ASSERT_FALSE(file.empty()) << err;
    std::vector<std::pair<double, double>> frames;
    std::string probed;
    runToEnd("ffprobe -v error -f lavfi -i \"movie='" + file.string() +
                 "',scale=64:36,signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0",
             &probed);
    std::istringstream lines(probed);
    double time = 0, brightness = 0;
    char comma = 0;
    while (lines >> time >> comma >> brightness) frames.emplace_back(time, brightness);
    SyncReport sync = measureSync(frames, pcm(file, 1), 44100);
    EXPECT_GE(sync.flashes.size(), 4u) << sync.describe();
    EXPECT_EQ(sync.lost, 0) << sync.describe();
    EXPECT_LE(std::fabs(sync.median), 0.030) << sync.describe();
    EXPECT_LE(sync.spread, 0.080) << sync.describe();
    stimulus->signal(SIGTERM);
    stimulus->wait();
  }
}

// Headphones plugged in: the default output changes while recording, and
// what apps play is recorded from the new one.
TEST_F(SoundTest, TheDefaultOutputIsFollowedWhenItChanges) {
  ASSERT_EQ(runToEnd("pactl load-module module-null-sink sink_name=headphones"), 0);
  ASSERT_NO_FATAL_FAILURE(play("headphones", 5, kAppTone));
  auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display + " --mic none --duration 4",
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(runToEnd("pactl set-default-sink headphones"), 0);
  ASSERT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_NE(broadcast->err().find("the default output is now 'headphones.monitor'"), std::string::npos)
      << broadcast->err();
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  std::vector<int16_t> sound = pcm(saved[0], 1);
  ASSERT_GT(sound.size(), 44100u * 3);
  std::vector<int16_t> first(sound.begin(), sound.begin() + 44100), last(sound.end() - 44100, sound.end());
  EXPECT_LT(analyseTone(first, 44100, kAppTone).level, 0.01) << "nothing played on the speaker";
  EXPECT_GT(analyseTone(last, 44100, kAppTone).level, 0.07) << "the headphones' sound, once they are the default";
}

// While it records, the recorder keeps each source's level in the store and
// says there, in its log and in scr-host status what looks wrong: a chosen
// source silent (here for 1 s, --warn-after), a picture unchanged from the
// start; each part of the warning goes once it no longer holds, and the
// whole at the end.
TEST_F(SoundTest, TheLevelsAndTheWarningOfASilentSourceReachTheHostApps) {
  ASSERT_NO_FATAL_FAILURE(play("speaker", 5, kAppTone, 4));  // 4 s of the tone, then nothing
  auto broadcast = start(kBin + "/scr-broadcast --source screen --display " + display + " --warn-after 1 --duration 60",
                         "broadcast");
  ASSERT_TRUE(waitForState("1")) << broadcast->err();
  auto waitForWarning = [&](const std::function<bool(const std::string&)>& until, const char* what) {
    std::string warning;
    for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      warning = stored(kRecordingWarningKey);
      if (until(warning)) return warning;
    }
    ADD_FAILURE() << what << "; the warning: '" << warning << "'\n" << broadcast->err();
    return warning;
  };
  auto has = [](const char* words) { return [words](const std::string& w) { return w.find(words) != std::string::npos; }; };
  // Nothing plays on the voice sink, whose monitor is the microphone; the
  // screen (Xvfb's white root) stays as it was.
  std::string warning = waitForWarning(has("the microphone has been silent for 1 s"), "the microphone's silence");
  EXPECT_NE(warning.find("the picture has not changed in the first 1 s"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("apps' sound"), std::string::npos) << warning;
  // The tone's loudest samples are 0.2 of full scale: -14 dB.
  const int appLevel = std::atoi(stored(kAppSoundLevelKey).c_str());
  EXPECT_GE(appLevel, -20);
  EXPECT_LE(appLevel, -10);
  EXPECT_EQ(stored(kMicSoundLevelKey), std::to_string(kSilentLevel));
  std::string status;
  EXPECT_EQ(runToEnd(kBin + "/scr-host status", &status), 0);
  EXPECT_NE(status.find("warning:        the microphone has been silent for 1 s"), std::string::npos) << status;
  // The screen changes: the picture's part goes.
  ASSERT_EQ(runToEnd("xsetroot -display " + display + " -solid darkred"), 0);
  waitForWarning([](const std::string& w) { return w.find("picture") == std::string::npos; }, "the picture's change");
  // The tone ends, and apps' sound is silent too; when it plays again, that
  // part goes.
  waitForWarning(has("apps' sound has been silent for 1 s"), "the apps' silence");
  EXPECT_EQ(stored(kAppSoundLevelKey), std::to_string(kSilentLevel));
  ASSERT_NO_FATAL_FAILURE(play("speaker", 5, kAppTone, 10));
  warning = waitForWarning([](const std::string& w) { return w.find("apps' sound") == std::string::npos; },
                           "apps' sound heard again");
  EXPECT_EQ(warning, "the microphone has been silent for 1 s");
  ASSERT_EQ(runToEnd(kBin + "/scr-host stop"), 0);
  ASSERT_EQ(broadcast->wait(), 0) << broadcast->err();
  EXPECT_EQ(stored(kRecordingWarningKey), "");
  EXPECT_EQ(stored(kAppSoundLevelKey), std::to_string(kSilentLevel));
  EXPECT_NE(broadcast->err().find("warning: check the recording: the microphone has been silent for 1 s"),
            std::string::npos)
      << broadcast->err();
  // The file is recorded as ever: the tone, its silence and the tone again.
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(levelOf(saved[0], 1, kAppTone), 0.03);
}

// PipeWire with WirePlumber and pipewire-pulse, as GNOME runs them: the
// pulse server takes "@DEFAULT_MONITOR@" for the default input, so the
// default output's monitor is asked for by name.
class PipeWireSoundTest : public SoundTest {
 protected:
  void startSoundServer() override {
    const std::string missing = missingTool({"pipewire", "wireplumber", "pipewire-pulse"});
    SCR_REQUIRE(missing.empty(), missing);
    ASSERT_TRUE(startPipeWire(pipewire, sessionManager));
    sound = start("pipewire-pulse", "pipewire-pulse");
    bool answers = false;
    for (int i = 0; i < 200 && !answers; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      answers = runToEnd("pactl info") == 0;
    }
    ASSERT_TRUE(answers) << sound->err();
    // The microphone: a source of its own, fed by the voice sink.
    for (const char* module : {"module-null-sink sink_name=speaker", "module-null-sink sink_name=voice",
                               "module-remap-source master=voice.monitor source_name=mic"}) {
      ASSERT_EQ(runToEnd(std::string("pactl load-module ") + module), 0) << module;
    }
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      runToEnd("pactl set-default-sink speaker");
      runToEnd("pactl set-default-source mic");
      std::string info;
      runToEnd("pactl info", &info);
      ready = info.find("Default Sink: speaker\n") != std::string::npos &&
              info.find("Default Source: mic\n") != std::string::npos;
    }
    ASSERT_TRUE(ready);
  }
  void TearDown() override {
    players.clear();
    sound.reset();
    sessionManager.reset();
    pipewire.reset();
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
    SoundTest::TearDown();
  }

  std::unique_ptr<Process> pipewire, sessionManager;
};

TEST_F(PipeWireSoundTest, TheDefaultAppAudioIsWhatAppsPlayAndTheMicrophoneTheInput) {
  ASSERT_NO_FATAL_FAILURE(play("speaker", 5, kAppTone));
  ASSERT_NO_FATAL_FAILURE(play("voice", 5, kMicTone));
  std::string out;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --list-sources", &out), 0);
  // The default output's monitor is named as the default app audio, whatever the server calls it.
  const size_t listed = out.find("  speaker.monitor\n");
  ASSERT_NE(listed, std::string::npos) << out;
  EXPECT_NE(out.substr(listed, out.find('\n', listed + 20) - listed).find("(what apps play on the default output: the default --app-audio)"),
            std::string::npos)
      << out;
  std::string err;
  fs::path file = record("", 3, err);
  ASSERT_FALSE(file.empty()) << err;
  expectWhole(file, 1, kAppTone, "what apps play, in the first track");
  expectWhole(file, 2, kMicTone, "the microphone, in the second track");
  EXPECT_GT(levelOf(file, 1, kMicTone), 0.07) << "the microphone mixed into the first";
  EXPECT_LT(levelOf(file, 2, kAppTone), 0.01) << "the second holds the microphone alone";
}

}  // namespace
