/*
 * Keeps an app group's values in an SQLite database, with writes that return before they reach the
 * disk. A setter numbers its value and puts it in both an overlay and a queue; the store's own
 * thread takes the queue in batches and writes each batch as one transaction. Reads look in the
 * overlay first and then in the database, through a second connection, so a process sees its own
 * pending values. flush() waits until the last number handed out has been dealt with, written or
 * dropped. The provider finds the path, opens stores, and remembers which paths failed to open.
 */
#include "platform/foundation/SqliteUserDefaults.h"

#include "platform/foundation/StartThread.h"
#include "platform/foundation/Log.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/foundation/NSFileManager.h"

// sqlite3_close refuses while statements are still open, so each Statement must be gone before its
// connection; a null handle is a no-op.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

namespace {

// SQLite itself waits this long for a lock before it reports busy; persistLoop adds its own
// retries on top.
constexpr int kBusyTimeoutMs = 250;
// A write that takes longer than this tells of a slow disk.
constexpr auto kSlowWrite = std::chrono::seconds(1);
// How long flush() waits for a database that another process holds.
constexpr auto kFlushPatience = std::chrono::seconds(3);

void warn(const std::string& text) { logWarning("shared store: " + text); }

// Owns one prepared statement. When the SQL does not compile the handle stays null, which callers
// test through the bool conversion, and finalizing null does nothing.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
  ~Statement() { sqlite3_finalize(handle); }
  explicit operator bool() const { return handle != nullptr; }
};

bool isBusy(int rc) {
  // An extended result code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A write that failed for want of space on the disk.
bool isFull(int rc, sqlite3* db) { return (rc & 0xff) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC; }

// The cause of a failed write, in the words a user acts on.
std::string causeOf(int rc, sqlite3* db) {
  // The text also serves persistLoop as the key of warnOnce, so two failures with different
  // wording are each told once.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return "disk full";
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return "read-only";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "locked";
    case SQLITE_CONSTRAINT:
      return std::string("rejected by the database: ") + sqlite3_errmsg(db);
    default:
      return sqlite3_errmsg(db);
  }
}

// Why the defaults table is not one this store can write, or empty when it
// is: a view, a table without `key` as its primary key or without `value`,
// or one with a further column that a write of key and value cannot fill.
std::string unexpectedShape(sqlite3* db) {
  // CREATE TABLE IF NOT EXISTS accepts whatever already bears the name, so the shape has to be
  // examined separately.
  Statement kind(db, "SELECT type FROM sqlite_master WHERE name = 'defaults'");
  if (!kind || sqlite3_step(kind.handle) != SQLITE_ROW) return "no defaults table";
  std::string type = reinterpret_cast<const char*>(sqlite3_column_text(kind.handle, 0));
  if (type != "table") return "defaults is a " + type + ", not a table";
  Statement columns(db, "SELECT name, \"notnull\", dflt_value, pk FROM pragma_table_info('defaults')");
  if (!columns) return sqlite3_errmsg(db);
  bool keyIsPrimary = false, hasValue = false;
  int primaryColumns = 0;
  while (sqlite3_step(columns.handle) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(columns.handle, 0));
    bool notNull = sqlite3_column_int(columns.handle, 1) != 0;
    bool hasDefault = sqlite3_column_type(columns.handle, 2) != SQLITE_NULL;
    int primary = sqlite3_column_int(columns.handle, 3);
    // pk is the column's position within the primary key, counted from 1, or 0 outside it. A key
    // over (key, suite) counts two columns and is refused, because the upsert in persist() needs
    // `key` to be unique by itself.
    primaryColumns += primary > 0;
    if (name == "key") {
      keyIsPrimary = primary > 0;
    } else if (name == "value") {
      // An insert names just key and value, so a further NOT NULL column without a default would
      // make it fail.
      hasValue = true;
    } else if (notNull && !hasDefault) {
      return "the defaults table has a column '" + name + "' that must be filled";
    }
  }
  if (!keyIsPrimary || primaryColumns != 1) return "the defaults table's primary key is not its key column";
  if (!hasValue) return "the defaults table has no value column";
  return {};
}

