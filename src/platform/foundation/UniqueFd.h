#pragma once
// The one owner of a file descriptor: closed when the owner goes, moved but
// never copied. A descriptor below 0 is none.

#include <unistd.h>

#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other._fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }
  // Gives the descriptor up, unclosed.
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd = -1;
};
