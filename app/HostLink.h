#pragma once
// The window's link to the recorder's contract. A thread of its own reads
// the shared store each half second (and at once when asked), lists the
// saved recordings when asked, posts the stop and pause requests, and hears
// the success signal; each time it learns something it calls `changed` on
// its thread (the window hands that on to its own). The window's thread
// never waits for the store or the bus.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_apps/HostContract.h"
#include "host_apps/SavedRecordings.h"
#include "host_apps/SettingsChange.h"
#include "host_apps/RecorderPanel.h"
#include "host_apps/WindowStream.h"

class HostLink {
 public:
  // What the user last chose to record (what, region, sound, delay,
  // pointer, hide), as words by the name of the choice, kept in the store
  // under the window's own keys (kWindowChoiceKeys, HostContract.h) so that
  // the window opens with them; absent: never chosen.
  using Choices = std::map<std::string, std::string>;
  struct Settings {
    int64_t fps = 0, bitRate = 0;  // 0: the recorder's default
    std::string size;              // the desktop's video size; empty: native
    std::string outputFolder;      // the window's own; empty: the desktop's videos folder
    Choices choices;
    WindowStream stream;  // "Stream to"; no address: none
  };
  struct Snapshot {
    RecorderPanel::Reading reading;
    int64_t readAt = 0;         // seconds since 1970
    int successSignals = 0;     // heard since the link began
    std::vector<SavedRecording> recordings;
    std::string recordingsFolder;
    uintmax_t recordingBytes = 0;  // held by the file being written, while one is
    bool leftBehind = false;       // a killed recorder's file waits for recovery
    // What the recorder measures in what it writes, while it records: each
    // source's loudest sample in dB of full scale (kSilentLevel: silence),
    // and what looks wrong, in words (empty: nothing).
    int appLevel = kSilentLevel, micLevel = kSilentLevel;
    std::string warning;
    // What the recorder said of its keys that work from anywhere
    // (kKeysWayKey, kKeysProblemKey).
    std::string keysWay, keysProblem;
    std::string problem;        // why the store cannot be read; empty when it can
    // The stored settings as the window shows them (read once, then after
    // each save), and what the last save said.
    std::optional<Settings> settings;
    std::string settingsMessage;
    int settingsSaves = 0;      // answered so far
  };

  explicit HostLink(std::function<void()> changed);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  Snapshot latest();
  // Posts the notification `name` (a stop or pause request) from the link's thread.
  void post(std::string name);
  // Reads the store and lists the recordings again, soon.
  void refresh();
  // The success signal came (on the bus's thread).
  void successSignalCame();
  // Checks and writes the settings (through SettingsChange, as scr-host
  // settings does), the window's output folder and its live stream; the
  // answer comes in the snapshot's settingsMessage.
  void saveSettings(SettingsChange change, std::string outputFolder, WindowStream stream);
  // Keeps the choices for the next time, soon.
  void remember(Choices choices);

 private:
  void run();
  struct Save {
    SettingsChange change;
    std::string outputFolder;
    WindowStream stream;
  };
  void save(NSUserDefaults* store, const Save& asked, Snapshot& next);
  // The recorder's state (and the settings when `settings`) from the store.
  static void read(NSUserDefaults* store, bool settings, Snapshot& next);
  // Whether a recorder writes, how much, and whether a killed one left a file.
  static void lookIntoTemporaryFolder(Snapshot& next);
  // The container's recordings and the output folder's (the chosen one, or
  // the desktop's videos folder), newest first.
  std::vector<SavedRecording> listRecordings(const std::string& folder) const;

  std::function<void()> _changed;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;
  bool _refresh = true;
  int _successSignals = 0;
  std::deque<std::string> _posts;
  std::optional<Save> _save;
  std::optional<Choices> _remember;
  bool _readSettings = true;
  int _saves = 0;
  std::string _outputFolder;  // on the link's thread only
  Snapshot _latest;
  std::thread _thread;
};
