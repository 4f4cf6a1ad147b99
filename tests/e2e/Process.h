#pragma once
// Runs the real binaries for end-to-end tests: in the background with their
// output captured, or to completion.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class Process {
 public:
  // Starts `/bin/sh -c command`, its stdout and stderr going to files.
  explicit Process(const std::string& command, const std::string& outputStem) : _out(outputStem + ".out"), _err(outputStem + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, _err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string shell = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
    if (posix_spawn(&_pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (_pid > 0 && !_exited) {
      ::kill(_pid, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

  void signal(int number) { ::kill(_pid, number); }
  pid_t pid() const { return _pid; }
  // The exit status, or -1 on a timeout; a signal death gives 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (_pid <= 0) return 127;  // it never started
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_exited) {
      int status = 0;
      pid_t r = ::waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _exited = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return _status;
  }
  std::string out() const { return slurp(_out); }
  std::string err() const { return slurp(_err); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t _pid = -1;
  bool _exited = false;
  int _status = -1;
  std::string _out, _err;
};
