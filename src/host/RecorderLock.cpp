/*
 * Takes an exclusive flock without waiting and records the holder's pid in the locked file. The
 * lock marks a running recorder, not the file: the kernel drops it with the last descriptor, so a
 * file left after a crash refuses nobody.
 */
#include "host/RecorderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::optional<RecorderLock> RecorderLock::take(const std::string& container, std::string& refusal) {
  const std::string path = container + "/recorder.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    refusal = "cannot make '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {0};
    ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    // An empty or unreadable file gives 0, and the message then names no pid.
    long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    refusal = "another recording is running" + (pid > 0 ? " (scr-broadcast, pid " + std::to_string(pid) + ")" : "") +
              "; stop it with `scr-host stop` (or Ctrl-C in its terminal) before starting another";
    return std::nullopt;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Written only with the lock held, so a refused start leaves the holder's pid intact.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the pid; a second recorder is refused all the same.
  }
  return RecorderLock(std::move(fd));
}
