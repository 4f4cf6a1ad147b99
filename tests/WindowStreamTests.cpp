// The window's "Stream to": what it keeps (never a key), the options it
// gives scr-broadcast, and the streams' states beside the recording's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/RecorderPanel.h"
#include "host_apps/WindowStream.h"

namespace fs = std::filesystem;

namespace {

// Writes two key files alike in content but not in mode, then runs a table of address and key file
// pairs through windowStreamProblem. An accepted pair must give an empty answer, a refused one a
// message that holds the expected words.
TEST(WindowStreamTest, KeepsAnAddressWithoutItsKeyAndAKeyFileOnlyItsUserReads) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("scr-windowstream-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string mine = (folder / "mine").string(), shared = (folder / "shared").string();
  std::ofstream(mine) << "s3cr3tKey\n";
  std::ofstream(shared) << "s3cr3tKey\n";
  ::chmod(mine.c_str(), 0600);
  ::chmod(shared.c_str(), 0644);
  struct Case {
    WindowStream stream;
    const char* problem;  // a part of it; empty: kept
  };
  // Without an address the key file isn't judged: "relative/ignored" passes here, while "key"
  // beside an address is refused for not being a whole path. A query alone is no reason to refuse:
  // latency=200 passes, a passphrase doesn't.
  const Case cases[] = {
      {{"", ""}, ""},
      {{"", "relative/ignored"}, ""},
      {{"rtmp://127.0.0.1/live", ""}, ""},
      {{"rtmp://127.0.0.1/live", mine}, ""},
      {{"srt://127.0.0.1:9000?latency=200", mine}, ""},
      {{"rtmp://127.0.0.1/live/s3cr3tKey", ""}, "holds the stream's key"},
      {{"srt://127.0.0.1:9000?passphrase=s3cr3tKey", mine}, "holds the stream's key"},
      {{"http://127.0.0.1/live", ""}, "must start with rtmp://"},
      {{"rtmp://127.0.0.1/live", "key"}, "whole path"},
      {{"rtmp://127.0.0.1/live", shared}, "others can read"},
      {{"rtmp://127.0.0.1/live", (folder / "missing").string()}, "--stream-key-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream.address + " " + c.stream.keyFile);
    const std::string problem = windowStreamProblem(c.stream);
    // Searching for an empty string succeeds in any text, so an accepted case needs the exact
    // comparison below; otherwise an unexpected problem would pass.
    if (*c.problem) EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    else EXPECT_EQ(problem, "");
    // Checked for each case, since a message that quoted the address or the file would show the
    // key.
    EXPECT_EQ(problem.find("s3cr3t"), std::string::npos) << problem;
  }
  fs::remove_all(folder);
}

TEST(WindowStreamTest, GivesScrBroadcastTheAddressAndTheKeyFile) {
  // A key file without an address starts no stream, so it yields no option at all.
  EXPECT_TRUE(windowStreamArguments({"", "/k"}).empty());
  EXPECT_EQ(windowStreamArguments({"rtmp://h/live", ""}), (std::vector<std::string>{"--stream=rtmp://h/live"}));
  EXPECT_EQ(windowStreamArguments({"rtmp://h/live", "/home/u/k"}),
            (std::vector<std::string>{"--stream=rtmp://h/live", "--stream-key-file=/home/u/k"}));
}

TEST(WindowStreamTest, TheStreamsStateIsSaidBesideTheRecordings) {
  // Empty text, an empty list and unreadable text all give no words. A drop count of 0 goes
  // unsaid, 3 becomes "3 dropped", and two streams share one plural "streams" with " / " between
  // their states.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"[]", ""},
      {"not json", ""},
      {R"([{"address":"rtmp://h/live/****","state":"live","groupsDropped":0}])", "stream live"},
      {R"([{"state":"reconnecting","groupsDropped":3},{"state":"refused"}])", "streams reconnecting, 3 dropped / refused"},
  };
  for (const auto& [stored, words] : cases) EXPECT_EQ(streamsInWords(stored), words) << stored;

  RecorderPanel panel;
  // From 100 to the 104 given to view makes the 0:04 in the status; the stream's words follow it.
  RecorderPanel::Reading reading{SCRRecordScreenStateRecording, false, 100, 104, std::nullopt, true, false};
  reading.streams = "stream live";
  panel.read(reading, 104);
  EXPECT_EQ(panel.view(104).status, "Recording 0:04 · stream live");
}

}  // namespace
