// Every state a crash or a power cut can leave while a recording is
// finished, and while a saved one is moved where the user asked (--output),
// rebuilt on the disk and handed to the real scr-host recover, which must
// save the recording exactly once and whole. The states come
// from the writes the real finish makes, recorded as it makes them (in the
// manner of ALICE and CrashMonkey): every prefix of them at each sync, and,
// between two syncs, subsets of the writes, which a power cut may leave in
// any combination.

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "e2e/E2ETest.h"
#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "platform/media/ffmpeg/Mp4Finish.h"

namespace {

CMTime at(double seconds) { return CMTimeMake(std::llround(seconds * 1e6), 1'000'000); }

// Records each write and sync of the finish in place, and keeps the file as
// the finish found it.
class JournaledWrites : public FileWrites {
 public:
  struct Write {
    int64_t at;
    std::string data;
  };

  JournaledWrites(fs::path file, fs::path before) : _file(std::move(file)), _before(std::move(before)) {}

  bool write(int fd, const void* data, size_t size, int64_t at) override {
    if (!fs::exists(_before)) fs::copy_file(_file, _before);
    epochs.back().push_back({at, std::string(static_cast<const char*>(data), size)});
    return FileWrites::write(fd, data, size, at);
  }
  bool sync(int fd) override {
    epochs.emplace_back();
    return FileWrites::sync(fd);
  }

  // The writes between syncs, in order; the last one is empty once the
  // finish has synced its last write.
  std::vector<std::vector<Write>> epochs{1};

 private:
  const fs::path _file, _before;
};

// One state a crash can leave: what lies in the temporary folder, in the
// recordings' folder and where the user asked the recording to go, with the
// store of a recorder that was killed.
struct CrashState {
  std::string name;
  std::vector<std::pair<fs::path, std::string>> files;  // where, contents
  bool savedByRecorder = false;  // the recording was in its final place already
};

class CrashConsistencyTest : public E2ETest {
 protected:
  // Three seconds of a changing picture and two tones, finished in place by
  // the real writer with `writes` recording the finish.
  void recordAndFinishInPlace(const fs::path& file, FileWrites& writes) {
    auto writer = std::make_shared<FFmpegAssetWriter>(file.string(), 0, writes);
    startedAt = static_cast<int64_t>(std::time(nullptr));
    auto video = AVAssetWriterInput::assetWriterInputWithMediaType(
        AVMediaTypeVideo, AVVideoOutputSettings{320, 240, AVVideoCodecTypeH264, 2'000'000});
    auto app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio,
                                                                 AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    auto mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio,
                                                                 AVAudioOutputSettings{kAudioFormatMPEG4AAC, 44100, 1});
    for (auto& input : {video, app, mic}) writer->addInput(input);
    ASSERT_TRUE(writer->startWriting()) << describe(writer->error());
    writer->startSessionAtSourceTime(at(0));
    auto append = [](AVAssetWriterInput& input, const CMSampleBufferRef& sample) {
      while (!input.isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      input.appendSampleBuffer(sample);
    };
    for (int n = 0; n < 90; ++n) {
      auto frame = CVPixelBuffer::make(PixelFormat::BGRA, 320, 240);
      std::fill(frame->storage.begin(), frame->storage.end(), static_cast<uint8_t>(n * 2));
      append(*video, std::make_shared<const CMSampleBuffer>(at(n / 30.0), frame));
    }
    for (int k = 0; k * 1024 < 3 * 44100; ++k) {
      for (auto* input : {app.get(), mic.get()}) {
        AudioBlock block;
        block.sampleRate = 44100;
        block.frames = 1024;
        block.data.resize(2048);
        auto* samples = reinterpret_cast<int16_t*>(block.data.data());
        for (int i = 0; i < 1024; ++i) samples[i] = static_cast<int16_t>(8000 * std::sin((k * 1024 + i) * 0.06));
        append(*input, std::make_shared<const CMSampleBuffer>(at(k * 1024 / 44100.0), std::move(block)));
      }
    }
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    writer->finishWritingWithCompletionHandler([&] {
      std::lock_guard<std::mutex> guard(mutex);
      finished = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return finished; }));
    ASSERT_FALSE(writer->error()) << describe(writer->error());
  }

  // Every packet of every track: times, size and a hash of its data.
  std::string packets(const fs::path& file) {
    std::string out;
    runToEnd("ffmpeg -v error -i '" + file.string() + "' -map 0 -c copy -f framemd5 -", &out);
    return out;
  }

