/*
 * Sleeps in poll() on two descriptors: one eventfd shared by the whole process and this object's
 * inotify watch, each emptied before wait() returns.
 */
#include "host_apps/ChangeWaiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

int wakeDescriptor() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Reads until nothing is left, which ends only because both descriptors are non-blocking; several
// wakes add up in the eventfd and end one wait.
void drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

ChangeWaiter::ChangeWaiter(const std::string& folder) : _inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Makes the eventfd now, so a later wake() from a signal handler only has to write to it.
  wakeDescriptor();
  if (_inotify) inotify_add_watch(_inotify.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
}

bool ChangeWaiter::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{wakeDescriptor(), POLLIN, 0}, {_inotify.get(), POLLIN, 0}};
  int ready = ::poll(fds, _inotify ? 2 : 1, static_cast<int>(timeout.count()));
  drain(fds[0].fd);
  if (_inotify) drain(_inotify.get());
  return ready > 0;
}

void ChangeWaiter::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeDescriptor(), &one, sizeof one);
}
