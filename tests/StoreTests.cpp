// The shared store in its real SQLite file, shared with other processes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/foundation/SqliteUserDefaults.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"

namespace {

// Tests SqliteUserDefaults from two sides: through the store object in this process, and through
// the sqlite3 command line tool, which opens the same file as a separate process. The fixture
// gives each test a folder named by the process id and deletes it afterwards. The store answers
// its own reads at once, but the file is sure to hold a write only after flush(), so the tests
// flush before they query final values. Trailing newlines are cut here so that output compares
// equal to the bare value.
std::string run(const std::string& command) {
  std::string output = commandOutput(command);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    folder = std::filesystem::temp_directory_path() / ("scr-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    path = (folder / "group.scr.recorder.sqlite3").string();
  }
  ~StoreTest() override { std::filesystem::remove_all(folder); }
  // Waits up to 10 s for a lock. The statement stands in double quotes in a shell command, so it
  // must hold no double quote, dollar sign or backtick.
  std::string sql(const std::string& statement) { return run("sqlite3 -cmd '.timeout 10000' '" + path + "' \"" + statement + "\""); }

  std::filesystem::path folder;
  std::string path;
};

TEST_F(StoreTest, ValuesCrossBetweenProcessesWhileBothRun) {
  auto store = SqliteUserDefaults::open(path);
  ASSERT_TRUE(store);
  store->setInteger(1, "SCR_RECORD_SCREEN_STATE");
  store->setObject("it's a \"quoted\" text; DROP TABLE defaults;", "SCR_RECORD_SCREEN_STATE_ERROR_MSG");
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_STATE"), 1);  // visible to the writer at once
  store->flush();
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'"), "1");
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE_ERROR_MSG'"),
            "it's a \"quoted\" text; DROP TABLE defaults;");

  // The store stays open and is told nothing of these rows, so the reads below must find what
  // another process wrote.
  sql("INSERT OR REPLACE INTO defaults VALUES('SCR_RECORD_SCREEN_FPS', 25), ('SCR_RECORD_SCREEN_WIDTH', 'abc'),"
      "('SCR_RECORD_SCREEN_HEIGHT', '1920'), ('SCR_RECORD_SCREEN_BITRATE', 99999999999999999999999)");
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_FPS"), 25);
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_WIDTH"), 0);  // text that is no integer
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_HEIGHT"), 1920);
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_BITRATE"), 0);  // a real beyond the 64-bit range
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_ABSENT"), 0);
  EXPECT_FALSE(store->stringForKey("SCR_RECORD_SCREEN_ABSENT"));
}

TEST_F(StoreTest, ABusyDatabaseDelaysPersistenceButNeverTheWriter) {
  auto store = SqliteUserDefaults::open(path);
  ASSERT_TRUE(store);
  // Another process takes the write lock and holds it until the test lets go.
  std::string held = (folder / "held").string(), letGo = (folder / "let-go").string();
  FILE* holder = popen(("sqlite3 -cmd '.timeout 10000' '" + path + "' > /dev/null").c_str(), "w");
  // The first file tells the test that the write lock is taken; the second, made by the test, ends
  // the loop so that the transaction commits.
  std::fprintf(holder,
               "BEGIN IMMEDIATE;\nINSERT OR REPLACE INTO defaults VALUES('HOST', 1);\n.shell touch '%s'\n"
               ".shell while [ ! -e '%s' ]; do sleep 0.02; done\nCOMMIT;\n",
               held.c_str(), letGo.c_str());
  // Without this the script could stay in the stream's buffer, and the loop below would wait
  // forever for the first file.
  std::fflush(holder);
  while (!std::filesystem::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::optional<LogCapture> quiet(std::in_place);
  // Every write returns while the database is still held.
  store->setInteger(2, "SCR_RECORD_SCREEN_STATE");
  for (int i = 0; i < 100; ++i) store->setInteger(1000 + i, "SCR_RECORD_SCREEN_LAST_WRITE_TIME");
  store->setObject("disk full", "SCR_RECORD_SCREEN_STATE_ERROR_MSG");
  store->setInteger(3, "SCR_RECORD_SCREEN_STATE");
  EXPECT_EQ(store->integerForKey("SCR_RECORD_SCREEN_STATE"), 3);
  // BEGIN IMMEDIATE keeps out other writers but not readers, so this query is answered during the
  // hold.
  EXPECT_EQ(sql("SELECT count(*) FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'"), "0");  // not yet on disk
  std::ofstream(letGo).put('\n');
  // Waits until sqlite3 has committed and exited, so the flush finds the lock free.
  pclose(holder);
  store->flush();
  quiet.reset();
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'"), "3");
  // The last of the hundred writes wins: i = 99 gives 1000 + 99.
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_LAST_WRITE_TIME'"), "1099");
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE_ERROR_MSG'"), "disk full");
  EXPECT_EQ(sql("SELECT value FROM defaults WHERE key='HOST'"), "1");
}

TEST_F(StoreTest, ACorruptFileGivesNoStoreAndIsLeftInPlace) {
  std::ofstream(path) << std::string(8192, 'x');
  LogCapture captured;
  auto store = SqliteUserDefaults::open(path);
  std::string warning = captured.at(LogLevel::Warning);
  EXPECT_FALSE(store);
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
}

}  // namespace