  // Lays `state` out in a new container (and an empty `outputFolder`), ages
  // its files past recover's patience, with the store of a recorder killed
  // in `recorderState`, and runs scr-host recover.
  std::string recoverFrom(const CrashState& state, int recorderState) {
    fs::remove_all(container);
    fs::remove_all(outputFolder);
    for (const char* folder : {"tmp_record_screen", "record_screen", "Library/Preferences", "Library/Placements"}) {
      fs::create_directories(container / folder);
    }
    fs::create_directories(outputFolder);
    for (const auto& [path, contents] : state.files) {
      std::ofstream(path, std::ios::binary) << contents;
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    sql("CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL);"
        "INSERT INTO defaults VALUES('SCR_RECORD_SCREEN_STATE', " + std::to_string(recorderState) +
        "), ('SCR_RECORD_SCREEN_LAST_START_TIME', " + std::to_string(startedAt) +
        "), ('SCR_RECORD_SCREEN_LAST_WRITE_TIME', " + std::to_string(startedAt - 60) + ");");
    std::string out, err;
    EXPECT_EQ(runToEnd(kBin + "/scr-host recover", &out, &err), 0) << out << err;
    return out;
  }

  // Recovers `state` of a recorder killed while it finished, and checks
  // that one recording is saved, whole, and nothing is left behind.
  void expectSavedOnce(const CrashState& state, const std::string& expected) {
    SCOPED_TRACE(state.name);
    const std::string out = recoverFrom(state, 2);
    auto saved = filesIn("record_screen");
    ASSERT_EQ(saved.size(), 1u) << out;
    EXPECT_EQ(saved[0].extension(), ".mp4") << out;
    EXPECT_EQ(packets(saved[0]), expected) << out;
    EXPECT_TRUE(filesIn("tmp_record_screen").empty()) << out;
    EXPECT_TRUE(filesIn("Library/Placements").empty()) << out;
    // The host app hears that the recording is saved: completed when the
    // recorder had saved it, else failed with the name recover saved it as.
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), state.savedByRecorder ? "4" : "3") << out;
    if (!state.savedByRecorder) {
      EXPECT_NE(stored("SCR_RECORD_SCREEN_STATE_ERROR_MSG").find(saved[0].filename().string()), std::string::npos)
          << out;
    }
    ++statesTried;
  }

  // Recovers `state` of a recorder killed while it moved its saved
  // recording (state 4 stored) to `outputFolder`, and checks that the
  // recording is there once, whole, with nothing left behind: no copy in the
  // recordings' folder, no unfinished copy, no note of the move.
  void expectPlacedOnce(const CrashState& state, const std::string& expected) {
    SCOPED_TRACE(state.name);
    const std::string out = recoverFrom(state, 4);
    std::vector<fs::path> placed;
    for (const auto& entry : fs::directory_iterator(outputFolder)) placed.push_back(entry.path());
    ASSERT_EQ(placed.size(), 1u) << out;
    EXPECT_EQ(placed[0].filename(), "Screenrecord_20261215.mp4") << out;
    EXPECT_EQ(packets(placed[0]), expected) << out;
    EXPECT_TRUE(filesIn("record_screen").empty()) << out;
    EXPECT_TRUE(filesIn("tmp_record_screen").empty()) << out;
    EXPECT_TRUE(filesIn("Library/Placements").empty()) << out;
    EXPECT_EQ(stored("SCR_RECORD_SCREEN_STATE"), "4") << out;
    ++statesTried;
  }

  static std::string apply(std::string file, const std::vector<JournaledWrites::Write>& writes) {
    for (const auto& write : writes) {
      file.replace(static_cast<size_t>(write.at), write.data.size(), write.data);
    }
    return file;
  }

  // The subsets of one epoch's writes that a power cut may leave: all of
  // them for a few writes; for more, every prefix, every one left out, and
  // a fixed sample of others.
  static std::vector<std::vector<bool>> subsetsOf(size_t count) {
    std::vector<std::vector<bool>> subsets;
    if (count <= 6) {
      for (uint32_t bits = 0; bits < (1u << count); ++bits) {
        std::vector<bool> kept(count);
        for (size_t i = 0; i < count; ++i) kept[i] = bits & (1u << i);
        subsets.push_back(kept);
      }
      return subsets;
    }
    for (size_t prefix = 0; prefix <= count; ++prefix) {
      std::vector<bool> kept(count, false);
      std::fill(kept.begin(), kept.begin() + static_cast<long>(prefix), true);
      subsets.push_back(kept);
    }
    for (size_t omitted = 0; omitted < count; ++omitted) {
      std::vector<bool> kept(count, true);
      kept[omitted] = false;
      subsets.push_back(kept);
    }
    std::mt19937 random(20261215);
    for (int i = 0; i < 8; ++i) {
      std::vector<bool> kept(count);
      for (size_t k = 0; k < count; ++k) kept[k] = random() & 1;
      subsets.push_back(kept);
    }
    return subsets;
  }

  int64_t startedAt = 0;
  int statesTried = 0;
  // Where a user asked the recording to go: another file system than the
  // container's, as a move that copies has it.
  const fs::path outputFolder = fs::path("/dev/shm") / ("scr-crash-" + std::to_string(::getpid()));
};

