#pragma once
// One recorder per app group: the broadcast host holds an exclusive lock on
// a file in the group's container for as long as it runs, with its pid in
// it, so that a second one is refused with a message that names the first.

#include <optional>
#include <string>

#include "platform/foundation/UniqueFd.h"

class RecorderLock {
 public:
  // Takes the lock in `container`. Absent, with `refusal` saying why (the
  // first recorder's pid and how to stop it, or the file that cannot be
  // made), when it cannot.
  static std::optional<RecorderLock> take(const std::string& container, std::string& refusal);

 private:
  explicit RecorderLock(UniqueFd fd) : _fd(std::move(fd)) {}
  UniqueFd _fd;
};
