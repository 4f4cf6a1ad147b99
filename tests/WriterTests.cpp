// The real MP4 writer: what lands in the file, checked with ffprobe/ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fakes/Hold.h"
#include "platform/foundation/FileLock.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "platform/media/ffmpeg/Mp4Boxes.h"
#include "platform/media/ffmpeg/Mp4IndexRoom.h"
#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/IndexOnlyCopy.h"
#include "platform/media/ffmpeg/Mp4Finish.h"
#include "support/CommandOutput.h"
#include "support/ToneContinuity.h"

namespace {

CMTime at(double seconds) { return CMTimeMake(std::llround(seconds * 1e6), 1'000'000); }

// One colour in a 32-bit layout: `order` names the bytes of a pixel.
std::shared_ptr<CVPixelBuffer> solid32(PixelFormat format, const char* order, int w, int h, uint8_t r, uint8_t g,
                                       uint8_t b) {
  auto frame = CVPixelBuffer::make(format, w, h);
  for (size_t i = 0; i < frame->storage.size(); i += 4) {
    for (int k = 0; k < 4; ++k) {
      char channel = order[k];
      frame->storage[i + k] = channel == 'R' ? r : channel == 'G' ? g : channel == 'B' ? b : 255;
    }
  }
  return frame;
}

std::shared_ptr<CVPixelBuffer> solidBgra(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  return solid32(PixelFormat::BGRA, "BGRA", w, h, r, g, b);
}

// Full-range BT.709 NV12 of one colour.
std::shared_ptr<CVPixelBuffer> solidNv12(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double cb = 128 + (b - y) / 1.8556, cr = 128 + (r - y) / 1.5748;
  auto frame = CVPixelBuffer::make(PixelFormat::NV12, w, h);
  std::fill(frame->planes[0], frame->planes[0] + w * h, static_cast<uint8_t>(std::lround(y)));
  for (int row = 0; row < (h + 1) / 2; ++row) {
    for (int x = 0; x < w / 2; ++x) {
      frame->planes[1][row * frame->strides[1] + 2 * x] = static_cast<uint8_t>(std::lround(cb));
      frame->planes[1][row * frame->strides[1] + 2 * x + 1] = static_cast<uint8_t>(std::lround(cr));
    }
  }
  return frame;
}

CMSampleBufferRef tone(double start, int frames, double frequency, int rate = 44100) {
  AudioBlock block;
  block.sampleRate = rate;
  block.frames = frames;
  block.data.resize(static_cast<size_t>(frames) * 2);
  auto* samples = reinterpret_cast<int16_t*>(block.data.data());
  for (int i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * frequency * i / rate));
  return std::make_shared<const CMSampleBuffer>(at(start), std::move(block));
}

