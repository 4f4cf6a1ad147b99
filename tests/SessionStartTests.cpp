// The start of a broadcast: settings and their defaults, the render size, the
// recording's file names, the writer set-up, and the early end.

#include <fstream>
#include <regex>

#include "app_group/SCRAppGroupKeys.h"
#include "fakes/FakePlatform.h"
#include "recording/SampleHandler.h"

namespace {

// Keeps what the handler tells the platform when a broadcast ends: how often, and the last error.
// Tests that build a handler of their own must set its ended handler themselves, as this one
// listens only to the member.
class SessionStartTest : public PlatformFixture {
 protected:
  void SetUp() override {
    handler.setBroadcastEndedHandler([this](NSErrorRef error) {
      ++platformFinishCalls;
      platformFinishError = error;
    });
  }
  int64_t stored(const char* key) { return stores.store->integerForKey(key); }
  void setSetting(const char* key, int64_t value) { stores.store->setInteger(value, key); }

  SampleHandler handler;
  int platformFinishCalls = 0;
  NSErrorRef platformFinishError;
};

// An empty optional leaves its key unwritten, which is a different case from a stored zero even
// though both lead to the default.
struct SettingsCase {
  const char* name;
  std::optional<int64_t> fps, width, height, bitRate;
  int64_t expectedFps;
  double expectedWidth, expectedHeight;
  int64_t expectedBitRate;
};

TEST_F(SessionStartTest, SettingsTakeTheirDefaults) {
  // Width and height fall back as a pair: one bad side replaces both, so 1080 x 0 becomes 720 x
  // 1280 rather than 1080 x 1280. Frame rate and bit rate fall back each on its own. Any value
  // from 1 up is kept as it stands, with no upper limit even at INT64_MAX.
  const SettingsCase cases[] = {
      {"absent", {}, {}, {}, {}, 30, 720, 1280, 2097152},
      {"negative", -5, -1, 1920, -7, 30, 720, 1280, 2097152},
      {"zero", 0, 0, 1920, 0, 30, 720, 1280, 2097152},
      {"one", 1, 1, 1, 1, 1, 1, 1, 1},
      {"huge", INT64_MAX, 1920, 1080, INT64_MAX, INT64_MAX, 1920, 1080, INT64_MAX},
      {"height zero", 25, 1080, 0, 4000000, 25, 720, 1280, 4000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an empty store, a reset manager and a new handler, so that an absent key is
    // truly absent and no value is left from the row before.
    stores.store = std::make_shared<FakeUserDefaults>();
    SCRAppGroupManager::instance().resetForTesting();
    if (c.fps) setSetting(kSCRRecordScreenFpsKey, *c.fps);
    if (c.width) setSetting(kSCRRecordScreenWidthKey, *c.width);
    if (c.height) setSetting(kSCRRecordScreenHeightKey, *c.height);
    if (c.bitRate) setSetting(kSCRRecordScreenBitRateKey, *c.bitRate);
    SampleHandler fresh;
    NSErrorRef error;
    fresh.setupRecordParam(error);
    ASSERT_FALSE(error);
    EXPECT_EQ(fresh.fps(), c.expectedFps);
    EXPECT_EQ(fresh.stdSize().width, c.expectedWidth);
    EXPECT_EQ(fresh.stdSize().height, c.expectedHeight);
    EXPECT_EQ(fresh.bitRate(), c.expectedBitRate);
  }
}

TEST_F(SessionStartTest, RenderSizeFollowsTheScreensProportions) {
  struct Case {
    CGSize std, screen, expected;
  };
  // The shorter standard side goes to the screen's shorter side, whichever way round the standard
  // size is given, and the other side follows the screen's ratio. Then both are rounded down to a
  // multiple of 4: 720 * 844 / 390 = 1558.2 gives 1556. The rounding comes last, as 721 shows: 721
  // * 844 / 390 = 1560.3 gives 1560, where 720 would have given 1556. A side of 2 rounds down to
  // 0, which is no usable video size.
  const Case cases[] = {
      {{720, 1280}, {390, 844}, {720, 1556}},   {{720, 1280}, {844, 390}, {1556, 720}},
      {{1280, 720}, {390, 844}, {720, 1556}},   {{1080, 1920}, {375, 667}, {1080, 1920}},
      {{1080, 1920}, {390, 844}, {1080, 2336}}, {{721, 1281}, {390, 844}, {720, 1560}},
      {{720, 1280}, {1024, 1024}, {720, 720}},  {{1920, 1080}, {390, 844}, {1080, 2336}},
      {{2, 1280}, {390, 844}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.std.width << "x" << c.std.height << " on " << c.screen.width << "x"
                                    << c.screen.height);
    handler.setStdSize(c.std);
    CGSize size = handler.renderSizeWithAspectRatio(c.screen);
    EXPECT_EQ(size.width, c.expected.width);
    EXPECT_EQ(size.height, c.expected.height);
  }
}

TEST_F(SessionStartTest, FinalNameTakesTheFirstFreeCounter) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    std::string expected;
  };
  // The search starts at the plain name and then tries _1, _2 and so on, so gaps are filled and a
  // taken _1 does not matter while the plain name is free.
  const Case cases[] = {
      {"empty folder", {}, "Screenrecord_20240115.mp4"},
      {"plain taken", {"Screenrecord_20240115.mp4"}, "Screenrecord_20240115_1.mp4"},
      {"plain and _1 taken", {"Screenrecord_20240115.mp4", "Screenrecord_20240115_1.mp4"}, "Screenrecord_20240115_2.mp4"},
      {"gap at _1", {"Screenrecord_20240115.mp4", "Screenrecord_20240115_2.mp4"}, "Screenrecord_20240115_1.mp4"},
      {"only _1 taken", {"Screenrecord_20240115_1.mp4"}, "Screenrecord_20240115.mp4"},
      {"a folder counts as taken", {"Screenrecord_20240115.mp4/"}, "Screenrecord_20240115_1.mp4"},
  };
  // The name carries the local date, so the zone is pinned to keep the expected day the same on
  // every machine; tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(recordingsFolder());
    std::filesystem::create_directories(recordingsFolder());
    for (const auto& name : c.taken) {
      // A trailing slash in the table asks for a folder of that name instead of a file.
      if (name.back() == '/') std::filesystem::create_directories(recordingsFolder() + "/" + name);
      else std::ofstream(recordingsFolder() + "/" + name) << "x";
    }
    NSErrorRef error;
    auto path = handler.getVideoSavePath(error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, recordingsFolder() + "/" + c.expected);
  }
}

