// The replay buffer: a ring of the encoders' packets bounded by media time,
// and its saves, checked on real files with ffprobe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/media/AVAssetWriterInput.h"
#include "platform/media/ReplayBuffer.h"
#include "support/CommandOutput.h"

namespace fs = std::filesystem;

namespace {

CMTime mediaAt(double seconds) { return CMTimeMake(std::llround(seconds * 1e6), 1'000'000); }

// A frame whose corner is noise drawn from its number, so that no two
// frames' packets are alike (a still or steadily moving picture would give
// alike ones).
std::shared_ptr<CVPixelBuffer> frameNumbered(int n) {
  auto frame = CVPixelBuffer::make(PixelFormat::BGRA, 320, 240);
  uint32_t noise = 2654435761u * static_cast<uint32_t>(n + 1);
  for (size_t i = 0; i < frame->storage.size(); i += 4) {
    const size_t x = (i / 4) % 320, y = (i / 4) / 320;
    const bool corner = x < 64 && y < 64;
    noise = noise * 1664525u + 1013904223u;
    for (int k = 0; k < 3; ++k) frame->storage[i + k] = corner ? static_cast<uint8_t>(noise >> (8 * k + 8)) : 90;
    frame->storage[i + 3] = 255;
  }
  return frame;
}

// A tone from `start`, silent before `silentUntil` (to the sample).
CMSampleBufferRef replayTone(double start, int frames, double frequency, double silentUntil = -1) {
  AudioBlock block;
  block.sampleRate = 44100;
  block.frames = frames;
  block.data.resize(static_cast<size_t>(frames) * 2);
  auto* samples = reinterpret_cast<int16_t*>(block.data.data());
  for (int i = 0; i < frames; ++i) {
    const bool silent = start + i / 44100.0 < silentUntil;
    samples[i] = silent ? 0 : static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency * i / 44100));
  }
  return std::make_shared<const CMSampleBuffer>(mediaAt(start), std::move(block));
}

