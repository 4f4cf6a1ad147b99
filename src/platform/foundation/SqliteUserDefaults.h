#pragma once
// The real shared store: <container>/Library/Preferences/<suite>.sqlite3, WAL
// mode, table defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL). Another
// process (the host app) may read and write the file at the same time.
//
// Writes go to an in-memory overlay at once and are persisted by a background
// thread, in order, one transaction per batch. A database that another
// process holds is retried for as long as the store lives, so a long
// transaction elsewhere delays persistence but never a writer. A write that
// fails for good (disk full, read-only, rejected) is dropped, with one warning
// per cause that names the store. On a full disk the store first gives back
// the room it keeps beside the database (SpaceReserve) and writes again, so
// that the final state of a recording that filled the disk is stored. The
// warnings say what holds a write up: another process's lock, or a slow disk
// (a write that takes more than a second). A table of a shape this store
// cannot write is no store at all (see open).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/foundation/NSUserDefaults.h"
#include "platform/foundation/SpaceReserve.h"

// The writes of the stores of one process that hold the database, so that
// a store that finds the database locked can tell another process's lock
// from a slow write of its own process. Any thread.
class StoreWrites {
 public:
  // Counts one write that holds the database, for its lifetime.
  class Scope {
   public:
    explicit Scope(StoreWrites& writes) : _writes(writes) { _writes._underWay.fetch_add(1); }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StoreWrites& _writes;
  };
  // True when a write of this process held the database at some moment
  // since `since` (steady clock). Asked by a store that found it locked.
  bool anotherSince(std::chrono::steady_clock::time_point since) const;
  // True the first time it is asked: a slow disk is told once a process.
  bool firstToTellOfSlowness() { return !_slownessTold.exchange(true); }

 private:
  std::atomic<bool> _slownessTold{false};
  std::atomic<int> _underWay{0};
  // Nanoseconds on the steady clock at which the latest write ended.
  std::atomic<int64_t> _latestEnd{INT64_MIN};
};

struct sqlite3;
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

class SqliteUserDefaults : public NSUserDefaults {
 public:
  // Opens (creating when missing) the database at `path`. Null, after one
  // warning on stderr, when the file cannot be opened, is not a database, or
  // holds a defaults table of another shape (a view, another primary key, a
  // further column that must be filled); the file is then left as it is.
  // `writes` is shared by the stores of the process (a store of its own
  // when null).
  static std::shared_ptr<SqliteUserDefaults> open(const std::string& path,
                                                  std::shared_ptr<StoreWrites> writes = nullptr);
  ~SqliteUserDefaults() override;

  int64_t integerForKey(const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setInteger(int64_t value, const std::string& key) override;
  void setObject(const std::string& value, const std::string& key) override;
  // Waits at most a few seconds for earlier writes to be persisted; then
  // warns (once) that the database is held and returns.
  bool flush() override;

  SqliteUserDefaults(SqlitePtr reader, SqlitePtr writer, std::string path, std::shared_ptr<StoreWrites> writes);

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
  // SQLITE_OK, or the (extended) code of the failure.
  int persist(const std::deque<Write>& batch);
  void warnOnce(const std::string& cause, const std::string& text);

  const std::string _path;
  const std::shared_ptr<StoreWrites> _writes;
  SpaceReserve _reserve;  // <database>-reserve
  std::mutex _readMutex;
  SqlitePtr _reader;  // guarded by _readMutex
  SqlitePtr _writer;  // used only by _thread

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Write> _queue;                                     // guarded by _mutex
  std::map<std::string, std::pair<uint64_t, Value>> _overlay;  // guarded by _mutex; not yet persisted
  uint64_t _nextSequence = 1;                                  // guarded by _mutex
  uint64_t _persistedSequence = 0;                             // guarded by _mutex
  bool _stopping = false;                                      // guarded by _mutex
  bool _droppedAny = false;                                    // guarded by _mutex
  bool _lockedElsewhere = false;                               // guarded by _mutex: another process holds it
  std::mutex _warnedMutex;
  std::set<std::string> _warned;  // guarded by _warnedMutex: causes already told
  std::thread _thread;
};

class SqliteUserDefaultsProvider : public NSUserDefaultsProvider {
 public:
  // Null without a container, or when the store cannot be opened; a store
  // that failed to open is not tried again by this process (one warning).
  std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName) override;
  // Flushes every store this provider made that is still in use.
  void flushAll();
  // Where the store of `suiteName` lives, or absent without a container.
  static std::optional<std::string> databasePath(const std::string& suiteName);

 private:
  std::mutex _mutex;
  std::vector<std::weak_ptr<NSUserDefaults>> _made;  // guarded by _mutex
  const std::shared_ptr<StoreWrites> _writes = std::make_shared<StoreWrites>();
  std::set<std::string> _unusable;                    // guarded by _mutex: paths that failed to open
};