// Appends, waiting while the input is full, as a caller that must not drop.
void appendWaiting(AVAssetWriterInput& input, const CMSampleBufferRef& sample) {
  while (!input.isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(input.appendSampleBuffer(sample));
}

// Limits the size of the files this process writes, as a full disk does,
// for its own lifetime; the old limit comes back however the test ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_old);
    _oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small{bytes, _old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &_old);
    signal(SIGXFSZ, _oldHandler);
  }

 private:
  rlimit _old{};
  sighandler_t _oldHandler;
};

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() {
    folder = std::filesystem::temp_directory_path() / ("scr-writer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    path = (folder / "recording.mp4").string();
  }
  ~WriterTest() override { std::filesystem::remove_all(folder); }

  // A writer with a video input of w x h and two mono AAC inputs.
  void make(int w, int h, const std::string& at = "") {
    NSErrorRef error;
    writer = std::static_pointer_cast<FFmpegAssetWriter>(
        FFmpegAssetWriterFactory().makeWriter(at.empty() ? path : at, AVFileTypeMPEG4, error));
    ASSERT_FALSE(error);
    addInputs(w, h);
  }
  // The same, finishing files from `finishInPlaceFrom` bytes on in place.
  void makeFinishingInPlaceFrom(int64_t finishInPlaceFrom) {
    writer = std::make_shared<FFmpegAssetWriter>(path, finishInPlaceFrom);
    addInputs(320, 240);
  }
  void addInputs(int w, int h) {
    video = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo,
                                                              AVVideoOutputSettings{w, h, AVVideoCodecTypeH264, 2'000'000});
    app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    for (auto& input : {video, app, mic}) {
      ASSERT_TRUE(writer->canAddInput(input));
      writer->addInput(input);
    }
  }
  // Finishes and waits for the completion; counts its calls.
  void finish() {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id caller = std::this_thread::get_id();
    const int before = completions;
    writer->finishWritingWithCompletionHandler([&] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      std::lock_guard<std::mutex> guard(m);
      ++completions;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return completions > before; }));
  }
  std::string probe(const std::string& entries, const std::string& of = "") {
    return commandOutput("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + (of.empty() ? path : of) + "'");
  }
  // Every packet of every track: times, size and a hash of its data.
  std::string packets(const std::string& of) {
    return commandOutput("ffmpeg -v error -i '" + of + "' -map 0 -c copy -f framemd5 -");
  }
  // Three seconds of a changing picture and two tones, appended as fast as
  // the writer takes them; the same every time.
  void appendThreeSeconds() {
    std::vector<std::shared_ptr<CVPixelBuffer>> frames;
    for (int k = 0; k < 6; ++k) frames.push_back(solidBgra(320, 240, static_cast<uint8_t>(40 * k), 90, 200));
    // In the order a recording gets them: each frame, then the sound up to it.
    int k = 0;
    for (int n = 0; n < 90; ++n) {
      appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(n / 30.0), frames[n / 15]));
      for (; k * 1024 < (n + 1) * 44100 / 30; ++k) {
        appendWaiting(*app, tone(k * 1024 / 44100.0, 1024, 440));
        appendWaiting(*mic, tone(k * 1024 / 44100.0, 1024, 660));
      }
    }
  }
  // Mean absolute sample value of the track's PCM between two times.
  double loudness(int stream, double from, double to) {
    std::string pcm = commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + std::to_string(stream) +
                          " -f s16le -ac 1 -ar 44100 -");
    auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    size_t count = pcm.size() / 2, begin = static_cast<size_t>(from * 44100), end = std::min(count, static_cast<size_t>(to * 44100));
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += std::abs(samples[i]);
    return end > begin ? sum / static_cast<double>(end - begin) : -1;
  }

  std::filesystem::path folder;
  std::string path;
  std::shared_ptr<FFmpegAssetWriter> writer;
  std::shared_ptr<AVAssetWriterInput> video, app, mic;
  int completions = 0;
};

TEST_F(WriterTest, WritesThreeTracksInOrderWithTheirOwnTimes) {
  make(320, 240);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(100));
  auto frame = solidBgra(640, 480, 200, 30, 30);
  for (int n = 0; n < 60; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(100 + n / 30.0), frame));
  for (int k = 0; k * 1024 < 2 * 44100; ++k) {
    appendWaiting(*app, tone(100 + k * 1024 / 44100.0, 1024, 440));
    appendWaiting(*mic, tone(100 + k * 1024 / 44100.0, 1024, 660));
  }
  video->markAsFinished();
  EXPECT_FALSE(video->appendSampleBuffer(std::make_shared<const CMSampleBuffer>(at(103), frame)));  // refused, no crash
  finish();
  EXPECT_EQ(completions, 1);
  ASSERT_FALSE(writer->error()) << describe(writer->error());
  EXPECT_EQ(probe("stream=codec_name,width,height -select_streams v"), "h264,320,240\n");
  EXPECT_EQ(probe("stream=index,codec_name,sample_rate,channels -select_streams a"), "1,aac,44100,1\n2,aac,44100,1\n");
  double videoDuration = std::stod(probe("stream=duration -select_streams v:0"));
  double audioDuration = std::stod(probe("stream=duration -select_streams a:0"));
  EXPECT_NEAR(videoDuration, 2.0, 0.04);
  EXPECT_NEAR(audioDuration, 2.0, 1024.0 / 44100 + 0.001);
  EXPECT_EQ(std::stod(probe("stream=start_time -select_streams v:0")), 0.0);
  // A regular file now: its index is not split into fragments.
  EXPECT_EQ(commandOutput("grep -c moof '" + path + "'"), "0\n");
}