void appendWhenReady(AVAssetWriterInput& input, const CMSampleBufferRef& sample) {
  while (!input.isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(input.appendSampleBuffer(sample));
}

std::string nextPieceName(const std::string& taken) {
  fs::path path(taken);
  return (path.parent_path() / (path.stem().string() + "_1.mp4")).string();
}

class ReplayBufferTest : public ::testing::Test {
 protected:
  ReplayBufferTest() {
    folder = fs::temp_directory_path() / ("scr-replay-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "pieces");
    live = (folder / "tmp" / "live.mp4").string();
  }
  ~ReplayBufferTest() override {
    if (writer) finish();
    fs::remove_all(folder);
  }

  void make(ReplayBuffer::Options options) {
    buffer = ReplayBuffer::make(options);
    NSErrorRef error;
    writer = buffer->writers().makeWriter(live, AVFileTypeMPEG4, error);
    ASSERT_TRUE(writer) << describe(error);
    video = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo,
                                                              AVVideoOutputSettings{320, 240, AVVideoCodecTypeH264, 1'000'000});
    app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    app->setTitle("App audio");
    mic->setTitle("Microphone");
    for (auto& input : {video, app, mic}) writer->addInput(input);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(mediaAt(0));
  }
  // Media up to `seconds` from where the last call ended: 30 frames and two
  // tones a second, as fast as the encoders take them.
  // With `flashAt`, the picture turns white and both tones start at that
  // instant; before it they are silent.
  void appendUntil(double seconds, double flashAt = -1) {
    for (; frames < seconds * 30; ++frames) {
      auto picture = frameNumbered(frames);
      if (flashAt >= 0 && frames / 30.0 >= flashAt) std::fill(picture->storage.begin(), picture->storage.end(), 255);
      appendWhenReady(*video, std::make_shared<const CMSampleBuffer>(mediaAt(frames / 30.0), picture));
      for (; blocks * 1024 < (frames + 1) / 30.0 * 44100; ++blocks) {
        appendWhenReady(*app, replayTone(blocks * 1024 / 44100.0, 1024, 440, flashAt));
        appendWhenReady(*mic, replayTone(blocks * 1024 / 44100.0, 1024, 660, flashAt));
      }
    }
    // What was appended is in the ring once the encoders have it.
    for (int i = 0; i < 400 && buffer->secondsHeld() < std::min(seconds, held) - 0.1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void finish() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    for (auto& input : {video, app, mic}) input->markAsFinished();
    writer->finishWritingWithCompletionHandler([&] {
      std::lock_guard<std::mutex> guard(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    writer.reset();
  }
  ReplayBuffer::Saved save(std::string& path, const ReplayBuffer::StepCheck& check = nullptr) {
    NSErrorRef error;
    ReplayBuffer::Saved saved = buffer->save(path, nextPieceName, error, check);
    if (saved == ReplayBuffer::Saved::Failed) lastError = describe(error);
    return saved;
  }
  std::string piecePath(const std::string& name) { return (folder / "pieces" / name).string(); }
  std::string probe(const std::string& file, const std::string& arguments) {
    return commandOutput("ffprobe -v error " + arguments + " -of csv=p=0 '" + file + "'");
  }
  double seconds(const std::string& file, const char* stream, const char* entry = "duration") {
    return std::stod(probe(file, std::string("-select_streams ") + stream + " -show_entries stream=" + entry));
  }
  // The hashes of the file's video packets (each frame's differs).
  std::set<std::string> videoPackets(const std::string& file) {
    std::istringstream lines(commandOutput("ffmpeg -v error -i '" + file + "' -map 0:v -c copy -f framemd5 -"));
    std::set<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') hashes.insert(line.substr(line.rfind(',') + 1));
    }
    return hashes;
  }
  std::vector<fs::path> pieces() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder / "pieces")) found.push_back(entry.path());
    return found;
  }

  fs::path folder;
  std::string live;
  double held = 2;
  std::shared_ptr<ReplayBuffer> buffer;
  std::shared_ptr<AVAssetWriter> writer;
  std::shared_ptr<AVAssetWriterInput> video, app, mic;
  int frames = 0, blocks = 0;
  std::string lastError;
};

TEST_F(ReplayBufferTest, APieceIsTheLastSecondsFromAKeyFrameAndTheRingStaysThatSize) {
  make({2, false, false});
  appendUntil(6);
  const int64_t bytesAfterSix = buffer->bytesHeld();
  // Never less than asked, and at most one key-frame interval (1 s) more.
  EXPECT_GE(buffer->secondsHeld(), 2.0);
  EXPECT_LE(buffer->secondsHeld(), 3.0 + 1 / 30.0);
  appendUntil(14);
  EXPECT_LE(buffer->secondsHeld(), 3.0 + 1 / 30.0);
  EXPECT_LT(buffer->bytesHeld(), bytesAfterSix * 2) << "the ring grows with the broadcast";

  std::string path = piecePath("piece.mp4");
  ASSERT_EQ(save(path), ReplayBuffer::Saved::Piece) << lastError;
  EXPECT_EQ(path, piecePath("piece.mp4"));
  const double video = seconds(path, "v:0");
  EXPECT_GE(video, 2.0 - 1 / 30.0);
  EXPECT_LE(video, 3.0 + 1 / 30.0);
  EXPECT_EQ(probe(path, "-select_streams v -show_frames -read_intervals %+#1 -show_entries frame=key_frame,pts_time"),
            "1,0.000000\n");
  // The sound tracks start at the same instant, the key frame's (within one
  // AAC frame), and end with the picture.
  const double appStart = seconds(path, "a:0", "start_time"), micStart = seconds(path, "a:1", "start_time");
  EXPECT_DOUBLE_EQ(appStart, micStart);
  EXPECT_LT(appStart, 1024.0 / 44100 + 0.001);
  EXPECT_NEAR(seconds(path, "a:0"), video, 0.1);
  EXPECT_NEAR(seconds(path, "a:1"), video, 0.1);
  // The layout of a recording: the tracks, their names, the index first.
  EXPECT_EQ(probe(path, "-show_entries stream=codec_name"), "h264\naac\naac\n");
  EXPECT_EQ(probe(path, "-select_streams a -show_entries stream_tags=handler_name"), "App audio\nMicrophone\n");
  EXPECT_EQ(commandOutput("head -c 40 '" + path + "' | tail -c 4"), "moov");
  // The last frames of the picture: those appended last.
  EXPECT_EQ(std::stoi(probe(path, "-select_streams v -count_packets -show_entries stream=nb_read_packets")),
            static_cast<int>(std::lround(video * 30)));
}

// The flash and the beep of the same instant are at the same time in a
// piece: the sound is not shifted against the picture (the encoder's
// priming, for one, is put back before its start).
TEST_F(ReplayBufferTest, PictureAndSoundOfOneInstantStayTogether) {
  make({2, false, false});
  appendUntil(4, 3.0);
  finish();
  std::string path = piecePath("flash.mp4");
  ASSERT_EQ(save(path), ReplayBuffer::Saved::Piece) << lastError;
  // The first white frame.
  std::istringstream frames(commandOutput("ffprobe -v error -f lavfi -i \"movie='" + path +
                                          "',signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                                          "-of csv=p=0"));
  double flash = -1;
  for (std::string line; std::getline(frames, line) && flash < 0;) {
    double time = 0, luma = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &time, &luma) == 2 && luma > 200) flash = time;
  }
  ASSERT_GE(flash, 0) << "no white frame";
  for (int track : {0, 1}) {
    SCOPED_TRACE("sound track " + std::to_string(track));
    const double start = seconds(path, track == 0 ? "a:0" : "a:1", "start_time");
    std::string pcm = commandOutput("ffmpeg -v error -i '" + path + "' -map 0:a:" + std::to_string(track) +
                                    " -f s16le -ac 1 -ar 44100 -");
    auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    size_t first = 0;
    while (first < pcm.size() / 2 && std::abs(samples[first]) < 4000) ++first;
    ASSERT_LT(first, pcm.size() / 2) << "no beep";
    const double beep = start + first / 44100.0;
    // Within a few milliseconds: the tone's first peak, and AAC's spread.
    EXPECT_NEAR(beep, flash, 0.006) << "flash at " << flash << " s";
  }
}

TEST_F(ReplayBufferTest, KeptPiecesNeverHoldTheSameMomentAndOverlappingOnesDo) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "--replay-keep" : "overlapping");
    frames = blocks = 0;
    make({3, keep, false});
    appendUntil(4);
    std::string first = piecePath(keep ? "kept1.mp4" : "over1.mp4");
    ASSERT_EQ(save(first), ReplayBuffer::Saved::Piece) << lastError;
    std::string again = piecePath("again.mp4");
    if (keep) {
      EXPECT_EQ(save(again), ReplayBuffer::Saved::NothingNew);
    }
    appendUntil(6.5);
    std::string second = piecePath(keep ? "kept2.mp4" : "over2.mp4");
    ASSERT_EQ(save(second), ReplayBuffer::Saved::Piece) << lastError;
    finish();

    std::set<std::string> one = videoPackets(first), two = videoPackets(second);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    size_t shared = 0;
    for (const auto& hash : two) shared += one.count(hash);
    if (keep) {
      EXPECT_EQ(shared, 0u);
      // It starts at the first key frame after the first piece's end.
      EXPECT_LE(seconds(second, "v:0"), 2.5 + 1 / 30.0);
    } else {
      EXPECT_GT(shared, 0u);
    }
  }
}

