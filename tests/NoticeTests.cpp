// The local notification helper, the completion notice and the language
// lookups.

#include <optional>
#include <thread>

#include "app_group/SCRNotificationHelper.h"
#include "fakes/FakePlatform.h"
#include "platform/foundation/MainQueue.h"
#include "platform/foundation/NSLocale.h"
#include "recording/SampleHandler.h"
#include "support/LogCapture.h"

namespace {

// Checks the notices sent to the notification center, the language their texts come in, and the
// permission request. The fake center records each request, and the tests compare its fields and
// counts. Language cases set the process's locale variables through ScopedLanguage before calling
// the handler, and those are put back when the case's scope ends. The permission callback goes
// through the main queue, which the test has to run itself.
class NoticeTest : public PlatformFixture {};

// Sets the locale variables for one case and restores them afterwards.
class ScopedLanguage {
 public:
  // Clears all four variables, not just the two it sets, or the machine's own LC_ALL could decide
  // the result. A null argument leaves that variable unset. The environment belongs to the whole
  // process, so no other thread should read it meanwhile.
  ScopedLanguage(const char* language, const char* lang) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // Copies the value before unsetenv, after which the pointer from getenv can't be relied on.
      // An unset variable is kept as nullopt, apart from one set to an empty string.
      _saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    if (language) setenv("LANGUAGE", language, 1);
    if (lang) setenv("LANG", lang, 1);
  }
  ~ScopedLanguage() {
    // Variables that were absent before are removed again rather than left empty.
    for (auto& [name, value] : _saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> _saved;
};

// Title and body exist in simplified Chinese and English, the stop reason in more languages, so
// the two can differ. In the last row LANGUAGE wins over LANG: the notice skips Japanese, for
// which it has no text, and takes Chinese, while the stop reason uses the first entry, Japanese.
// Taiwan and Hong Kong get an English notice with a traditional Chinese stop reason.
TEST_F(NoticeTest, TextsFollowTheirLanguageSources) {
  struct Case {
    const char* language;  // LANGUAGE
    const char* lang;      // LANG
    const char* title;
    const char* body;
    const char* stopReason;
  };
  const char* english[2] = {"Recording completed！", "Click here to check your recording."};
  const Case cases[] = {
      {nullptr, "zh_CN.UTF-8", "录制完成！", "点击这里，查看录屏完成情况。", "主动结束"},
      {nullptr, "zh_SG.UTF-8", "录制完成！", "点击这里，查看录屏完成情况。", "主动结束"},
      {nullptr, "zh_TW.UTF-8", english[0], english[1], "主動結束"},
      {nullptr, "zh_HK.UTF-8", english[0], english[1], "主動結束"},
      {nullptr, "ja_JP.UTF-8", english[0], english[1], "自ら録画終了"},
      {nullptr, "en_GB.UTF-8", english[0], english[1], "Stop recording manually"},
      {"zh", nullptr, english[0], english[1], "Stop recording manually"},  // Chinese without a script
      {nullptr, "C", english[0], english[1], "Stop recording manually"},   // no language at all
      {"ja_JP:zh_CN", "en_US.UTF-8", "录制完成！", "点击这里，查看录屏完成情况。", "自ら録画終了"},
  };
  // One handler serves all cases, so a language remembered from an earlier case would fail the
  // next one.
  SampleHandler handler;
  handler.setSavePath("/somewhere/record_screen/Screenrecord_20240115_1.mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.language ? c.language : "-") << " / " << (c.lang ? c.lang : "-"));
    ScopedLanguage language(c.language, c.lang);
    notices.added.clear();
    handler.pushSuccessNotification();
    ASSERT_EQ(notices.added.size(), 1u);
    const auto& content = notices.added[0].content;
    EXPECT_EQ(content.title, c.title);
    EXPECT_EQ(content.body, c.body);
    EXPECT_EQ(*content.userInfo, (std::map<std::string, std::string>{{"video", "Screenrecord_20240115_1.mp4"}}));
    EXPECT_EQ(handler.getStopReason(), c.stopReason);
  }
  ScopedLanguage none(nullptr, "POSIX");
  EXPECT_FALSE(handler.getSystemLanguageFull());
  // The encoding and the modifier are dropped, and the script is added from the region: CN gives
  // Hans.
  EXPECT_EQ(NSLocale::tagFromPosixLocale("zh_CN.UTF-8@pinyin"), "zh-Hans-CN");
}

TEST_F(NoticeTest, EverySendIsItsOwnNoticeWithSoundBadgeAndOneSecondTrigger) {
  // Held in an optional so that the capture can be replaced by an empty one further down.
  std::optional<LogCapture> captured(std::in_place);
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("T")}, {"body", std::string("B")}});
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("T")}, {"body", std::string("B")}});
  SCRNotificationHelper::sendScheduleNotificationWithInfo({});  // empty info still adds a request
  std::string log = captured->at(LogLevel::Note);
  ASSERT_EQ(notices.added.size(), 3u);
  // The first two sends have the same content, so the identifiers can't be derived from it alone.
  EXPECT_NE(notices.added[0].identifier, notices.added[1].identifier);
  for (const auto& request : notices.added) {
    EXPECT_EQ(request.content.badge, 1);
    EXPECT_TRUE(request.content.sound);
    EXPECT_EQ(request.trigger.timeInterval, 1.0);
    EXPECT_FALSE(request.trigger.repeats);
  }
  // Missing entries must stay absent in the request, not turn into empty strings.
  EXPECT_FALSE(notices.added[2].content.title || notices.added[2].content.body || notices.added[2].content.userInfo);
  size_t lines = 0;
  // Counts the log line's occurrences, one for each request added, by searching on from just past
  // each match.
  for (size_t at = log.find("成功添加推送"); at != std::string::npos; at = log.find("成功添加推送", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);

  notices.refuse = true;
  captured.emplace();
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", std::string("T")}});
  EXPECT_EQ(captured->text(), "");  // a refused request logs nothing
}

TEST_F(NoticeTest, CancellingAndPermission) {
  SCRNotificationHelper::unscheduleNotificationWithScheduleIdentifier(std::nullopt);
  EXPECT_EQ(notices.calls, 0);  // absent identifier: the center is not even asked
  SCRNotificationHelper::unscheduleNotificationWithScheduleIdentifier("NO-SUCH-ID");
  EXPECT_EQ(notices.removedIdentifiers, (std::vector<std::vector<std::string>>{{"NO-SUCH-ID"}}));
  SCRNotificationHelper::unscheduleAllNotification();
  EXPECT_EQ(notices.removeAllCalls, 1);

  SCRNotificationHelper::registerNotificationWithCompleteHandler(nullptr);  // asks all the same
  EXPECT_EQ(notices.requestedOptions, 7u);
  int calls = 0;
  std::thread::id ranOn;
  bool returned = false;
  SCRNotificationHelper::registerNotificationWithCompleteHandler([&](bool granted) {
    EXPECT_TRUE(granted);
    // Set only after the call has returned, so a callback run inside the call would find it false
    // and fail here.
    EXPECT_TRUE(returned);
    ++calls;
    ranOn = std::this_thread::get_id();
  });
  returned = true;
  EXPECT_EQ(calls, 0);  // queued on the main queue, not run inside the call
  // Runs the queue on this thread until the callback has come. This must happen before the test
  // returns, as the callback refers to its local variables.
  MainQueue::main().runUntil([&] { return calls > 0; });
  MainQueue::main().runUntil([] { return true; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