// Gives a connection that is ready for use, or null with the reason in `failure`; the caller's
// `failure` is untouched on success.
SqlitePtr openConnection(const std::string& path, std::string& failure) {
  sqlite3* raw = nullptr;
  // Never through a link: one that points elsewhere (or nowhere) would put
  // the store where nobody looks for it.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must be closed too, so
  // ownership is taken before `rc` is tested.
  SqlitePtr db(raw);
  if (rc != SQLITE_OK && (rc & 0xff) == SQLITE_CANTOPEN) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      failure = "it is a symbolic link, which the store does not follow";
      return nullptr;
    }
  }
  if (rc == SQLITE_OK) {
    // Set before the setup statements, since switching to WAL and creating the table can
    // themselves meet another process's lock.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // SQLite opens files lazily; these statements make it read the file, so one that is not a
    // database is found out here. WAL lets the reading connection work while the writing one is
    // inside a transaction.
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS defaults(key TEXT PRIMARY KEY NOT NULL, value NOT NULL);"
        "SELECT count(*) FROM defaults;";
    rc = sqlite3_exec(db.get(), setup, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before `db` closes it on return. With
    // no connection at all, the code's general text is used.
    failure = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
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
      // Converting a double outside the range of int64_t is undefined, so it is tested first: -2.7
      // gives -2, while 1e19, infinity and NaN give 0.
      bool inRange = std::isfinite(value) && value > -9223372036854775808.0 && value < 9223372036854775808.0;
      return inRange ? static_cast<int64_t>(value) : 0;
    }
    default:
      return 0;
  }
}

int64_t steadyNanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::string seconds(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

StoreWrites::Scope::~Scope() {
  // The end time is stored before the count drops. In the other order, anotherSince could see no
  // write under way and still the older end time, and miss the write that has just finished.
  _writes._latestEnd.store(steadyNanoseconds(std::chrono::steady_clock::now()));
  _writes._underWay.fetch_sub(1);
}

bool StoreWrites::anotherSince(std::chrono::steady_clock::time_point since) const {
  // True when a write overlapped the time from `since` until now: with `since` at 5.0 s, one that
  // ended at 5.1 s counts, and one that ended at 4.9 s does not. The count is read first, to match
  // the order in which ~Scope stores the two.
  return _underWay.load() > 0 || _latestEnd.load() >= steadyNanoseconds(since);
}

std::optional<std::string> SqliteUserDefaultsProvider::databasePath(const std::string& suiteName) {
  auto container = NSFileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier(suiteName);
  if (!container) return std::nullopt;
  return *container + "/Library/Preferences/" + suiteName + ".sqlite3";
}

std::shared_ptr<NSUserDefaults> SqliteUserDefaultsProvider::initWithSuiteName(const std::string& suiteName) {
  auto path = databasePath(suiteName);
  // A missing container, like a folder that cannot be created below, is not entered in
  // `_unusable`, so a later call tries again.
  if (!path) return nullptr;
  {
    // A store that could not be opened is not tried again by this process:
    // the answer would be the same, and the question comes from a sample
    // thread once a second.
    std::lock_guard<std::mutex> guard(_mutex);
    if (_unusable.count(*path)) return nullptr;
  }
  NSErrorRef error;
  auto folder = path->substr(0, path->find_last_of('/'));
  if (!NSFileManager::defaultManager().createDirectoryAtPath(folder, true, error)) {
    warn(describe(error));
    return nullptr;
  }
  // Opened without holding `_mutex`, because opening can wait on a locked database and would hold
  // up other callers.
  std::shared_ptr<NSUserDefaults> store = SqliteUserDefaults::open(*path, _writes);
  std::lock_guard<std::mutex> guard(_mutex);
  if (store) {
    // Kept as a reference that does not own the store: its users decide how long it lives, and
    // flushAll skips those already gone.
    _made.push_back(store);
  } else {
    _unusable.insert(*path);
  }
  return store;
}

void SqliteUserDefaultsProvider::flushAll() {
  // The stores are gathered under the lock but flushed after it is released, as each flush can
  // take seconds; the shared pointers keep them alive meanwhile.
  std::vector<std::shared_ptr<NSUserDefaults>> stores;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& made : _made) {
      if (auto store = made.lock()) stores.push_back(store);
    }
  }
  for (auto& store : stores) store->flush();
}

