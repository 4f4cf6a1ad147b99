// Finishing: the outcomes of the finishing sequence, the stop request, and
// repeated or early finish requests.

#include <fstream>
#include <thread>

#include "app_group/SCRAppGroupKeys.h"
#include "fakes/FakePlatform.h"
#include "recording/SampleHandler.h"

namespace {

// Runs a SampleHandler on fake platform parts from its start, through one frame, to its end, then
// checks what the end left behind: state writes, posts, notices, files and calls on the writer.
// The end handler set in SetUp counts its calls and keeps the last error. Tests that need a
// running writer call record() first; it also empties the store's log, so later checks see only
// what finishing wrote. The table test builds its own handler for each case instead.
class FinishingTest : public PlatformFixture {
 protected:
  void SetUp() override {
    handler.setBroadcastEndedHandler([this](NSErrorRef error) {
      ++platformFinishCalls;
      platformFinishError = error;
    });
    writers.next->fileToCreateAt = "";  // set once the temporary path is known
  }
  // Starts the broadcast and writes one frame, so the writer has started.
  void record() {
    handler.broadcastStartedWithSetupInfo({});
    ASSERT_TRUE(handler.assetWriter());
    // The temporary path is only known after the broadcast has started, and the fake writer must
    // have it before the first frame arrives.
    writers.next->fileToCreateAt = *handler.savePathTmp();
    auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 4, 4);
    handler.processSampleBuffer(std::make_shared<const CMSampleBuffer>(CMTimeMake(5, 1), pixels), 1);
    ASSERT_TRUE(handler.isWriting());
    stores.store->log.clear();
  }
  // Lists the values written to the state key since the log was last cleared, in order, so a test
  // can check the whole path, such as 2 then 4, and not just the last value.
  std::vector<int64_t> states() {
    std::vector<int64_t> result;
    for (auto& value : stores.store->writesOf(kSCRRecordScreenStateKey)) result.push_back(std::get<int64_t>(value));
    return result;
  }

  SampleHandler handler;
  int platformFinishCalls = 0;
  NSErrorRef platformFinishError;
};

// Each case is a whole broadcast of one frame. State 2 must be written first in all of them; a
// success then writes 4, a failure writes its text and then 3. An error passed in still leaves the
// file at its final path, whereas a failed move or writer leaves it at the temporary one. When the
// writer fails as well, its text replaces the one passed in.
TEST_F(FinishingTest, OutcomesOfTheFinishingSequence) {
  struct Case {
    const char* name;
    NSErrorRef passedIn, writerError;
    bool moveFails;
    int64_t finalState;
    std::string text;  // empty: no text written
    bool savedFile, tmpFile;
  };
  auto passed = NSError::make("test", 1, "passed in");
  auto writerFailure = NSError::make("test", 2, "disk full");
  const Case cases[] = {
      {"clean", nullptr, nullptr, false, 4, "", true, false},
      {"error passed in", passed, nullptr, false, 3, "passed in", true, false},
      {"move fails", nullptr, nullptr, true, 3, "Read-only file system", false, true},
      {"writer fails", nullptr, writerFailure, false, 3, "disk full", false, true},
      {"writer fails after an error passed in", passed, writerFailure, false, 3, "disk full", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store, writer and recorded lists start anew, so one case's writes, posts and notices
    // can't be counted in the next.
    stores.store = std::make_shared<FakeUserDefaults>();
    SCRAppGroupManager::instance().resetForTesting();
    writers.next = std::make_shared<FakeAssetWriter>();
    writers.next->finishError = c.writerError;
    files.failMove = c.moveFails;
    darwin.posts.clear();
    notices.added.clear();
    // A handler reports its end once, so every case needs its own; the fixture's handler is never
    // started in this test.
    SampleHandler fresh;
    NSErrorRef ended;
    int endCalls = 0;
    fresh.setBroadcastEndedHandler([&](NSErrorRef e) {
      ++endCalls;
      ended = e;
    });
    fresh.broadcastStartedWithSetupInfo({});
    writers.next->fileToCreateAt = *fresh.savePathTmp();
    fresh.processSampleBuffer(std::make_shared<const CMSampleBuffer>(CMTimeMake(5, 1), CVPixelBuffer::make(PixelFormat::BGRA, 4, 4)), 1);
    stores.store->log.clear();

    // Times the call itself: it has to block until the whole sequence is over, which is why the
    // checks below need no wait.
    auto startedAt = std::chrono::steady_clock::now();
    fresh.broadcastFinishedWithError(c.passedIn);
    auto took = std::chrono::steady_clock::now() - startedAt;

    auto writes = stores.store->allWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, kSCRRecordScreenStateKey);
    EXPECT_EQ(std::get<int64_t>(writes[0].second), 2);
    EXPECT_EQ(std::get<int64_t>(writes.back().second), c.finalState);
    if (c.text.empty()) {
      EXPECT_EQ(writes.size(), 2u);
      EXPECT_EQ(darwin.posts, std::vector<std::string>{kSCRRecordScreenNotiRecordSuccess});
      ASSERT_EQ(notices.added.size(), 1u);
      // The notice carries only the file's name, not its full path.
      EXPECT_EQ(notices.added[0].content.userInfo->at("video"), lastPathComponent(*fresh.savePath()));
      EXPECT_FALSE(ended);
    } else {
      ASSERT_EQ(writes.size(), 3u);  // the text first, then state 3
      EXPECT_EQ(writes[1].first, kSCRRecordScreenStateErrorMsgKey);
      EXPECT_EQ(std::get<int64_t>(writes[2].second), 3);
      // Looks for the expected words inside the message, as it may hold more than them; the
      // comparison with the end error below is exact.
      EXPECT_NE(std::get<std::string>(writes[1].second).find(c.text), std::string::npos)
          << std::get<std::string>(writes[1].second);
      EXPECT_TRUE(darwin.posts.empty());
      EXPECT_TRUE(notices.added.empty());
      ASSERT_TRUE(ended);
      EXPECT_EQ(describe(ended), std::get<std::string>(writes[1].second));
    }
    EXPECT_EQ(endCalls, 1);
    EXPECT_GE(took, std::chrono::milliseconds(100));  // the pause before the end
    EXPECT_EQ(std::filesystem::exists(*fresh.savePath()), c.savedFile);
    EXPECT_EQ(std::filesystem::exists(*fresh.savePathTmp()), c.tmpFile);
    EXPECT_TRUE(writers.next->allInputsFinishedAtFinish);
    // The writer completes on another thread, so the finishing call really has to wait for a
    // signal from it.
    EXPECT_NE(writers.next->completionThread, std::this_thread::get_id());
  }
}