TEST_F(CrashConsistencyTest, EveryStateTheFinishCanLeaveIsSavedOnceAndWhole) {
  const fs::path work = home / "work";
  fs::create_directories(work);
  const fs::path file = work / "recording.mp4", before = work / "before.mp4";
  JournaledWrites journal(file, before);
  recordAndFinishInPlace(file, journal);
  ASSERT_TRUE(fs::exists(before)) << "the finish did not write in place";
  const std::string original = Process::slurp(before.string()), finished = Process::slurp(file.string());

  // Whole: every packet that a recovery of the file as the finish found it
  // holds.
  NSErrorRef error;
  const fs::path reference = work / "reference.mp4";
  ASSERT_TRUE(recoverToRegularMp4(before.string(), reference.string(), nullptr, error)) << describe(error);
  const std::string expected = packets(reference);
  ASSERT_NE(expected.find("0,"), std::string::npos);
  ASSERT_EQ(packets(file), expected) << "the finished file itself";

  const std::string uuid = "0F8A4C2E-9B1D-4E7A-A3C5-2D6B8E1F4A90";
  const fs::path temporary = container / "tmp_record_screen" / (uuid + ".mp4");
  const fs::path regularCopy = container / "tmp_record_screen" / (uuid + ".mp4.regular");
  const fs::path final = container / "record_screen/Screenrecord_20261215.mp4";

  // The finish in place: at each sync every write before it has landed; of
  // the writes after it, any subset.
  std::vector<JournaledWrites::Write> landed;
  std::set<size_t> tried;  // states reached twice (by their hash) are tried once
  int epochNumber = 0;
  for (const auto& epoch : journal.epochs) {
    for (const auto& kept : subsetsOf(epoch.size())) {
      std::vector<JournaledWrites::Write> writes = landed;
      std::string which;
      for (size_t i = 0; i < epoch.size(); ++i) {
        if (kept[i]) writes.push_back(epoch[i]);
        which += kept[i] ? '1' : '0';
      }
      std::string state = apply(original, writes);
      if (!tried.insert(std::hash<std::string>{}(state)).second) continue;
      expectSavedOnce({"in place, after sync " + std::to_string(epochNumber) + ", writes " + which, {{temporary, state}}},
                      expected);
    }
    landed.insert(landed.end(), epoch.begin(), epoch.end());
    ++epochNumber;
  }
  ASSERT_EQ(apply(original, landed), finished) << "the journal holds every write of the finish";

  // The finish by rewriting: a copy made beside the recording, synced, then
  // renamed over it.
  const fs::path regular = work / "regular.mp4";
  ASSERT_TRUE(remuxToRegularMp4(before.string(), regular.string(), {0, 1024, 1024}, error)) << describe(error);
  const std::string copy = Process::slurp(regular.string());
  expectSavedOnce({"rewrite: half the copy written", {{temporary, original}, {regularCopy, copy.substr(0, copy.size() / 2)}}},
                  expected);
  expectSavedOnce({"rewrite: the copy whole, not yet renamed", {{temporary, original}, {regularCopy, copy}}},
                  expected);
  expectSavedOnce({"rewrite: the copy renamed over the recording", {{temporary, copy}}}, expected);

  // The move into the recordings' folder across file systems: a copy
  // beside the final name, a rename into place, the original removed.
  const fs::path staging = final.string() + "." + uuid + ".partial";
  expectSavedOnce({"move: half the copy written", {{temporary, finished}, {staging, finished.substr(0, finished.size() / 2)}}},
                  expected);
  expectSavedOnce({"move: the copy whole, not yet renamed", {{temporary, finished}, {staging, finished}}}, expected);
  expectSavedOnce({"move: renamed into place, the original not yet removed", {{temporary, finished}, {final, finished}}, true},
                  expected);
  expectSavedOnce({"move: done, before the recorder said so", {{final, finished}}, true}, expected);

  // The move of the saved recording to where the user asked (--output),
  // another file system: noted first, then a copy beside the destination, a
  // rename into place, the original removed, the note removed. Recover
  // finishes it.
  const fs::path destination = outputFolder / "Screenrecord_20261215.mp4";
  const fs::path note = container / "Library/Placements" / ("Screenrecord_20261215.mp4." + uuid);
  const std::string noted = final.string() + '\0' + destination.string() + '\0';
  const fs::path copying = destination.string() + "." + uuid + ".partial";
  const std::pair<fs::path, std::string> saved{final, finished}, placing{note, noted};
  expectPlacedOnce({"output: noted, the move not begun", {saved, placing}}, expected);
  expectPlacedOnce({"output: half the copy written", {saved, placing, {copying, finished.substr(0, finished.size() / 2)}}},
                   expected);
  expectPlacedOnce({"output: the copy whole, not yet renamed", {saved, placing, {copying, finished}}}, expected);
  expectPlacedOnce({"output: renamed into place, the original not yet removed", {saved, placing, {destination, finished}}},
                   expected);
  expectPlacedOnce({"output: moved, the note not yet removed", {placing, {destination, finished}}}, expected);
  // A note cut short while it was written: the move never began, and the
  // recording stays where the recorder saved it.
  expectSavedOnce({"output: the note half written",
                   {saved, {note.parent_path() / ("." + note.filename().string()), noted.substr(0, 10)}}, true},
                  expected);
  fs::remove_all(outputFolder);

  std::printf("crash states tried: %d, each saved exactly once\n", statesTried);
}

}  // namespace