TEST_F(WriterTest, ALongRecordingIsMadeRegularInPlaceWithWhatACopyWouldHold) {
  const std::string what = "stream=index,start_time,duration,nb_frames:format=duration";
  makeFinishingInPlaceFrom(INT64_MAX);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  appendThreeSeconds();
  finish();
  ASSERT_FALSE(writer->error()) << describe(writer->error());
  const std::string copied = packets(path), copiedTracks = probe(what);
  ASSERT_NE(copied.find("0,"), std::string::npos) << copied;
  const auto copiedSize = std::filesystem::file_size(path);

  std::filesystem::remove(path);
  makeFinishingInPlaceFrom(0);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  appendThreeSeconds();
  finish();
  ASSERT_FALSE(writer->error()) << describe(writer->error());
  EXPECT_EQ(packets(path), copied);
  EXPECT_EQ(probe(what), copiedTracks);
  // The media stays where the fragments put it, behind the room.
  EXPECT_GT(std::filesystem::file_size(path), copiedSize + kIndexRoomBytes / 2);

  // A regular file: one index, before the media, and no fragment left.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string types;
  for (const Mp4Box& box : topLevelBoxes(fd)) {
    if (!box.is("free")) {
      types += box.type + std::string(" ");
    } else if (types.empty() || types.back() != '.') {
      types += ".";  // free space, however many boxes
    }
    if (box.is("moov")) {
      EXPECT_FALSE(holdsBox(fd, box, "mvex"));
    }
  }
  ::close(fd);
  EXPECT_EQ(types.substr(0, 16), "ftyp .moov .mdat") << types;
  EXPECT_EQ(types.find("moof"), std::string::npos) << types;
  EXPECT_EQ(types.find("mfra"), std::string::npos) << types;
}

TEST_F(WriterTest, AFinishInPlaceCutShortAtAnyStepLosesNothing) {
  makeFinishingInPlaceFrom(0);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  appendThreeSeconds();
  // What a killed recorder leaves: the room and the fragments on the disk so far.
  auto fragments = [&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto boxes = topLevelBoxes(fd);
    ::close(fd);
    return std::count_if(boxes.begin(), boxes.end(), [](const Mp4Box& box) { return box.is("moof"); });
  };
  ASSERT_TRUE(eventually([&] { return fragments() >= 2; }, std::chrono::seconds(60)));
  const std::string killed = (folder / "killed.mp4").string(), cut = (folder / "cut.mp4").string(),
                    recovered = (folder / "recovered.mp4").string();
  std::filesystem::copy_file(path, killed);
  finish();

  NSErrorRef error;
  ASSERT_TRUE(recoverToRegularMp4(killed, recovered, nullptr, error)) << describe(error);
  const std::string expected = packets(recovered);
  const std::vector<int64_t> priming = {0, 1024, 1024};  // FFmpeg's AAC encoder's
  std::string index;
  ASSERT_TRUE(regularIndexFor(killed, priming, index, error)) << describe(error);
  int64_t roomAt = -1;
  {
    int fd = ::open(killed.c_str(), O_RDONLY);
    for (const Mp4Box& box : topLevelBoxes(fd)) {
      if (roomAt < 0 && box.is("free")) roomAt = box.at;
    }
    ::close(fd);
  }
  ASSERT_GT(roomAt, 0);

  struct Case {
    const char* name;
    std::string index;
    int steps;
    IndexInPlace outcome;
  };
  const Case cases[] = {
      {"an index too large for its room", std::string(kIndexRoomBytes + 1, 'x').replace(4, 4, "moov"), 4,
       IndexInPlace::Untouched},
      {"cut after writing the index into the room", index, 1, IndexInPlace::Untouched},
      {"cut after naming it", index, 2, IndexInPlace::Untouched},
      {"cut after the fragmented index went", index, 3, IndexInPlace::Failed},
      {"the whole finish", index, 4, IndexInPlace::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cut);
    std::filesystem::remove(recovered);
    std::filesystem::copy_file(killed, cut);
    NSErrorRef why;
    EXPECT_EQ(putIndexInPlace(cut, roomAt, c.index, why, c.steps), c.outcome);
    ASSERT_TRUE(recoverToRegularMp4(cut, recovered, nullptr, error)) << describe(error);
    EXPECT_EQ(packets(recovered), expected);
  }
}