// Each step of a save's writing, failing and killed: the piece is there
// once and whole, or not at all, never anything else in the folder; a
// failed save leaves the ring as it was, so the next save has it all.
TEST_F(ReplayBufferTest, ASaveStoppedAtAnyStepLeavesThePieceOnceOrNotAtAll) {
  make({2, false, false});
  appendUntil(3);
  finish();
  struct Case {
    ReplayBuffer::Step step;
    const char* name;
    bool savedWhenItFails;  // the folder's sync comes after the piece has its name
  };
  for (const Case& c : {Case{ReplayBuffer::Step::Write, "write", false}, Case{ReplayBuffer::Step::Sync, "sync", false},
                        Case{ReplayBuffer::Step::Link, "link", false},
                        Case{ReplayBuffer::Step::SyncFolder, "folder sync", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder / "pieces");
    fs::create_directories(folder / "pieces");
    auto failAt = [&](ReplayBuffer::Step step) -> NSErrorRef {
      return step == c.step ? NSError::make("test", 1, std::string("fails at ") + c.name) : nullptr;
    };
    std::string path = piecePath("piece.mp4");
    EXPECT_EQ(save(path, failAt), c.savedWhenItFails ? ReplayBuffer::Saved::Piece : ReplayBuffer::Saved::Failed);
    EXPECT_EQ(pieces().size(), c.savedWhenItFails ? 1u : 0u);

    // Killed there: a child process saves and dies at the step, as a kill
    // would take it, with nothing unwound.
    fs::remove_all(folder / "pieces");
    fs::create_directories(folder / "pieces");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string at = piecePath("piece.mp4");
      NSErrorRef ignored;
      buffer->save(at, nextPieceName, ignored, [&](ReplayBuffer::Step step) -> NSErrorRef {
        if (step == c.step) ::_exit(9);
        return nullptr;
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 9);
    auto left = pieces();
    ASSERT_EQ(left.size(), c.savedWhenItFails ? 1u : 0u);
    if (!left.empty()) {
      EXPECT_GE(seconds(left[0].string(), "v:0"), 2.0 - 1 / 30.0) << "a whole piece";
    }

    // The ring is as it was: the next save has all of it.
    path = piecePath("after.mp4");
    ASSERT_EQ(save(path), ReplayBuffer::Saved::Piece) << lastError;
    EXPECT_GE(seconds(path, "v:0"), 2.0 - 1 / 30.0);
  }
}

TEST_F(ReplayBufferTest, ATakenNameIsNeverReplaced) {
  make({2, false, false});
  appendUntil(3);
  finish();
  std::string path = piecePath("piece.mp4");
  { std::ofstream(path) << "someone else's"; }
  ASSERT_EQ(save(path), ReplayBuffer::Saved::Piece) << lastError;
  EXPECT_EQ(path, piecePath("piece_1.mp4"));
  EXPECT_EQ(commandOutput("cat '" + piecePath("piece.mp4") + "'"), "someone else's");
}

TEST_F(ReplayBufferTest, TheFinishLeavesTheLastPieceOnlyWhenAsked) {
  for (bool lastPiece : {false, true}) {
    SCOPED_TRACE(lastPiece ? "last piece" : "no last piece");
    frames = blocks = 0;
    make({2, false, lastPiece});
    EXPECT_TRUE(fs::exists(live)) << "a file held while recording tells the host apps a recorder runs";
    appendUntil(3);
    finish();
    ASSERT_EQ(fs::exists(live), lastPiece);
    if (lastPiece) {
      EXPECT_GE(seconds(live, "v:0"), 2.0 - 1 / 30.0);
      EXPECT_EQ(probe(live, "-select_streams a -show_entries stream_tags=handler_name"), "App audio\nMicrophone\n");
      fs::remove(live);
    }
  }
}

}  // namespace
