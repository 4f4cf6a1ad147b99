#include "platform/foundation/SqliteUserDefaults.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/foundation/NSFileManager.h"

namespace {

constexpr int kBusyTimeoutMs = 250;
// How long flush() keeps retrying a database that another process holds.
constexpr auto kFlushPatience = std::chrono::seconds(30);

void warn(const std::string& text) { std::fprintf(stderr, "warning: shared store: %s\n", text.c_str()); }

struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
  ~Statement() { sqlite3_finalize(handle); }
  explicit operator bool() const { return handle != nullptr; }
};

sqlite3* openConnection(const std::string& path, std::string& failure) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL);"
        "SELECT count(*) FROM defaults;";
    rc = sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    failure = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The integer a stored number stands for: integers as they are, a real
// truncated toward zero (text is read as text; see integerForKey).
int64_t integerFromColumn(sqlite3_stmt* statement) {
  switch (sqlite3_column_type(statement, 0)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, 0);
    case SQLITE_FLOAT: {
      double value = sqlite3_column_double(statement, 0);
      bool inRange = std::isfinite(value) && value > -9223372036854775808.0 && value < 9223372036854775808.0;
      return inRange ? static_cast<int64_t>(value) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace

std::optional<std::string> SqliteUserDefaultsProvider::databasePath(const std::string& suiteName) {
  auto container = NSFileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier(suiteName);
  if (!container) return std::nullopt;
  return *container + "/Library/Preferences/" + suiteName + ".sqlite3";
}

std::shared_ptr<NSUserDefaults> SqliteUserDefaultsProvider::initWithSuiteName(const std::string& suiteName) {
  auto path = databasePath(suiteName);
  if (!path) return nullptr;
  NSErrorRef error;
  auto folder = path->substr(0, path->find_last_of('/'));
  if (!NSFileManager::defaultManager().createDirectoryAtPath(folder, true, error)) {
    warn(describe(error));
    return nullptr;
  }
  std::shared_ptr<NSUserDefaults> store = SqliteUserDefaults::open(*path);
  if (store) {
    std::lock_guard<std::mutex> guard(_mutex);
    _made.push_back(store);
  }
  return store;
}

void SqliteUserDefaultsProvider::flushAll() {
  std::vector<std::shared_ptr<NSUserDefaults>> stores;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& made : _made) {
      if (auto store = made.lock()) stores.push_back(store);
    }
  }
  for (auto& store : stores) store->flush();
}

std::shared_ptr<SqliteUserDefaults> SqliteUserDefaults::open(const std::string& path) {
  std::string failure;
  sqlite3* reader = openConnection(path, failure);
  sqlite3* writer = reader ? openConnection(path, failure) : nullptr;
  if (!writer) {
    sqlite3_close(reader);
    warn("cannot use '" + path + "' (" + failure +
         "); settings take their defaults and state is not recorded. The file is left as it is.");
    return nullptr;
  }
  return std::make_shared<SqliteUserDefaults>(reader, writer, path);
}

SqliteUserDefaults::SqliteUserDefaults(sqlite3* reader, sqlite3* writer, std::string path)
    : _path(std::move(path)), _reader(reader), _writer(writer), _thread([this] { persistLoop(); }) {}

SqliteUserDefaults::~SqliteUserDefaults() {
  flush();
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  _thread.join();
  sqlite3_close(_writer);
  sqlite3_close(_reader);
}

std::optional<SqliteUserDefaults::Value> SqliteUserDefaults::read(const std::string& key) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (auto it = _overlay.find(key); it != _overlay.end()) return it->second.second;
  }
  std::lock_guard<std::mutex> guard(_readMutex);
  Statement statement(_reader, "SELECT value FROM defaults WHERE key = ?1");
  if (!statement) return std::nullopt;
  sqlite3_bind_text(statement.handle, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement.handle) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(statement.handle, 0) == SQLITE_TEXT) {
    return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.handle, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(statement.handle, 0))));
  }
  return Value(integerFromColumn(statement.handle));
}

int64_t SqliteUserDefaults::integerForKey(const std::string& key) {
  auto value = read(key);
  if (!value) return 0;
  if (auto* number = std::get_if<int64_t>(&*value)) return *number;
  const std::string& text = std::get<std::string>(*value);
  int64_t number = 0;
  auto [rest, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  return code == std::errc() && rest == text.data() + text.size() ? number : 0;
}

std::optional<std::string> SqliteUserDefaults::stringForKey(const std::string& key) {
  auto value = read(key);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::to_string(std::get<int64_t>(*value));
}

void SqliteUserDefaults::setInteger(int64_t value, const std::string& key) { enqueue(key, value); }

void SqliteUserDefaults::setObject(const std::string& value, const std::string& key) { enqueue(key, value); }

void SqliteUserDefaults::enqueue(const std::string& key, Value value) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    uint64_t sequence = _nextSequence++;
    _overlay[key] = {sequence, value};
    _queue.push_back({sequence, key, std::move(value)});
  }
  _changed.notify_all();
}

void SqliteUserDefaults::flush() {
  std::unique_lock<std::mutex> lock(_mutex);
  uint64_t target = _nextSequence - 1;
  _changed.wait(lock, [&] { return _persistedSequence >= target; });
}

void SqliteUserDefaults::persistLoop() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    _changed.wait(lock, [this] { return _stopping || !_queue.empty(); });
    if (_queue.empty()) return;
    std::deque<Write> batch;
    batch.swap(_queue);
    lock.unlock();

    auto giveUpAt = std::chrono::steady_clock::time_point::max();
    bool warned = false;
    while (!persist(batch)) {
      // Another process holds the database: keep the order and try again.
      auto now = std::chrono::steady_clock::now();
      if (!warned) {
        warned = true;
        warn("'" + _path + "' is busy; values will be written when it is free");
      }
      {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_stopping && giveUpAt == std::chrono::steady_clock::time_point::max()) giveUpAt = now + kFlushPatience;
      }
      if (now >= giveUpAt) {
        warn("gave up writing " + std::to_string(batch.size()) + " value(s) to '" + _path + "'");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    lock.lock();
    for (const Write& write : batch) {
      auto it = _overlay.find(write.key);
      if (it != _overlay.end() && it->second.first == write.sequence) _overlay.erase(it);
    }
    _persistedSequence = batch.back().sequence;
    _changed.notify_all();
  }
}

bool SqliteUserDefaults::persist(const std::deque<Write>& batch) {
  if (sqlite3_exec(_writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  Statement statement(_writer,
                      "INSERT INTO defaults(key, value) VALUES(?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  bool ok = static_cast<bool>(statement);
  for (const Write& write : batch) {
    if (!ok) break;
    sqlite3_reset(statement.handle);
    sqlite3_bind_text(statement.handle, 1, write.key.data(), static_cast<int>(write.key.size()), SQLITE_STATIC);
    if (auto* number = std::get_if<int64_t>(&write.value)) {
      sqlite3_bind_int64(statement.handle, 2, *number);
    } else {
      const std::string& text = std::get<std::string>(write.value);
      sqlite3_bind_text(statement.handle, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    ok = sqlite3_step(statement.handle) == SQLITE_DONE;
  }
  if (ok && sqlite3_exec(_writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  sqlite3_exec(_writer, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}