std::shared_ptr<SqliteUserDefaults> SqliteUserDefaults::open(const std::string& path,
                                                             std::shared_ptr<StoreWrites> writes) {
  std::string failure;
  SqlitePtr reader = openConnection(path, failure);
  // Reading and writing get a connection each, so a read need not wait for the batch being
  // written. `failure` holds the reason of whichever opening failed.
  SqlitePtr writer = reader ? openConnection(path, failure) : nullptr;
  if (writer) {
    std::string shape = unexpectedShape(writer.get());
    if (!shape.empty()) {
      failure = "unexpected table: " + shape;
      // Dropping the writer sends a wrong shape down the same path as a failed opening, with one
      // warning and a null result.
      writer.reset();
    }
  }
  if (!writer) {
    warn("cannot use '" + path + "' (" + failure +
         "); settings take their defaults and state is not recorded. The file is left as it is.");
    return nullptr;
  }
  // A store opened without a shared record of writes gets one of its own, so persist() can rely on
  // it being there.
  if (!writes) writes = std::make_shared<StoreWrites>();
  auto store = std::make_shared<SqliteUserDefaults>(std::move(reader), std::move(writer), path, std::move(writes));
  NSErrorRef refused;
  // Started once the store is fully built, since the loop uses its members at once. The thread
  // gets a plain pointer: a shared one would keep the store from ever being destroyed, and the
  // destructor joins the thread before the members go.
  if (!startThread(store->_thread, "that writes the shared store", [raw = store.get()] { raw->persistLoop(); },
                   refused)) {
    warn(describe(refused) + "; settings take their defaults and state is not recorded");
    return nullptr;
  }
  return store;
}

// The reserve's path is built from the member `_path`, as the parameter has been moved from by
// then; `_path` must therefore stay declared before `_reserve`.
SqliteUserDefaults::SqliteUserDefaults(SqlitePtr reader, SqlitePtr writer, std::string path,
                                       std::shared_ptr<StoreWrites> writes)
    : _path(std::move(path)),
      _writes(std::move(writes)),
      _reserve(_path + "-reserve"),
      _reader(std::move(reader)),
      _writer(std::move(writer)) {}

SqliteUserDefaults::~SqliteUserDefaults() {
  // Gives pending values their chance, within flush's time limit, before `_stopping` tells the
  // loop to give up on a locked database.
  flush();
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // Set under the mutex, so that the thread cannot test the flag, miss the change and then sleep
    // through the notification.
    _stopping = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

std::optional<SqliteUserDefaults::Value> SqliteUserDefaults::read(const std::string& key) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // A key missing here has no pending write: persistLoop removes an entry after its batch has
    // been committed or dropped, so the database then holds the value to give.
    if (auto it = _overlay.find(key); it != _overlay.end()) return it->second.second;
  }
  std::lock_guard<std::mutex> guard(_readMutex);
  // Declared after the guard, so the statement is finalized before another reader can use the
  // connection.
  Statement statement(_reader.get(), "SELECT value FROM defaults WHERE key = ?1");
  if (!statement) return std::nullopt;
  sqlite3_bind_text(statement.handle, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement.handle) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(statement.handle, 0) == SQLITE_TEXT) {
    // The byte count sets the length, so text containing a null character comes back whole.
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
  // The whole text must be a number that fits: "42" gives 42, while "42s", " 42" and an
  // overflowing number give 0.
  return code == std::errc() && rest == text.data() + text.size() ? number : 0;
}

