// The app group channel: the manager's caches, and name-only notifications
// across processes on the real session bus.

#include <cstdlib>
#include <thread>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupNotiCallback.h"
#include "fakes/FakePlatform.h"
#include "support/Requirement.h"
#include "platform/notify/DbusDarwinNotifyCenter.h"

namespace {

// Checks the app group channel from two sides. The manager's cases count how often it asks the
// fake store provider and file manager, which shows what it caches. The bus cases send from a
// separate dbus-send process, or from the object under test, and count what arrives at an
// in-process notification center. The last case calls the relay callback directly and needs no
// bus.
class AppGroupTest : public PlatformFixture {};

// Eight threads race for the first use. The lookup counts of 1 show that the losers of the race
// wait for or reuse the winner's result instead of asking again.
TEST_F(AppGroupTest, ConcurrencyInstanceIsOneObjectForEveryThread) {
  std::vector<SCRAppGroupManager*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &SCRAppGroupManager::instance();
      SCRAppGroupManager::instance().groupUserDefault();
      SCRAppGroupManager::instance().groupDirPath();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* manager : seen) EXPECT_EQ(manager, seen[0]);
  EXPECT_EQ(stores.calls, 1);
  EXPECT_EQ(files.containerLookups, 1);
}

// A miss is not cached: two failing calls make two lookups. The third lookup succeeds and is kept,
// so the calls after it still return the found values although the fakes give nothing again, and
// the counts stay at 3.
TEST_F(AppGroupTest, AbsentResultsAreAskedForAgainAndFoundOnesKept) {
  auto& manager = SCRAppGroupManager::instance();
  stores.giveNothing = true;
  files.container.reset();
  EXPECT_EQ(manager.groupUserDefault(), nullptr);
  EXPECT_EQ(manager.groupUserDefault(), nullptr);
  EXPECT_FALSE(manager.groupDirPath());
  EXPECT_FALSE(manager.groupDirPath());
  EXPECT_EQ(stores.calls, 2);
  EXPECT_EQ(files.containerLookups, 2);

  stores.giveNothing = false;
  files.container = (root / "container").string();
  EXPECT_EQ(manager.groupUserDefault(), stores.store.get());
  EXPECT_EQ(manager.groupDirPath(), files.container);
  stores.giveNothing = true;
  files.container.reset();
  EXPECT_EQ(manager.groupUserDefault(), stores.store.get());
  // Compared with the path written out, since files.container has just been reset.
  EXPECT_EQ(manager.groupDirPath(), (root / "container").string());
  EXPECT_EQ(stores.calls, 3);
  EXPECT_EQ(files.containerLookups, 3);
}

// On the real bus: each observer counts the in-process posts it receives.
class GroupNotiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCR_REQUIRE_SESSION_BUS();
  }
  // The block holds a reference to `count`, and the center outlives the test body. The tests
  // therefore unregister and shut the bus side down before their local counter goes.
  void observe(NSObject* observer, const std::string& name, std::atomic<int>& count) {
    notifications.addObserver(
        observer,
        [&count](const NSNotification& n) {
          // A post that carries an object or user info is not counted, so it shows up as a count
          // that is too low.
          if (n.object == nullptr && n.userInfo == nullptr) ++count;
        },
        name, nullptr);
  }
  // Posts `name` from another process and gives the bus time to deliver.
  void postFromAnotherProcess(const std::string& name) {
    // The name goes into a shell command unquoted, so it must be one plain word.
    std::string command = "dbus-send --session --type=signal /scr/recorder/darwin scr.recorder.Darwin.Notification string:" + name;
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A fixed wait, not a poll for the expected count, because the callers also check that nothing
    // extra arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  DbusDarwinNotifyCenter darwin;
  NSNotificationCenter notifications;
  // The overrides are declared after the objects they refer to, so they are lifted before those
  // objects are destroyed.
  platform::ScopedOverride<DarwinNotifyCenter> _darwin{darwin};
  platform::ScopedOverride<NSNotificationCenter> _notifications{notifications};
};

// Observing in process and registering on the bus are separate steps. Just `first` observes, yet
// both registrations relay into the same center, so its count goes 1, then 1 + 2 = 3.
TEST_F(GroupNotiTest, RegistrationsRelayPostsOfOtherProcesses) {
  NSObject first, second;
  std::atomic<int> received{0};
  observe(&first, "SCR_TEST_NOTI", received);
  first.scr_groupRegisterForNoti("SCR_TEST_NOTI");
  first.scr_groupRegisterForNoti("SCR_TEST_NOTI");  // still one registration
  postFromAnotherProcess("SCR_TEST_NOTI");
  EXPECT_EQ(received, 1);

  second.scr_groupRegisterForNoti("SCR_TEST_NOTI");  // two registrations: two relays
  postFromAnotherProcess("SCR_TEST_NOTI");
  EXPECT_EQ(received, 3);

  first.scr_groupUnregisterForNoti("SCR_TEST_NOTI");  // the other still delivers
  postFromAnotherProcess("SCR_TEST_NOTI");
  // One relay is left, that of `second`. The observer of `first` still counts it, since
  // unregistering took away the bus registration and not the in-process observer.
  EXPECT_EQ(received, 4);

  postFromAnotherProcess("SCR_TEST_OTHER_NAME");
  EXPECT_EQ(received, 4);
  second.scr_groupUnregisterForNoti("SCR_TEST_NOTI");
  darwin.shutdown();
}

TEST_F(GroupNotiTest, OurPostsReachOtherListeners) {
  NSObject listener, poster;
  std::atomic<int> received{0};
  observe(&listener, kSCRRecordScreenNotiRecordSuccess, received);
  listener.scr_groupRegisterForNoti(kSCRRecordScreenNotiRecordSuccess);
  poster.scr_sendGroupNotification(kSCRRecordScreenNotiRecordSuccess);
  // Polls for up to 100 times 10 ms, about a second, and goes on as soon as the post has arrived.
  for (int i = 0; i < 100 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received, 1);
  listener.scr_groupUnregisterForNoti(kSCRRecordScreenNotiRecordSuccess);
  darwin.shutdown();
}

TEST(AppGroupRelay, RelayPostsTheNameAloneInProcess) {
  NSNotificationCenter notifications;
  platform::ScopedOverride<NSNotificationCenter> guard(notifications);
  int received = 0;
  notifications.addObserver(
      nullptr,
      [&](const NSNotification& n) {
        EXPECT_EQ(n.object, nullptr);
        EXPECT_EQ(n.userInfo, nullptr);
        ++received;
      },
      "NAME", nullptr);
  int someObject = 0;
  // The addresses passed beside the name are not null, so the null checks in the observer prove
  // that they are not handed on.
  SCRAppGroupNotiCallback(nullptr, &someObject, "NAME", &someObject, &someObject);
  EXPECT_EQ(received, 1);
}

}  // namespace
