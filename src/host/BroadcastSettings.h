#pragma once
// The settings a broadcast's recorder reads, as the host answers them: the
// host installs this provider for the broadcast, and the stores it gives
// answer the settings keys the host has chosen (the video size for the
// desktop's sources, --fps, --bitrate) and forward everything else to the
// real store, so that the host app's stored settings are never rewritten.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/NSUserDefaults.h"

class BroadcastSettings : public NSUserDefaultsProvider {
 public:
  explicit BroadcastSettings(NSUserDefaultsProvider& target);

  // From now on, the stores answer `value` for the integer under `key`.
  // Any thread.
  void answer(const std::string& key, int64_t value);
  // From now on, the integer under `key` is the store's again. Any thread.
  void withdraw(const std::string& key);

  std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName) override;

 private:
  class Answers;
  class AnsweringStore;

  NSUserDefaultsProvider& _target;
  // Shared with the stores, which may outlive the provider.
  const std::shared_ptr<Answers> _answers;
};
