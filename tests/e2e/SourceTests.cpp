// The broadcast host's other sources: a media file played as a broadcast.

#include <fstream>

#include "e2e/E2ETest.h"

namespace {

// Runs the built programs on media that ffmpeg makes inside the test's home folder, then judges
// them by exit code, error text and what is left on disk. Clips that can be played must end with
// code 0 and leave one recording, which is probed for size and length and decoded again to measure
// its sound. Input or settings that cannot be recorded must end with code 2 and a message naming
// the reason, with nothing stored. The expected sizes and limits are worked out by hand from the
// generated pictures, so changing a clip's dimensions means changing the expected text as well.
class SourceTest : public E2ETest {
 protected:
  // Mean absolute sample value of a track, as 16-bit PCM.
  double loudness(const fs::path& file, int stream) {
    std::string pcm;
    // The exit code is not checked here: a decode that yields nothing leaves pcm empty, the result
    // is 0, and the caller's lower bound fails.
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0:" + std::to_string(stream) + " -f s16le -ac 1 -", &pcm);
    auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    double sum = 0;
    // Two bytes make a sample, so the integer division drops an odd last byte instead of reading
    // past the end.
    for (size_t i = 0; i < pcm.size() / 2; ++i) sum += std::abs(samples[i]);
    return pcm.size() > 1 ? sum / static_cast<double>(pcm.size() / 2) : 0;
  }
};

TEST_F(SourceTest, AFilePlaysAsABroadcastAndEndsWithTheFile) {
  std::string clip = (home / "clip.mkv").string();
  // The order of the -map options fixes the track numbers: video is 0, the 440 Hz tone 1 and the
  // 880 Hz tone 2.
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=f=440:d=3 "
                     "-f lavfi -i sine=f=880:sample_rate=48000:d=3 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p "
                     "-c:a aac '" + clip + "'"),
            0);
  std::string err;
  // No --duration is passed, so the run has to end by itself when the clip does.
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + clip, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("saved "), std::string::npos) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // A 320x240 screen: landscape, the smaller side 720.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "960,720\n");
  // The tolerance is two frames at 25 frames a second, 0.08 seconds.
  EXPECT_NEAR(streamSeconds(saved[0], "v:0"), 3.0, 2.0 / 25);
  EXPECT_NEAR(streamSeconds(saved[0], "a:0"), 3.0, 0.1);
  EXPECT_GT(loudness(saved[0], 1), 1000);
  EXPECT_GT(loudness(saved[0], 2), 1000);
}

TEST_F(SourceTest, AFileThatCannotBePlayedIsRefusedBeforeAnythingIsWritten) {
  std::string audioOnly = (home / "tone.m4a").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=d=1 '" + audioOnly + "'"), 0);
  std::string notMedia = (home / "notes.txt").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // program reads it.
  std::ofstream(notMedia) << "not a media file";
  // Pictures larger than can be recorded: too many pixels, a side too long.
  std::string huge = (home / "huge.mkv").string(), wide = (home / "wide.mkv").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i color=black:size=20000x2000:d=0.1 -frames:v 1 -pix_fmt gray -c:v png '" +
                     huge + "'"),
            0);
  // 17000x64 is only 1,088,000 pixels against 40,000,000 for the other picture, so this case rests
  // on the long side alone.
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i color=black:size=17000x64:d=0.1 -frames:v 1 -pix_fmt gray -c:v png '" +
                     wide + "'"),
            0);
  const std::pair<std::string, std::string> cases[] = {
      {(home / "missing.mp4").string(), "No such file"},
      {notMedia, "Cannot read"},
      {audioOnly, "has no video"},
      {huge, "20000x2000 pixels; the largest picture"},
      {wide, "17000x64 pixels; the largest picture"},
  };
  for (const auto& [file, says] : cases) {
    SCOPED_TRACE(file);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + file, nullptr, &err), 2);
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  // Checked once after the loop: a single case that created the database would fail it.
  EXPECT_FALSE(fs::exists(container / "Library/Preferences/group.scr.recorder.sqlite3"));
}

// A video the writer would refuse because of what the user asked for (a
// picture with a side over 16384 pixels, a test screen too far from square)
// is refused before anything is written, saying what would work.
TEST_F(SourceTest, AVideoTheWriterWouldRefuseIsRefusedBeforeAnythingStarts) {
  std::string strip = (home / "strip.mkv").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i color=black:size=16384x16:d=0.1 -frames:v 1 -pix_fmt gray -c:v png '" +
                     strip + "'"),
            0);
  const std::pair<std::string, std::string> cases[] = {
      {"--source file:" + strip, "video width 737280 is outside 2 to 16384 pixels"},
      {"--source test --screen 1920x40@1 --duration 1", "shorter side must be at most 340"},
  };
  for (const auto& [options, says] : cases) {
    SCOPED_TRACE(options);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast " + options, nullptr, &err), 2) << err;
    EXPECT_NE(err.find(says), std::string::npos) << err;
    EXPECT_TRUE(filesIn("tmp_record_screen").empty());
    EXPECT_TRUE(filesIn("record_screen").empty());
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "");
  }
}

