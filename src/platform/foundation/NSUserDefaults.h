#pragma once
// The shared store of an app group: integer and string values under keys.
// Writes return at once; what this process wrote reads back at once, and the
// store persists writes in the order they were made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class NSUserDefaults {
 public:
  virtual ~NSUserDefaults() = default;

  // The integer under `key`; 0 when the key is absent or holds no integer.
  virtual int64_t integerForKey(const std::string& key) = 0;
  // The text under `key`, or absent when it holds none.
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual void setInteger(int64_t value, const std::string& key) = 0;
  virtual void setObject(const std::string& value, const std::string& key) = 0;
  // Returns once every earlier write is durable or dropped for good (a full
  // disk, a read-only store: each told once on stderr), and in any case
  // within a few seconds: when another process holds the store longer, it
  // warns and returns while the writes wait. Called before a cross-process
  // post and before the process exits. True when every write made so far is
  // durable; false when one was dropped or is still waiting.
  virtual bool flush() = 0;
};

// Creates stores; `initWithSuiteName` gives null when the platform has none.
class NSUserDefaultsProvider {
 public:
  virtual ~NSUserDefaultsProvider() = default;
  virtual std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName) = 0;
};
