// The broadcast host's other sources: a media file played as a broadcast.

#include <fstream>

#include "e2e/E2ETest.h"

namespace {

class SourceTest : public E2ETest {
 protected:
  // Mean absolute sample value of a track, as 16-bit PCM.
  double loudness(const fs::path& file, int stream) {
    std::string pcm;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0:" + std::to_string(stream) + " -f s16le -ac 1 -", &pcm);
    auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    double sum = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i) sum += std::abs(samples[i]);
    return pcm.size() > 1 ? sum / static_cast<double>(pcm.size() / 2) : 0;
  }
};

TEST_F(SourceTest, AFilePlaysAsABroadcastAndEndsWithTheFile) {
  std::string clip = (home / "clip.mkv").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=f=440:d=3 "
                     "-f lavfi -i sine=f=880:sample_rate=48000:d=3 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p "
                     "-c:a aac '" + clip + "'"),
            0);
  std::string err;
  EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + clip, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("saved "), std::string::npos) << err;
  auto saved = filesIn("record_screen");
  ASSERT_EQ(saved.size(), 1u);
  // A 320x240 screen: landscape, the smaller side 720.
  EXPECT_EQ(probe(saved[0], "-select_streams v -show_entries stream=width,height"), "960,720\n");
  EXPECT_NEAR(streamSeconds(saved[0], "v:0"), 3.0, 2.0 / 25);
  EXPECT_NEAR(streamSeconds(saved[0], "a:0"), 3.0, 0.1);
  EXPECT_GT(loudness(saved[0], 1), 1000);
  EXPECT_GT(loudness(saved[0], 2), 1000);
}

TEST_F(SourceTest, AFileThatCannotBePlayedIsRefusedBeforeAnythingIsWritten) {
  std::string audioOnly = (home / "tone.m4a").string();
  ASSERT_EQ(runToEnd("ffmpeg -v error -f lavfi -i sine=d=1 '" + audioOnly + "'"), 0);
  std::string notMedia = (home / "notes.txt").string();
  std::ofstream(notMedia) << "not a media file";
  const std::pair<std::string, std::string> cases[] = {
      {(home / "missing.mp4").string(), "No such file"},
      {notMedia, "Cannot read"},
      {audioOnly, "has no video"},
  };
  for (const auto& [file, says] : cases) {
    SCOPED_TRACE(file);
    std::string err;
    EXPECT_EQ(runToEnd(kBin + "/scr-broadcast --source file:" + file, nullptr, &err), 2);
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(container / "Library/Preferences/group.scr.recorder.sqlite3"));
}

}  // namespace