TEST_F(SessionStartTest, DateIsTheLocalDateAtTheStart) {
  setenv("TZ", "Asia/Shanghai", 1);  // UTC+8: 2024-01-15 20:00 UTC is already the 16th there
  tzset();
  clock.now = 1705348800;  // 2024-01-15 20:00:00 UTC
  NSErrorRef error;
  auto path = handler.getVideoSavePath(error);
  // The zone goes back before the assertions, since a failed ASSERT leaves the test at once and
  // would pass Shanghai time on to later tests.
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(path);
  EXPECT_EQ(lastPathComponent(*path), "Screenrecord_20240116.mp4");
}

TEST_F(SessionStartTest, TemporaryPathIsAFreshUuidAndFoldersAreMade) {
  NSErrorRef error;
  // Both calls happen at the same fake time, so names built from the clock alone would collide.
  auto first = handler.getTmpVideoSavePath(error);
  auto second = handler.getTmpVideoSavePath(error);
  ASSERT_FALSE(error);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::filesystem::is_directory(temporaryFolder()));
  std::string name = lastPathComponent(*first);
  // The pattern is that of a random (version 4) UUID in capitals: the third group starts with 4
  // and the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.mp4")))
      << name;
}

TEST_F(SessionStartTest, SuccessfulStartRecordsStateOneAndEqualTimes) {
  handler.broadcastStartedWithSetupInfo({});
  auto writes = stores.store->allWrites();
  // A good start writes exactly these three values, in this order. The count is asserted because
  // the lines below index into the list.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].first, kSCRRecordScreenStateKey);
  EXPECT_EQ(std::get<int64_t>(writes[0].second), 1);
  EXPECT_EQ(writes[1].first, kSCRRecordScreenLastStartTimeKey);
  EXPECT_EQ(writes[2].first, kSCRRecordScreenLastWriteTimeKey);
  EXPECT_EQ(std::get<int64_t>(writes[1].second), 1705312800);
  // Both times must come from one reading of the clock or two equal ones; at the start nothing has
  // been written later than the start itself.
  EXPECT_EQ(writes[1].second, writes[2].second);
  ASSERT_TRUE(handler.assetWriter());
  // The writer works on the temporary path; the final name is only taken when the finished file is
  // moved.
  EXPECT_EQ(writers.lastPath, *handler.savePathTmp());
  auto& inputs = writers.next->inputs;
  // The order of the inputs is fixed: video first, then the two audio inputs, of which the last is
  // the microphone. The failure rows further down refuse inputs by these numbers.
  ASSERT_EQ(inputs.size(), 3u);
  auto video = std::get<AVVideoOutputSettings>(inputs[0]->outputSettings());
  EXPECT_EQ(video.width, 720);
  EXPECT_EQ(video.height, 1556);
  EXPECT_EQ(video.averageBitRate, 2097152);
  for (int i : {1, 2}) {
    auto audio = std::get<AVAudioOutputSettings>(inputs[i]->outputSettings());
    EXPECT_EQ(audio.formatID, 1633772320u);
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.numberOfChannels, 1);
    EXPECT_TRUE(inputs[i]->expectsMediaDataInRealTime());
  }
  // The handler listens for the stop notification once the start has succeeded, and exactly once.
  EXPECT_EQ(darwin.registrations.count({&handler, kSCRRecordScreenNotiStop}), 1u);
  EXPECT_EQ(platformFinishCalls, 0);
}

