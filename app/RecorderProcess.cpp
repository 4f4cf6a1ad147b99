#include "app/RecorderProcess.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/ProgramPath.h"

namespace {

// The words of SCR_RECORDER_BROADCAST_OPTIONS, split at spaces.
std::vector<std::string> extraOptions() {
  std::vector<std::string> words;
  const char* extra = std::getenv("SCR_RECORDER_BROADCAST_OPTIONS");
  const std::string options = extra ? extra : "";
  for (size_t at = 0; at < options.size();) {
    size_t end = options.find(' ', at);
    if (end == std::string::npos) end = options.size();
    if (end > at) words.push_back(options.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The last line of `output`, said by the window: not by a program the user
// never ran by name.
std::string lastWords(std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (size_t at = output.find_last_of("\r\n"); at != std::string::npos) output.erase(0, at + 1);
  if (output.rfind("scr-broadcast: ", 0) == 0) output.erase(0, 15);
  return output;
}

}  // namespace

RecorderProcess::RecorderProcess(RecorderPanel& panel, std::function<void()> ended)
    : _panel(panel), _ended(std::move(ended)) {}

RecorderProcess::~RecorderProcess() {
  _outputWatch.disconnect();
  if (_errors >= 0) ::close(_errors);
}

void RecorderProcess::start(std::vector<std::string> arguments, int64_t now) {
  std::vector<std::string> argv{programBesideUs("scr-broadcast"), "--quiet"};
  for (std::string& argument : arguments) argv.push_back(std::move(argument));
  for (std::string& option : extraOptions()) argv.push_back(std::move(option));
  GPid pid = 0;
  int errors = -1;
  // In the child: the window's end is its stop request, also when the
  // window ended before the child got this far.
  const pid_t window = ::getpid();
  auto stopWithTheWindow = [window] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != window) ::raise(SIGTERM);
  };
  try {
    Glib::spawn_async_with_pipes("", argv, Glib::SpawnFlags::DO_NOT_REAP_CHILD | Glib::SpawnFlags::SEARCH_PATH,
                                 stopWithTheWindow, &pid, nullptr, nullptr, &errors);
  } catch (const Glib::Error& error) {
    _panel.launched(false, now, std::string("The recorder could not be started: ") + error.what());
    return;
  }
  _pid = pid;
  _errors = errors;
  _output.clear();
  _outputWatch = Glib::signal_io().connect(
      [this](Glib::IOCondition) {
        readOutput();
        return _errors >= 0;
      },
      errors, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
  Glib::signal_child_watch().connect(sigc::mem_fun(*this, &RecorderProcess::onExited), pid);
  _panel.launched(true, now);
}

void RecorderProcess::stop() {
  if (_pid > 0) ::kill(_pid, SIGTERM);
}

void RecorderProcess::readOutput() {
  char buffer[4096];
  ssize_t got = ::read(_errors, buffer, sizeof buffer);
  if (got <= 0) {
    ::close(_errors);
    _errors = -1;
    return;
  }
  _output.append(buffer, static_cast<size_t>(got));
  // Only the latest lines matter: the last one is why it ended.
  if (_output.size() > 16384) _output.erase(0, _output.size() - 8192);
}

void RecorderProcess::onExited(GPid pid, int status) {
  Glib::spawn_close_pid(pid);
  _pid = 0;
  // What it still had to say first.
  while (_errors >= 0) readOutput();
  _outputWatch.disconnect();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  _panel.exited(code, lastWords(_output));
  _ended();
}
