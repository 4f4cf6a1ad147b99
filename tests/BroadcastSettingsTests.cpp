// The settings a broadcast's recorder reads as the host answers them: the
// answered keys read as answered, everything else as stored, and the store
// itself never rewritten.

#include <gtest/gtest.h>

#include "fakes/FakeUserDefaults.h"
#include "host/BroadcastSettings.h"

namespace {

// Each test puts a fake provider behind the settings, gives answers by key, and reads through the
// store that initWithSuiteName returns. Looking at the fake's own store as well shows whether a
// value came from an answer or from what is stored. The tests also cover the order of calls:
// answers given or withdrawn after the store was made, and a store used after the settings are
// gone.
TEST(BroadcastSettingsTest, AnsweredKeysReadAsAnsweredAndTheRestAsStored) {
  struct Case {
    const char* name;
    // Optional keeps an absent value apart from a stored or answered 0, which the cases treat
    // differently.
    std::optional<int64_t> stored, answered;
    int64_t read;
  };
  const Case cases[] = {
      {"neither: absent reads as 0", std::nullopt, std::nullopt, 0},
      {"stored only", 25, std::nullopt, 25},
      {"answered only", std::nullopt, 60, 60},
      {"the answer over what is stored", 25, 60, 60},
      {"an answer of 0 is an answer", 25, 0, 0},
      {"a negative answer too", 25, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserDefaultsProvider real;
    if (c.stored) real.store->setInteger(*c.stored, "FPS");
    // A key that is never answered, to show that an answer changes its own key only.
    real.store->setInteger(7, "OTHER");
    BroadcastSettings settings(real);
    if (c.answered) settings.answer("FPS", *c.answered);
    std::shared_ptr<NSUserDefaults> store = settings.initWithSuiteName("group");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->integerForKey("FPS"), c.read);
    EXPECT_EQ(store->integerForKey("OTHER"), 7);
    // Read from the fake directly, past the answers. With 25 stored and 60 answered this is still
    // 25; with nothing stored it is 0.
    EXPECT_EQ(real.store->integerForKey("FPS"), c.stored.value_or(0));  // never rewritten
  }
}

TEST(BroadcastSettingsTest, WritesAndTextsGoToTheStore) {
  FakeUserDefaultsProvider real;
  BroadcastSettings settings(real);
  settings.answer("FPS", 60);
  std::shared_ptr<NSUserDefaults> store = settings.initWithSuiteName("group");
  store->setInteger(1, "STATE");
  store->setObject("text", "MESSAGE");
  // A write of an answered key reaches the store, and the answer still stands.
  store->setInteger(10, "FPS");
  EXPECT_EQ(real.store->integerForKey("STATE"), 1);
  EXPECT_EQ(real.store->stringForKey("MESSAGE"), "text");
  // The same key now gives 10 here and 60 through the answering store: the write went through, but
  // reading it back does not show it.
  EXPECT_EQ(real.store->integerForKey("FPS"), 10);
  EXPECT_EQ(store->integerForKey("FPS"), 60);
  EXPECT_EQ(store->stringForKey("MESSAGE"), "text");
  EXPECT_TRUE(store->flush());
}

TEST(BroadcastSettingsTest, AnAnswerReachesStoresMadeBeforeItAndOutlivesTheProvider) {
  FakeUserDefaultsProvider real;
  real.store->setInteger(30, "FPS");
  std::shared_ptr<NSUserDefaults> store;
  {
    // The inner scope destroys the settings while the store lives on. The fake provider is outside
    // it, so only the answers' lifetime is tested.
    BroadcastSettings settings(real);
    store = settings.initWithSuiteName("group");
    EXPECT_EQ(store->integerForKey("FPS"), 30);
    settings.answer("FPS", 60);
    EXPECT_EQ(store->integerForKey("FPS"), 60);
  }
  // The answer must be held by the store too, not only by the settings object that received it.
  EXPECT_EQ(store->integerForKey("FPS"), 60);
}

TEST(BroadcastSettingsTest, AWithdrawnAnswerReadsAsStoredAgain) {
  FakeUserDefaultsProvider real;
  real.store->setInteger(30, "FPS");
  BroadcastSettings settings(real);
  std::shared_ptr<NSUserDefaults> store = settings.initWithSuiteName("group");
  // The answer 0 must hide the stored 30, so whether a key is answered cannot be judged by its
  // value being nonzero.
  settings.answer("FPS", 0);
  settings.answer("BITRATE", 5);
  EXPECT_EQ(store->integerForKey("FPS"), 0);
  settings.withdraw("FPS");
  settings.withdraw("NEVER_ANSWERED");  // nothing to withdraw: nothing changes
  EXPECT_EQ(store->integerForKey("FPS"), 30);
  // Withdrawing one key leaves the answers to the others standing.
  EXPECT_EQ(store->integerForKey("BITRATE"), 5);
}

TEST(BroadcastSettingsTest, NoStoreGivesNone) {
  FakeUserDefaultsProvider real;
  real.giveNothing = true;
  BroadcastSettings settings(real);
  settings.answer("FPS", 60);
  // An answer alone does not make a store: the provider's null comes through, so callers must
  // check for it.
  EXPECT_EQ(settings.initWithSuiteName("group"), nullptr);
}

}  // namespace
