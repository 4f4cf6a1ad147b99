#pragma once
// The scr-broadcast that the window starts for a recording: the child
// process, its error output, and its end. It tells RecorderPanel whether it
// started and, once it has ended, its exit status with its last words (the
// last line it wrote, which says why it ended). Should the window go (closed
// or killed), the child is asked to stop as Ctrl-C would, and saves what it
// recorded. Runs on the window's main loop; no widget.

#include <glibmm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_apps/RecorderPanel.h"

class RecorderProcess {
 public:
  // `ended` runs after the panel has heard how the child ended.
  RecorderProcess(RecorderPanel& panel, std::function<void()> ended);
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  // Starts scr-broadcast --quiet with `arguments` (each value that comes
  // from the user or the store joined to its option, --output=DIR, so that
  // none is read as an option), and the options in
  // SCR_RECORDER_BROADCAST_OPTIONS (split at spaces; for scripts and tests),
  // at `now` (seconds on the wall clock, as the panel counts).
  void start(std::vector<std::string> arguments, int64_t now);
  // Asks the child to stop as Ctrl-C would (during its countdown it then
  // records nothing); nothing when none runs.
  void stop();

 private:
  void readOutput();
  void onExited(GPid pid, int status);

  RecorderPanel& _panel;
  std::function<void()> _ended;
  GPid _pid = 0;        // the child while it runs
  int _errors = -1;     // the child's error output while it is open
  std::string _output;  // its latest lines
  sigc::connection _outputWatch;
};