// A recorder killed while its first fragment held its only frame: the file
// gives that frame no length (the encoder counts in 1/90000 s and the next
// frame never came), and a copy that gave it none held a picture that no
// player shows, so the recovery refused it.
TEST_F(WriterTest, AKilledRecordingOfOneFrameIsRecoveredWithThatFrame) {
  const std::string killed = (folder / "killed.mp4").string(), recovered = (folder / "recovered.mp4").string();
  ASSERT_EQ(commandOutput("ffmpeg -v error -f lavfi -i testsrc=s=160x120:r=30:d=0.03 -f lavfi -i sine=r=44100:d=1.5 "
                          "-map 0:v -map 1:a -map 1:a -fps_mode passthrough -c:v libx264 -enc_time_base 1:90000 "
                          "-c:a aac -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 "
                          "-f mp4 - > '" + killed + "' && echo made"),
            "made\n");
  ASSERT_EQ(probe("stream=nb_read_packets -count_packets -select_streams v", killed), "1\n");

  NSErrorRef error;
  ASSERT_TRUE(recoverToRegularMp4(killed, recovered, nullptr, error)) << describe(error);
  EXPECT_TRUE(decodesAVideoFrame(recovered));
  // The picture stays until the sound ends, as it stayed on the screen.
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams v", recovered)),
              std::stod(probe("stream=duration -select_streams a:0", recovered)), 0.05);
}

// Samples paused halfway into a fragment: writeOutAppended puts what was
// appended into the file, so that a copy of the file as it stands (what a
// kill leaves) recovers it, all but the last two frames, which the H.264
// encoder (two frame threads) gives out only with the frames that follow;
// the writer then goes on, and the finished file holds every frame of both
// sides of the pause.
TEST_F(WriterTest, WhatWasAppendedIsInTheFileOnceWrittenOut) {
  make(320, 240);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  auto frame = solidBgra(320, 240, 30, 160, 90);
  auto appendUntil = [&](int fromFrame, int toFrame) {
    for (int n = fromFrame; n < toFrame; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(n / 30.0), frame));
    for (int k = fromFrame * 44100 / 30 / 1024; k * 1024 < toFrame * 44100 / 30; ++k) {
      appendWaiting(*app, tone(k * 1024 / 44100.0, 1024, 440));
      appendWaiting(*mic, tone(k * 1024 / 44100.0, 1024, 660));
    }
  };
  appendUntil(0, 45);
  writer->writeOutAppended(std::chrono::seconds(30));
  const std::string killed = (folder / "killed.mp4").string(), recovered = (folder / "recovered.mp4").string();
  std::filesystem::copy_file(path, killed);
  NSErrorRef error;
  ASSERT_TRUE(recoverToRegularMp4(killed, recovered, nullptr, error)) << describe(error);
  EXPECT_EQ(probe("stream=nb_read_packets -count_packets -select_streams v", recovered), "43\n");
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams v", recovered)), 43 / 30.0, 0.01);
  // The sound short of it by what the encoder and the block it fills still
  // hold (up to three blocks of 23 ms), which come with what follows.
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams a:0", recovered)), 1.5, 0.08);

  appendUntil(45, 60);
  finish();
  ASSERT_FALSE(writer->error()) << describe(writer->error());
  EXPECT_EQ(probe("stream=nb_read_packets -count_packets -select_streams v"), "60\n");
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams v:0")), 2.0, 0.04);
  EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");
}

