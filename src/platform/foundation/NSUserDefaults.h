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
  // Returns once every earlier write is durable (or has been given up on,
  // with a warning). Called before the process exits.
  virtual void flush() = 0;
};

// Creates stores; `initWithSuiteName` gives null when the platform has none.
class NSUserDefaultsProvider {
 public:
  virtual ~NSUserDefaultsProvider() = default;
  virtual std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName) = 0;
};