TEST_F(SessionStartTest, FailedStartsEndEarlyWithTheError) {
  // The three flags tell how far the set-up got before it failed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expectedText;
    bool savePathSet, tmpPathSet, settingsRead;
  };
  // The rows follow the order of the set-up: the recordings folder and final path, then the
  // temporary folder and path, then the settings, then the writer. A failure leaves all later
  // parts unset, so a temporary folder that cannot be made still leaves savePath set but fps at 0.
  const Case cases[] = {
      {"recordings folder cannot be made", [&] { files.failCreatingFolderNamed = "record_screen"; },
       "Cannot create the folder", false, false, false},
      {"temporary folder cannot be made", [&] { files.failCreatingFolderNamed = "tmp_record_screen"; },
       "Cannot create the folder", true, false, false},
      {"writer cannot be created",
       [&] { writers.creationError = NSError::make(SCRMediaErrorDomain, 1, "cannot create the writer"); },
       "cannot create the writer", true, true, true},
      {"writer refuses the microphone input", [&] { writers.next->refuseInputNumber[2] = true; },
       "The writer refused the microphone input", true, true, true},
      {"container unavailable", [&] { files.container.reset(); }, "The app group container is unavailable", false,
       false, false},
      {"standard size too small for a video", [&] {
         // Width 2 is a valid setting but renders as 0, so the fake writer is told to refuse the
         // video input. The error must name the setting, as the user can only change that.
         setSetting(kSCRRecordScreenWidthKey, 2);
         setSetting(kSCRRecordScreenHeightKey, 1280);
         writers.next->refuseInputNumber[0] = true;
       },
       "standard size 2 x 1280 from SCR_RECORD_SCREEN_WIDTH", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores.store = std::make_shared<FakeUserDefaults>();
    SCRAppGroupManager::instance().resetForTesting();
    // A new factory drops the creation error and refusals of the row before. All resets must come
    // before arrange, which would otherwise have its faults wiped out.
    writers = FakeAssetWriterFactory();
    files.failCreatingFolderNamed.clear();
    files.container = (root / "container").string();
    std::filesystem::remove_all(*files.container);
    c.arrange();
    SampleHandler fresh;
    NSErrorRef ended;
    int endCalls = 0;
    fresh.setBroadcastEndedHandler([&](NSErrorRef error) {
      ++endCalls;
      ended = error;
    });
    fresh.broadcastStartedWithSetupInfo({});
    // The platform must hear of the end once, not once for each layer that sees the error.
    ASSERT_EQ(endCalls, 1);
    ASSERT_TRUE(ended);
    EXPECT_NE(describe(ended).find(c.expectedText), std::string::npos) << describe(ended);
    auto writes = stores.store->allWrites();
    // The text first, then state 3; no state 1, no timestamps.
    std::vector<std::pair<std::string, FakeUserDefaults::Value>> recorded;
    // Only the state and the error text are kept, because the last row also writes its width and
    // height to this store.
    for (auto& w : writes)
      if (w.first == kSCRRecordScreenStateKey || w.first == kSCRRecordScreenStateErrorMsgKey) recorded.push_back(w);
    ASSERT_EQ(recorded.size(), 2u);
    // Whoever sees state 3 in the store can then already read the text that belongs to it.
    EXPECT_EQ(recorded[0].first, kSCRRecordScreenStateErrorMsgKey);
    EXPECT_EQ(std::get<std::string>(recorded[0].second), describe(ended));
    EXPECT_EQ(std::get<int64_t>(recorded[1].second), 3);
    EXPECT_TRUE(stores.store->writesOf(kSCRRecordScreenLastStartTimeKey).empty());
    EXPECT_FALSE(fresh.assetWriter());
    EXPECT_EQ(fresh.savePath().has_value(), c.savePathSet);
    EXPECT_EQ(fresh.savePathTmp().has_value(), c.tmpPathSet);
    EXPECT_EQ(fresh.fps() != 0, c.settingsRead);
    // A start that failed must leave no stop listener behind for a handler that is about to be
    // destroyed.
    EXPECT_TRUE(darwin.registrations.empty());
  }
}

