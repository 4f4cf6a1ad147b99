/*
 * Puts a thin layer over the real settings stores: `initWithSuiteName` opens the real store and
 * wraps it in one that looks in a shared table before it asks the target. `answer` and `withdraw`
 * change that table, so a change reaches stores already handed out as well as later ones. Only
 * integer reads are answered from the table; strings, writes and flushes go straight to the real
 * store.
 */
#include "host/BroadcastSettings.h"

class BroadcastSettings::Answers {
 public:
  void set(const std::string& key, int64_t value) {
    std::lock_guard<std::mutex> guard(_mutex);
    _values[key] = value;
  }
  void erase(const std::string& key) {
    std::lock_guard<std::mutex> guard(_mutex);
    _values.erase(key);
  }
  std::optional<int64_t> get(const std::string& key) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto found = _values.find(key);
    if (found == _values.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, int64_t> _values;  // guarded by _mutex
};

class BroadcastSettings::AnsweringStore : public NSUserDefaults {
 public:
  AnsweringStore(std::shared_ptr<NSUserDefaults> target, std::shared_ptr<Answers> answers)
      : _target(std::move(target)), _answers(std::move(answers)) {}

  int64_t integerForKey(const std::string& key) override {
    // A written integer goes to the target, yet a read of the same key still gives the answer here
    // until it is withdrawn.
    if (auto answer = _answers->get(key)) return *answer;
    return _target->integerForKey(key);
  }
  std::optional<std::string> stringForKey(const std::string& key) override { return _target->stringForKey(key); }
  void setInteger(int64_t value, const std::string& key) override { _target->setInteger(value, key); }
  void setObject(const std::string& value, const std::string& key) override { _target->setObject(value, key); }
  bool flush() override { return _target->flush(); }

 private:
  const std::shared_ptr<NSUserDefaults> _target;
  const std::shared_ptr<Answers> _answers;
};

BroadcastSettings::BroadcastSettings(NSUserDefaultsProvider& target)
    : _target(target), _answers(std::make_shared<Answers>()) {}

void BroadcastSettings::answer(const std::string& key, int64_t value) { _answers->set(key, value); }

void BroadcastSettings::withdraw(const std::string& key) { _answers->erase(key); }

std::shared_ptr<NSUserDefaults> BroadcastSettings::initWithSuiteName(const std::string& suiteName) {
  std::shared_ptr<NSUserDefaults> store = _target.initWithSuiteName(suiteName);
  // A suite the target can't open stays null, so the caller sees the same failure as without the
  // wrapper.
  if (!store) return nullptr;
  return std::make_shared<AnsweringStore>(std::move(store), _answers);
}