std::optional<std::string> SqliteUserDefaults::stringForKey(const std::string& key) {
  auto value = read(key);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return *text;
  // A stored integer reads as its decimal digits, so text is absent only when read() finds no
  // value.
  return std::to_string(std::get<int64_t>(*value));
}

void SqliteUserDefaults::setInteger(int64_t value, const std::string& key) { enqueue(key, value); }

void SqliteUserDefaults::setObject(const std::string& value, const std::string& key) { enqueue(key, value); }

void SqliteUserDefaults::enqueue(const std::string& key, Value value) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // The number, the overlay entry and the place in the queue are given under one lock, so the
    // queue runs in order of number and a single number can say how far writing has come.
    uint64_t sequence = _nextSequence++;
    // Replaces a pending value of the same key for readers; the queue still keeps both writes.
    _overlay[key] = {sequence, value};
    _queue.push_back({sequence, key, std::move(value)});
  }
  _changed.notify_all();
}

bool SqliteUserDefaults::flush() {
  std::unique_lock<std::mutex> lock(_mutex);
  // The last number given out: with `_nextSequence` at 8 the target is 7. Writes made by other
  // threads during the wait are not waited for.
  uint64_t target = _nextSequence - 1;
  // Dropped batches advance `_persistedSequence` too, so reaching the target does not prove
  // durability; `_droppedAny` does, and it stays set after the first drop.
  if (_changed.wait_for(lock, kFlushPatience, [&] { return _persistedSequence >= target; })) return !_droppedAny;
  // Numbers are consecutive, so the difference is a count: target 7 with 4 dealt with leaves 3
  // values.
  uint64_t waiting = target - _persistedSequence;
  const bool lockedElsewhere = _lockedElsewhere;
  lock.unlock();
  warnOnce("waited", (lockedElsewhere ? "'" + _path + "' is locked by another process; "
                                      : "writing to '" + _path + "' is slow; ") +
                         std::to_string(waiting) + " value(s) are not written yet and are lost if this process ends first");
  return false;
}

void SqliteUserDefaults::warnOnce(const std::string& cause, const std::string& text) {
  {
    // A mutex apart from `_mutex`, because both flush callers and the writing thread come here;
    // the line itself is logged after it is released.
    std::lock_guard<std::mutex> guard(_warnedMutex);
    if (!_warned.insert(cause).second) return;
  }
  warn(text);
}