TEST_F(WriterTest, BgraAndNv12FramesKeepTheirColour) {
  struct Case {
    const char* name;
    std::shared_ptr<CVPixelBuffer> frame;
  };
  const Case cases[] = {{"BGRA", solidBgra(1170, 2532, 40, 180, 90)},
                        {"BGRA at the video's size", solidBgra(720, 1556, 40, 180, 90)},
                        {"BGRA smaller than the video, which swscale scales", solidBgra(360, 778, 40, 180, 90)},
                        {"NV12", solidNv12(1170, 2532, 40, 180, 90)},
                        {"RGBA", solid32(PixelFormat::RGBA, "RGBA", 1170, 2532, 40, 180, 90)},
                        {"ARGB", solid32(PixelFormat::ARGB, "ARGB", 1170, 2532, 40, 180, 90)},
                        {"ABGR", solid32(PixelFormat::ABGR, "ABGR", 1170, 2532, 40, 180, 90)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    completions = 0;
    make(720, 1556);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(at(0));
    for (int n = 0; n < 5; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(n / 30.0), c.frame));
    finish();
    ASSERT_FALSE(writer->error());
    std::string rgb = commandOutput("ffmpeg -v error -i '" + path + "' -frames:v 1 -vf crop=8:8 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), 8u * 8 * 3);
    EXPECT_NEAR(static_cast<uint8_t>(rgb[0]), 40, 6);
    EXPECT_NEAR(static_cast<uint8_t>(rgb[1]), 180, 6);
    EXPECT_NEAR(static_cast<uint8_t>(rgb[2]), 90, 6);
  }
}

TEST_F(WriterTest, AudioIsPlacedByItsTimes) {
  make(64, 64);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(10));
  auto frame = solidBgra(64, 64, 0, 0, 0);
  for (int n = 0; n <= 50; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(10 + n * 0.1), frame));
  // Microphone: 1 s of tone, a 2 s gap (muted), then 2 s of tone.
  for (int k = 0; k * 1024 < 44100; ++k) appendWaiting(*mic, tone(10 + k * 1024 / 44100.0, 1024, 500));
  for (int k = 0; k * 1024 < 2 * 44100; ++k) appendWaiting(*mic, tone(13 + k * 1024 / 44100.0, 1024, 500));
  // App audio at 48 kHz starts before the session and overlaps itself.
  for (int k = -5; k * 1024 < 5 * 48000; ++k) appendWaiting(*app, tone(10 + k * 1024 / 48000.0, 1024, 300, 48000));
  appendWaiting(*app, tone(12.0, 1024, 300, 48000));  // a repeated stretch is trimmed
  finish();
  ASSERT_FALSE(writer->error());
  EXPECT_GT(loudness(2, 0.1, 0.9), 3000);
  EXPECT_LT(loudness(2, 1.1, 2.9), 10);  // silence in the gap
  EXPECT_GT(loudness(2, 3.1, 4.9), 3000);  // later audio stays in place
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams a:1")), 5.0, 0.05);
  EXPECT_NEAR(std::stod(probe("stream=duration -select_streams a:0")), 5.0, 0.05);
}