// A stop sent by the host app must give the same states, single end call and success post as the
// system's own finish call, all before deliver returns.
TEST_F(FinishingTest, HostStopRequestFinishesLikeTheUsersStop) {
  record();
  darwin.deliver(kSCRRecordScreenNotiStop);  // relayed in-process, runs onStopNoti
  EXPECT_EQ(states(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(platformFinishCalls, 1);
  EXPECT_EQ(darwin.postsSnapshot(), std::vector<std::string>{kSCRRecordScreenNotiRecordSuccess});
}

TEST_F(FinishingTest, ConcurrencyRepeatedStopsFinishOnceAndNobodyReturnsEarly) {
  record();
  std::vector<std::thread> stoppers;
  std::atomic<int> returnedBeforeFinal{0};
  for (int i = 0; i < 6; ++i) {
    // Threads 1, 3 and 5 finish directly while 0, 2 and 4 go through the stop notification, so
    // both entrances race each other.
    stoppers.emplace_back([&, i] {
      if (i % 2) handler.broadcastFinished();
      else darwin.deliver(kSCRRecordScreenNotiStop);
      // A caller that lost the race must still wait for the winner: if it returned at once, it
      // would read state 2 here instead of 4.
      if (stores.store->integerForKey(kSCRRecordScreenStateKey) != 4) ++returnedBeforeFinal;
    });
  }
  for (auto& t : stoppers) t.join();
  handler.broadcastFinished();  // after the end, too
  EXPECT_EQ(states(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(writers.next->finishCalls, 1);
  EXPECT_EQ(platformFinishCalls, 1);
  EXPECT_EQ(returnedBeforeFinal, 0);
  EXPECT_EQ(darwin.postsSnapshot().size(), 1u);
}

// When the folder can't be created, the start itself ends the broadcast and there is no writer. A
// later finish must then neither write a state nor report the end a second time.
TEST_F(FinishingTest, NoWriterMeansNoWaitAndNoNewState) {
  files.failCreatingFolderNamed = "record_screen";
  handler.broadcastStartedWithSetupInfo({});
  ASSERT_EQ(platformFinishCalls, 1);
  stores.store->log.clear();
  handler.broadcastFinished();
  EXPECT_TRUE(stores.store->allWrites().empty());
  EXPECT_EQ(platformFinishCalls, 1);
}

// The writer refuses to start at the first frame, which ends the broadcast early. The stop that
// follows must keep the state already written and must not finish a writer that never started.
TEST_F(FinishingTest, AfterAnEarlyEndAStopWritesNothing) {
  writers.next->failStart = true;
  writers.next->startError = NSError::make("test", 3, "cannot start");
  handler.broadcastStartedWithSetupInfo({});
  handler.processSampleBuffer(std::make_shared<const CMSampleBuffer>(CMTimeMake(5, 1), CVPixelBuffer::make(PixelFormat::BGRA, 4, 4)), 1);
  ASSERT_EQ(platformFinishCalls, 1);
  stores.store->log.clear();
  darwin.deliver(kSCRRecordScreenNotiStop);
  EXPECT_TRUE(stores.store->allWrites().empty());
  EXPECT_EQ(writers.next->finishCalls, 0);
}

TEST_F(FinishingTest, PauseAndResumeChangeNothing) {
  record();
  handler.broadcastPaused();
  handler.broadcastResumed();
  EXPECT_TRUE(stores.store->allWrites().empty());
  // The second frame comes 595 seconds after the one from record(), and is still appended to the
  // same input, making two.
  handler.processSampleBuffer(std::make_shared<const CMSampleBuffer>(CMTimeMake(600, 1), CVPixelBuffer::make(PixelFormat::BGRA, 4, 4)), 1);
  EXPECT_EQ(writers.next->sink(0).appended, 2);
}

}  // namespace