void SqliteUserDefaults::persistLoop() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    _changed.wait(lock, [this] { return _stopping || !_queue.empty(); });
    // An empty queue after the wait means `_stopping`. While anything is queued the loop goes on,
    // so even at the end each batch gets at least one attempt.
    if (_queue.empty()) return;
    std::deque<Write> batch;
    // Takes all that is queued in one step; setters and readers can then go on while the disk is
    // busy.
    batch.swap(_queue);
    lock.unlock();

    bool dropped = false;
    for (;;) {
      // Taken anew for each attempt, so time spent in earlier retries does not count as a slow
      // write.
      const auto began = std::chrono::steady_clock::now();
      int rc = persist(batch);
      const bool anotherWrite = isBusy(rc) && _writes->anotherSince(began);
      if (rc == SQLITE_OK) {
        if (auto took = std::chrono::steady_clock::now() - began;
            took > kSlowWrite && _writes->firstToTellOfSlowness()) {
          warn("writing to '" + _path + "' is slow: a write took " + seconds(took) +
               "; what is stored reaches it late");
        }
        break;
      }
      // Each pass frees one part and tries again at once. A reserve of 512 KiB in parts of 64 KiB
      // allows eight such passes; after that a full disk is handled as a failure below.
      if (isFull(rc, _writer.get()) && _reserve.giveBack()) {
        warnOnce("reserve", "the disk of '" + _path + "' is full; the room kept for the store is used");
        continue;
      }
      std::string cause = causeOf(rc, _writer.get());
      if (!isBusy(rc)) {
        dropped = true;
        // A failure that waiting does not mend: these values are dropped, and
        // later writes are tried afresh.
        warnOnce(cause, "cannot write to '" + _path + "' (" + cause + "); " + std::to_string(batch.size()) +
                            " value(s) dropped");
        break;
      }
      // Another process holds the database, or another write of this one
      // (which, when slow, says so itself): keep the order and try again,
      // for as long as this store lives.
      const bool lockedElsewhere = !anotherWrite;
      if (lockedElsewhere) {
        warnOnce("busy", "'" + _path + "' is locked by another process; values are written when it is free");
      }
      std::unique_lock<std::mutex> stopping(_mutex);
      _lockedElsewhere = lockedElsewhere;
      // Waits 20 ms with the mutex released. A new write may wake it, but only `_stopping` ends
      // the wait early, and the batch is then dropped so that the destructor can join.
      if (_changed.wait_for(stopping, std::chrono::milliseconds(20), [this] { return _stopping; })) {
        warn("gave up writing " + std::to_string(batch.size()) + " value(s) to '" + _path + "' (locked)");
        dropped = true;
        break;
      }
    }

    lock.lock();
    _lockedElsewhere = false;
    // Reached after success and after a drop alike, with the mutex held again for the state that
    // readers and flush() look at.
    _droppedAny = _droppedAny || dropped;
    for (const Write& write : batch) {
      auto it = _overlay.find(write.key);
      // An entry goes only if it is still the write just handled. If key k was written as number 5
      // in this batch and as 6 meanwhile, the overlay holds 6 and must stay, or reads would fall
      // back to the older value.
      if (it != _overlay.end() && it->second.first == write.sequence) _overlay.erase(it);
    }
    _persistedSequence = batch.back().sequence;
    _changed.notify_all();
  }
}

int SqliteUserDefaults::persist(const std::deque<Write>& batch) {
  sqlite3* db = _writer.get();
  // IMMEDIATE takes the write lock at the start, so a database held elsewhere is reported here,
  // before any work on the batch.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Begun after the lock is obtained, so an attempt that fails at BEGIN does not take itself for
  // the other write in anotherSince.
  StoreWrites::Scope holding(*_writes);
  Statement statement(db,
                      "INSERT INTO defaults(key, value) VALUES(?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  rc = statement ? SQLITE_OK : sqlite3_errcode(db);
  for (const Write& write : batch) {
    if (rc != SQLITE_OK) break;
    // A reset keeps the old bindings, but both parameters are bound again for each write. A key
    // that occurs twice in a batch ends with its later value.
    sqlite3_reset(statement.handle);
    // SQLITE_STATIC makes no copy: the bytes stay in `batch`, which the caller keeps unchanged
    // until this returns.
    sqlite3_bind_text(statement.handle, 1, write.key.data(), static_cast<int>(write.key.size()), SQLITE_STATIC);
    if (auto* number = std::get_if<int64_t>(&write.value)) {
      sqlite3_bind_int64(statement.handle, 2, *number);
    } else {
      const std::string& text = std::get<std::string>(write.value);
      sqlite3_bind_text(statement.handle, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    int step = sqlite3_step(statement.handle);
    if (step != SQLITE_DONE) rc = sqlite3_extended_errcode(db);
  }
  // One commit for the batch: either all of its values are stored or none, so persistLoop can
  // repeat it whole.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return SQLITE_OK;
  // Read before the rollback, which replaces the connection's error code.
  int failure = sqlite3_extended_errcode(db);
  // Also needed after a failed COMMIT, which can leave the transaction open; the next BEGIN would
  // then be refused.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return failure != SQLITE_OK ? failure : rc;
}