TEST_F(SessionStartTest, EarlyEndDeletesTheTemporaryFileAndPassesTheErrorOn) {
  NSErrorRef error;
  // This chooses the paths and makes the temporary folder, which the file written next needs.
  handler.setupRecordParam(error);
  std::ofstream(*handler.savePathTmp()) << "partial";
  auto failure = NSError::make("test", 7, "the writer refused to start");
  handler.finishBroadcastWithError(failure);
  EXPECT_FALSE(std::filesystem::exists(*handler.savePathTmp()));
  EXPECT_EQ(platformFinishError, failure);
  EXPECT_EQ(stores.store->stringForKey(kSCRRecordScreenStateErrorMsgKey), "the writer refused to start");
  EXPECT_EQ(stored(kSCRRecordScreenStateKey), 3);
  // An early end is told through the store and the ended handler alone, with no notification
  // posted and no notice added.
  EXPECT_TRUE(darwin.posts.empty());
  EXPECT_TRUE(notices.added.empty());

  // This handler was never set up and has no temporary path, so finishing must cope with nothing
  // to delete. Ending without an error gives state 4 and leaves the older text alone, so the text
  // only has meaning together with state 3.
  SampleHandler withoutError;
  withoutError.setBroadcastEndedHandler([&](NSErrorRef e) { platformFinishError = e; });
  stores.store->setObject("an older failure", kSCRRecordScreenStateErrorMsgKey);
  withoutError.finishBroadcastWithError(nullptr);
  EXPECT_FALSE(platformFinishError);
  EXPECT_EQ(stored(kSCRRecordScreenStateKey), 4);
  EXPECT_EQ(stores.store->stringForKey(kSCRRecordScreenStateErrorMsgKey), "an older failure");
}

TEST_F(SessionStartTest, MoveKeepsTheRecordingWhenItFails) {
  NSErrorRef error;
  handler.setupRecordParam(error);
  std::ofstream(*handler.savePathTmp()) << "recording";

  files.failMove = true;
  NSErrorRef moveError;
  handler.moveTmpVideoToVideoPath(moveError);
  ASSERT_TRUE(moveError);
  // The error names the temporary file, the one place where the recording still is.
  EXPECT_NE(describe(moveError).find(*handler.savePathTmp()), std::string::npos) << describe(moveError);
  EXPECT_TRUE(std::filesystem::exists(*handler.savePathTmp()));

  // Names taken since the start (another party's file, a link that points
  // nowhere) are spared; the recording takes the day's next free name.
  files.failMove = false;
  std::string chosen = *handler.savePath();
  // Cuts off the four characters of ".mp4" so that counters can be put before the extension.
  std::string stem = chosen.substr(0, chosen.size() - 4);
  std::ofstream(chosen) << "someone else's";
  // A check that follows links would call this name free, as the target does not exist, and a
  // write through it would create that target. The name must count as taken, which makes _2 the
  // next free one.
  std::filesystem::create_symlink(root / "nowhere", stem + "_1.mp4");
  moveError.reset();
  handler.moveTmpVideoToVideoPath(moveError);
  EXPECT_FALSE(moveError) << describe(moveError);
  std::ifstream foreign(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(foreign), {}), "someone else's");
  EXPECT_TRUE(std::filesystem::is_symlink(stem + "_1.mp4"));
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
  // The move changes savePath when it has to take another name, so code that needs the final path
  // must read it after the move.
  EXPECT_EQ(*handler.savePath(), stem + "_2.mp4");
  EXPECT_TRUE(std::filesystem::exists(*handler.savePath()));
  EXPECT_FALSE(std::filesystem::exists(*handler.savePathTmp()));
}

}  // namespace
