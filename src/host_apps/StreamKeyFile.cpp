/*
 * Reads a stream key from the first line of a file, once the opened file has proved to be a
 * regular one of the effective user's with no permission for group or others. Each refusal names
 * the path in `problem` and never quotes the key.
 */
#include "host_apps/StreamKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kLongestKey = 1024;

// A key goes into a URL as it is: nothing that would end its part.
bool fitsAnAddress(const std::string& key) {
  for (unsigned char c : key) {
    if (c <= ' ' || c >= 0x7f || std::strchr("/?#&%\"'\\", c)) return false;
  }
  return !key.empty();
}

}  // namespace

std::optional<std::string> readStreamKeyFile(const std::string& path, std::string& problem) {
  const std::string named = "--stream-key-file '" + path + "'";
  // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP, and O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    problem = named + ": " + (errno == ELOOP ? "is a symbolic link; give the file itself" : std::strerror(errno));
    return std::nullopt;
  }
  struct stat info {};
  std::string text;
  // Asked of the descriptor, not the path, so the file checked is the file read even if the name
  // changes hands.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = named + ": not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = named + ": belongs to another user; the key's file must be yours";
  } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = named + ": others can read or write it; make it yours alone (chmod 600)";
  } else {
    // Two bytes over the limit: a 1024-character key still fits with its "\r\n", and a longer one
    // shows as too long.
    char buffer[kLongestKey + 2];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) problem = named + ": " + std::strerror(errno);
    else text.assign(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!problem.empty()) return std::nullopt;
  std::string key = text.substr(0, text.find('\n'));
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.size() > kLongestKey) {
    problem = named + ": the key is longer than " + std::to_string(kLongestKey) + " characters";
    return std::nullopt;
  }
  if (!fitsAnAddress(key)) {
    problem = named + ": its first line must be the key alone: letters, digits and punctuation other than / ? # & % "
              "quotes and backslash, with no spaces";
    return std::nullopt;
  }
  return key;
}
