#pragma once
// The real shared store: <container>/Library/Preferences/<suite>.sqlite3, WAL
// mode, table defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL). Another
// process (the host app) may read and write the file at the same time.
//
// Writes go to an in-memory overlay at once and are persisted by a background
// thread, in order, one transaction per batch; a busy database is retried, so a
// long transaction elsewhere delays persistence but never a writer.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/foundation/NSUserDefaults.h"

struct sqlite3;

class SqliteUserDefaults : public NSUserDefaults {
 public:
  // Opens (creating when missing) the database at `path`. Null, after one
  // warning on stderr, when the file cannot be opened or is not a database;
  // the file is then left as it is.
  static std::shared_ptr<SqliteUserDefaults> open(const std::string& path);
  ~SqliteUserDefaults() override;

  int64_t integerForKey(const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  void setObject(const std::string& value, const std::string& key) override;
  void flush() override;

  SqliteUserDefaults(sqlite3* reader, sqlite3* writer, std::string path);

 private:
  using Value = std::variant<int64_t, std::string>;
  struct Write {
    uint64_t sequence;
    std::string key;
    Value value;
  };

  std::optional<Value> read(const std::string& key);
  void enqueue(const std::string& key, Value value);
  void persistLoop();
  bool persist(const std::deque<Write>& batch);

  const std::string _path;
  std::mutex _readMutex;
  sqlite3* _reader;  // guarded by _readMutex
  sqlite3* _writer;  // used only by _thread

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Write> _queue;                                     // guarded by _mutex
  std::map<std::string, std::pair<uint64_t, Value>> _overlay;  // guarded by _mutex; not yet persisted
  uint64_t _nextSequence = 1;                                  // guarded by _mutex
  uint64_t _persistedSequence = 0;                             // guarded by _mutex
  bool _stopping = false;                                      // guarded by _mutex
  std::thread _thread;
};

class SqliteUserDefaultsProvider : public NSUserDefaultsProvider {
 public:
  std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName) override;
  // Flushes every store this provider made that is still in use.
  void flushAll();
  // Where the store of `suiteName` lives, or absent without a container.
  static std::optional<std::string> databasePath(const std::string& suiteName);

 private:
  std::mutex _mutex;
  std::vector<std::weak_ptr<NSUserDefaults>> _made;  // guarded by _mutex
};