// Settings the host app stored that give a video the writer refuses end the
// broadcast the way a failed start does: the host app finds why in the
// store (the text, then state 3), with what would work; the command line's
// own --bitrate or --size still records.
TEST_F(SourceTest, StoredSettingsTheWriterRefusesAreReportedToTheHostApp) {
  ASSERT_EQ(runToEnd(kBin + "/scr-host status"), 0);  // makes the store
  struct Case {
    std::string settings, says, override;
  };
  const std::string most = "9223372036854775807";
  const Case cases[] = {
      {"('SCR_RECORD_SCREEN_WIDTH', 2), ('SCR_RECORD_SCREEN_HEIGHT', 1280)", "video width 0", ""},
      {"('SCR_RECORD_SCREEN_WIDTH', " + most + "), ('SCR_RECORD_SCREEN_HEIGHT', " + most + ")", "too large to record",
       ""},
      {"('SCR_RECORD_SCREEN_BITRATE', 900000000)", "Set a bit rate from 1 to 800000000", "--bitrate 2097152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    sql("DELETE FROM defaults");
    sql("INSERT INTO defaults VALUES('SCR_RECORD_SCREEN_STATE', 4), ('SCR_RECORD_SCREEN_STATE_ERROR_MSG', 'old'), " +
        c.settings);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1 --delay 30", nullptr, &err), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "3");
    const std::string text = stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG");
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("scr-host settings"), std::string::npos) << text;
    EXPECT_TRUE(filesIn("tmp_record_screen").empty());
    EXPECT_TRUE(filesIn("record_screen").empty());
    if (!c.override.empty()) {
      EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source test --duration 1 " + c.override, nullptr, &err), 0) << err;
      EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4");
      for (auto& file : filesIn("record_screen")) fs::remove(file);
    }
  }
}

TEST_F(SourceTest, AFileThatChangesItsChannelsAndRestartsItsTimesPlaysOn) {
  // Two pieces of MPEG-TS one after the other: six channels of sound, then
  // one, and the second piece's times start again from its own beginning.
  std::string six = (home / "six.ts").string(), one = (home / "one.ts").string(), both = (home / "both.ts").string();
  for (const auto& [file, channels] : {std::pair{six, 6}, std::pair{one, 1}}) {
    ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=f=440:d=2 "
                       "-ac " + std::to_string(channels) + " -c:v libx264 -pix_fmt yuv420p -c:a aac -f mpegts '" + file + "'"),
              0);
  }
  // The redirection needs a shell, hence sh -c.
  ASSERT_EQ(runToEnd("sh -c \"cat '" + six + "' '" + one + "' > '" + both + "'\""), 0);
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + both, nullptr, &err), 0) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // All of it is recorded, with sound in both halves.
  EXPECT_GT(streamSeconds(saved[0], "v:0"), 3.5);
  // Each piece lasts two seconds, so a recording that stopped at the join would be near 2 and fail
  // both bounds.
  EXPECT_GT(streamSeconds(saved[0], "a:0"), 3.5);
  std::string pcm;
  // Seconds 2.5 to 3.5 lie wholly within the second piece, which covers about 2 to 4, so sound
  // from the first cannot satisfy the check.
  runToEnd("ffmpeg -v error -ss 2.5 -t 1 -i '" + saved[0].string() + "' -map 0:1 -f s16le -ac 1 -", &pcm);
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) sum += std::abs(*reinterpret_cast<const int16_t*>(&pcm[i]));
  // The added 1 keeps the divisor above zero: with no samples the mean is 0 / 1 = 0 and the check
  // fails plainly.
  EXPECT_GT(sum / (pcm.size() / 2.0 + 1), 500) << "the second half has its sound";
}

// Times that go back by less than a second (a piece of 0.6 s, then one
// whose times start again): the file plays on across the jump, every frame
// of it, rather than the recorder leaving out what came before the times
// caught up (two fifths of it here) and reporting the rest as the whole.
TEST_F(SourceTest, AFileWhoseTimesGoBackALittlePlaysOnWhole) {
  const std::string first = (home / "first.ts").string(), second = (home / "second.ts").string(),
                    both = (home / "both.ts").string();
  for (const auto& [file, seconds] : {std::pair{first, "0.6"}, std::pair{second, "1"}}) {
    ASSERT_EQ(runToEnd(std::string("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=") + seconds +
                       " -f lavfi -i sine=f=440:d=" + seconds + " -c:v libx264 -pix_fmt yuv420p -bf 0 -c:a aac -f mpegts '" +
                       file + "'"),
              0);
  }
  ASSERT_EQ(runToEnd("sh -c \"cat '" + first + "' '" + second + "' > '" + both + "'\""), 0);
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + both, nullptr, &err), 0) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NEAR(streamSeconds(saved[0], "v:0"), 1.6, 2.0 / 25) << err;
  EXPECT_GE(videoFrames(saved[0]), 40 - 2) << err;
  EXPECT_NEAR(streamSeconds(saved[0], "a:0"), 1.6, 0.1) << err;
}

}  // namespace
