/*
 * Keeps settings in memory, both as the latest value of each key and as a log of the writes, so a
 * test can check the order of changes and not just where they ended. Both setters go through one
 * private method that updates the two under a single lock. The provider hands the same store to
 * each caller, so the test sees what the core wrote.
 */
#pragma once
// An in-memory store that keeps every write in order.

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/foundation/NSUserDefaults.h"

class FakeUserDefaults : public NSUserDefaults {
 public:
  using Value = std::variant<int64_t, std::string>;

  int64_t integerForKey(const std::string& key) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = values.find(key);
    if (it == values.end()) return 0;
    auto* number = std::get_if<int64_t>(&it->second);
    // Types are not converted: a key holding the string "5" reads as 0 here, the same as a missing
    // key.
    return number ? *number : 0;
  }
  std::optional<std::string> stringForKey(const std::string& key) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
  }
  void setInteger(int64_t value, const std::string& key) override { set(key, value); }
  void setObject(const std::string& value, const std::string& key) override { set(key, value); }
  bool flush() override { return true; }

  // The writes of `key`, in order.
  std::vector<Value> writesOf(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Value> result;
    for (auto& [k, v] : log)
      if (k == key) result.push_back(v);
    return result;
  }
  std::vector<std::pair<std::string, Value>> allWrites() {
    std::lock_guard<std::mutex> guard(mutex);
    return log;
  }

  std::mutex mutex;
  std::map<std::string, Value> values;              // guarded by mutex
  std::vector<std::pair<std::string, Value>> log;  // guarded by mutex

 private:
  void set(const std::string& key, Value value) {
    std::lock_guard<std::mutex> guard(mutex);
    values[key] = value;
    // Repeated values are logged as well: writing 1, 1, 0 leaves 0 in values and three entries in
    // log.
    log.emplace_back(key, std::move(value));
  }
};

class FakeUserDefaultsProvider : public NSUserDefaultsProvider {
 public:
  std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
  bool giveNothing = false;
  int calls = 0;
  std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string&) override {
    ++calls;
    // The suite name is ignored, so different names share one store. With giveNothing set, the
    // caller gets null, though the call is still counted.
    return giveNothing ? nullptr : store;
  }
};