TEST_F(WriterTest, AFastAudioClockStaysWithinTwentyMillisecondsOverTenMinutes) {
  make(64, 64);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  auto frame = solidBgra(64, 64, 0, 0, 0);
  const double minutes = 10, clockRate = 1.001;  // its timestamps run 0.1 % fast
  for (int n = 0; n <= minutes * 60; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(n), frame));
  for (int64_t k = 0; k * 1024 / 44100.0 * clockRate <= minutes * 60; ++k) {
    appendWaiting(*app, tone(k * 1024 / 44100.0 * clockRate, 1024, 440));
  }
  finish();
  ASSERT_FALSE(writer->error());
  // The sound ends with the last frame, at 10 minutes.
  std::string frameTimes = probe("packet=pts_time -select_streams v:0");
  frameTimes.pop_back();
  double lastFrame = std::stod(frameTimes.substr(frameTimes.rfind('\n') + 1));
  EXPECT_NEAR(lastFrame, 600.0, 0.001);
  double audioEnd = std::stod(probe("stream=duration -select_streams a:0"));
  EXPECT_NEAR(audioEnd, lastFrame, 0.020 + 1024.0 / 44100);
}

// A sound card 0.2 % fast hands on 0.2 % more samples than its time stamps
// span: the track is stretched a little to keep to the stamps (and so to
// the picture), never cut, and the sound stays whole.
TEST_F(WriterTest, ASourceWhoseClockRunsFastOrSlowIsFollowedWithoutACut) {
  for (double pace : {1.002, 0.998}) {
    SCOPED_TRACE("a source at " + std::to_string(pace) + " times the stamps' pace");
    make(64, 64);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(at(0));
    auto frame = solidBgra(64, 64, 0, 0, 0);
    const double seconds = 30;
    for (int n = 0; n <= seconds; ++n) appendWaiting(*video, std::make_shared<const CMSampleBuffer>(at(n), frame));
    for (int64_t k = 0; k * 1024 / (44100 * pace) <= seconds; ++k) {
      AudioBlock block;
      block.frames = 1024;
      block.data.resize(2048);
      auto* samples = reinterpret_cast<int16_t*>(block.data.data());
      for (int i = 0; i < 1024; ++i) {
        const double t = static_cast<double>(k * 1024 + i) / 44100;
        samples[i] = static_cast<int16_t>(8000 * (std::sin(2 * M_PI * 997 * t) + std::sin(2 * M_PI * 1499 * t)));
      }
      appendWaiting(*app, std::make_shared<const CMSampleBuffer>(at(k * 1024 / (44100 * pace)), std::move(block)));
    }
    finish();
    ASSERT_FALSE(writer->error());
    std::string pcm = commandOutput("ffmpeg -v error -i '" + path + "' -map 0:1 -f s16le -ac 1 -ar 44100 -");
    std::vector<int16_t> sound(pcm.size() / 2);
    std::memcpy(sound.data(), pcm.data(), sound.size() * 2);
    ToneReport report = analyseTone(sound, 44100, {997, 1499});
    EXPECT_EQ(report.zeroSecondsAfter(0.1, seconds - 0.1), 0) << report.describe(0.1);
    EXPECT_EQ(report.stepsAfter(0.1, seconds - 0.1), 0u) << report.describe(0.1);
    EXPECT_NEAR(std::stod(probe("stream=duration -select_streams a:0")), seconds, 0.03) << "the sound keeps to the picture";
  }
}

TEST_F(WriterTest, AFullQueueRefusesInsteadOfGrowing) {
  make(1920, 1080);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  // Noise, which x264 takes long to encode, in NV12, which is converted in
  // a moment (also in a sanitizer's build): the pictures waiting for the
  // encoder run out.
  auto frame = solidNv12(1920, 1080, 10, 20, 30);
  std::mt19937 random(3);
  for (auto& byte : frame->storage) byte = static_cast<uint8_t>(random());
  int refused = 0, sawNotReady = 0;
  for (int n = 0; n < 200; ++n) {
    if (!video->isReadyForMoreMediaData()) ++sawNotReady;
    if (!video->appendSampleBuffer(std::make_shared<const CMSampleBuffer>(at(n / 60.0), frame))) ++refused;
  }
  EXPECT_GT(sawNotReady, 0);
  EXPECT_GT(refused, 100);  // the encoder cannot take 200 HD frames at once
  finish();
  EXPECT_FALSE(writer->error());
}

