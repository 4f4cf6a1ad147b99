// --stream-key-file: the key is taken only from a file of the user's that
// no one else can read, and never appears in what is said of the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_apps/StreamKeyFile.h"
#include "host/StreamOptions.h"

namespace fs = std::filesystem;

namespace {

class StreamKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("scr-keyfile-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = (folder / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path folder;
};

TEST_F(StreamKeyFileTest, TakesTheFirstLineOfAFileOnlyItsUserCanRead) {
  struct Case {
    const char* text;
    mode_t mode;
    const char* key;  // null: refused
  };
  const Case cases[] = {
      {"s3cr3tKey\n", 0600, "s3cr3tKey"}, {"s3cr3tKey", 0400, "s3cr3tKey"}, {"s3cr3tKey\r\nmore\n", 0600, "s3cr3tKey"},
      {"s3cr3tKey\n", 0640, nullptr},     {"s3cr3tKey\n", 0604, nullptr},   {"s3cr3tKey\n", 0620, nullptr},
      {"", 0600, nullptr},                {"s3cr3t Key\n", 0600, nullptr},  {"s3cr3t&Key\n", 0600, nullptr},
      {"s3cr3t/Key\n", 0600, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.mode));
    std::string problem;
    auto key = readStreamKeyFile(write("key" + std::to_string(n++), c.text, c.mode), problem);
    if (c.key) {
      ASSERT_TRUE(key) << problem;
      EXPECT_EQ(*key, c.key);
    } else {
      EXPECT_FALSE(key);
      EXPECT_NE(problem.find("--stream-key-file"), std::string::npos) << problem;
      EXPECT_EQ(problem.find("s3cr3t"), std::string::npos) << problem;
    }
  }
}

TEST_F(StreamKeyFileTest, RefusesALinkAFolderAndAMissingFile) {
  std::string real = write("real", "s3cr3tKey\n", 0600);
  fs::create_symlink(real, folder / "link");
  fs::create_directories(folder / "dir");
  ::chmod((folder / "dir").c_str(), 0700);
  for (fs::path path : {folder / "link", folder / "dir", folder / "missing"}) {
    std::string problem;
    EXPECT_FALSE(readStreamKeyFile(path.string(), problem)) << path;
    EXPECT_FALSE(problem.empty());
  }
}

TEST_F(StreamKeyFileTest, TheKeyGoesIntoEachStreamWithoutOne) {
  std::string file = write("key", "K3y\n", 0600);
  std::vector<std::string> streams;
  EXPECT_EQ(takeStreams({"rtmp://127.0.0.1/live", "srt://127.0.0.1:9000?passphrase=0wnpassphrase"}, &file, streams), "");
  EXPECT_EQ(streams, (std::vector<std::string>{"rtmp://127.0.0.1/live/K3y",
                                                        "srt://127.0.0.1:9000?passphrase=0wnpassphrase"}));
  std::vector<std::string> all;
  EXPECT_NE(takeStreams({"rtmp://127.0.0.1/live/0wn"}, &file, all), "");
  std::vector<std::string> other;
  std::string problem = takeStreams({"http://127.0.0.1/live/s3cr3t"}, nullptr, other);
  EXPECT_NE(problem, "");
  EXPECT_EQ(problem.find("s3cr3t"), std::string::npos);
}

TEST_F(StreamKeyFileTest, TheCommandLineShowsTheAddressesMasked) {
  std::string a = "scr-broadcast", b = "--stream", c = "rtmp://127.0.0.1/live/s3cr3tKey",
              d = "--stream=srt://127.0.0.1:9000?passphrase=s3cr3tpass", e = "--quiet";
  char* argv[] = {a.data(), b.data(), c.data(), d.data(), e.data()};
  hideStreamKeys(5, argv);
  EXPECT_EQ(std::string(argv[2]).find("s3cr3t"), std::string::npos) << argv[2];
  EXPECT_EQ(std::string(argv[2]).substr(0, 26), "rtmp://127.0.0.1/live/****");
  EXPECT_EQ(std::string(argv[3]).find("s3cr3t"), std::string::npos) << argv[3];
  EXPECT_EQ(std::string(argv[4]), "--quiet");
}

}  // namespace