TEST_F(WriterTest, FailuresAreReadableAndTheCompletionRunsOnce) {
  // An unwritable place: no folder there.
  make(64, 64, (folder / "missing" / "recording.mp4").string());
  EXPECT_FALSE(writer->startWriting());
  ASSERT_TRUE(writer->error());
  EXPECT_NE(describe(writer->error()).find("missing/recording.mp4"), std::string::npos) << describe(writer->error());
  finish();
  EXPECT_EQ(completions, 1);

  // Never started: the completion still runs, and says why nothing was written.
  completions = 0;
  make(64, 64);
  finish();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(writer->error());
  EXPECT_NE(describe(writer->error()).find("no video frame arrived"), std::string::npos);

  // The disk fills: the file may not grow beyond 100 kB.
  completions = 0;
  make(640, 480);
  FileSizeLimit limit(100'000);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  std::vector<std::shared_ptr<CVPixelBuffer>> noise;
  for (int i = 0; i < 4; ++i) {
    noise.push_back(solidBgra(640, 480, 0, 0, 0));
    for (auto& byte : noise.back()->storage) byte = static_cast<uint8_t>(std::rand());
  }
  for (int n = 0; n < 120; ++n) video->appendSampleBuffer(std::make_shared<const CMSampleBuffer>(at(n / 30.0), noise[n % 4])),
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Once failed, the writer refuses every later sample, on every input.
  ASSERT_TRUE(eventually([&] { return writer->error() != nullptr; }, std::chrono::seconds(60)));
  for (const auto& [input, sample] : {std::pair{video, std::make_shared<const CMSampleBuffer>(at(5), noise[0])},
                                      std::pair{app, tone(5, 1024, 440)}, std::pair{mic, tone(5, 1024, 660)}}) {
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    EXPECT_FALSE(input->appendSampleBuffer(sample));
  }
  finish();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(writer->error());
  EXPECT_NE(describe(writer->error()).find("File too large"), std::string::npos) << describe(writer->error());
}

TEST_F(WriterTest, AFileThatCannotBeLockedIsNotRecorded) {
  // Another holder of the lock: a recovery run could not tell this recording
  // from a killed one, so it must not start.
  std::ofstream(path) << "held";
  NSErrorRef lockError;
  auto held = FileLock::lock(path, lockError);
  ASSERT_TRUE(held) << describe(lockError);
  make(64, 64);
  EXPECT_FALSE(writer->startWriting());
  ASSERT_TRUE(writer->error());
  EXPECT_NE(describe(writer->error()).find("Cannot lock"), std::string::npos) << describe(writer->error());
  EXPECT_FALSE(video->isReadyForMoreMediaData());
  finish();
  EXPECT_EQ(completions, 1);
}

TEST_F(WriterTest, RefusesSettingsTheEncoderCannotTake) {
  make(64, 64);
  struct Case {
    AVOutputSettings settings;
    const char* mediaType;
    const char* reason;
  };
  const Case cases[] = {
      {AVVideoOutputSettings{0, 4, AVVideoCodecTypeH264, 1000}, AVMediaTypeVideo, "video width 0"},
      {AVVideoOutputSettings{721, 1280, AVVideoCodecTypeH264, 1000}, AVMediaTypeVideo, "odd"},
      {AVVideoOutputSettings{720, 20000, AVVideoCodecTypeH264, 1000}, AVMediaTypeVideo, "video height 20000"},
      {AVVideoOutputSettings{720, 1280, AVVideoCodecTypeH264, INT64_MAX}, AVMediaTypeVideo, "bit rate"},
      {AVVideoOutputSettings{720, 1280, "hvc1", 1000}, AVMediaTypeVideo, "codec"},
      {AVAudioOutputSettings{1, 44100, 1}, AVMediaTypeAudio, "audio format 1"},
      {AVAudioOutputSettings{kAudioFormatMPEG4AAC, 12345, 1}, AVMediaTypeAudio, "12345 Hz"},
  };
  auto fresh = FFmpegAssetWriter(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the case refused for \"") + c.reason + "\"");
    std::string reason;
    EXPECT_FALSE(fresh.canAddInput(AVAssetWriterInput::assetWriterInputWithMediaType(c.mediaType, c.settings), &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

}  // namespace

// A recorder killed mid-write leaves a last fragment whose table lists
// packets the file never got. Each track's packets follow one another in a
// fragment, so the video a file did get may lie after audio it did not; and
// a cut in a fragment's table leaves a table that cannot be read. The
// recovery keeps every packet the file holds whole, wherever it is cut.
TEST_F(WriterTest, ARecordingCutAtAnyByteIsRecoveredWithEveryPacketItHolds) {
  makeFinishingInPlaceFrom(0);
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(at(0));
  appendThreeSeconds();
  const std::string killed = (folder / "killed.mp4").string(), cut = (folder / "cut.mp4").string(),
                    recovered = (folder / "recovered.mp4").string();
  // The fragments written so far, up to the end of the last whole one (the
  // samples come in a recording's order, so each holds picture and sound).
  int64_t wholeUpTo = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::filesystem::remove(killed);
        std::filesystem::copy_file(path, killed);
        int fd = ::open(killed.c_str(), O_RDONLY);
        int mdats = 0;
        for (const Mp4Box& box : topLevelBoxes(fd)) {
          if (box.is("mdat")) ++mdats, wholeUpTo = box.end();
        }
        ::close(fd);
        return mdats >= 2;
      },
      std::chrono::seconds(60)));
  finish();
  std::filesystem::resize_file(killed, wholeUpTo);

  // Where each packet lies: "track,position,size" a line.
  struct Packet {
    int track;
    int64_t end;
  };
  std::vector<Packet> listed;
  std::istringstream lines(probe("packet=stream_index,pos,size", killed));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    int track = 0;
    long long pos = 0, size = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%lld,%lld", &track, &pos, &size), 3) << line;
    listed.push_back({track, pos + size});
  }
  // More than the picture's 60 frames of two fragments: sound lies among them.
  ASSERT_GT(listed.size(), 60u);
  // Cuts spread over the media, and in and around each table.
  std::vector<int64_t> cuts;
  for (int64_t at = kIndexRoomBytes; at < wholeUpTo; at += (wholeUpTo - kIndexRoomBytes) / 23) cuts.push_back(at);
  {
    int fd = ::open(killed.c_str(), O_RDONLY);
    for (const Mp4Box& box : topLevelBoxes(fd)) {
      if (box.is("moof")) cuts.insert(cuts.end(), {box.at + 4, box.at + 8, box.at + 100, box.end() - 1});
    }
    ::close(fd);
  }
  for (int64_t at : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(at) + " of " + std::to_string(wholeUpTo));
    std::filesystem::remove(cut);
    std::filesystem::remove(recovered);
    std::filesystem::copy_file(killed, cut);
    std::filesystem::resize_file(cut, at);
    std::map<int, int> held, got;
    for (const Packet& packet : listed) {
      if (packet.end <= at) ++held[packet.track];
    }
    NSErrorRef error;
    if (held[0] == 0) continue;  // no picture yet: nothing to recover
    if (!recoverToRegularMp4(cut, recovered, nullptr, error)) {
      ADD_FAILURE() << describe(error);
      continue;
    }
    std::istringstream tracks(probe("packet=stream_index", recovered));
    for (std::string line; std::getline(tracks, line);) {
      if (line.empty()) continue;
      int track = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d", &track), 1) << line;
      ++got[track];
    }
    EXPECT_EQ(got, held);
  }
}
