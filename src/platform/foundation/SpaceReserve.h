#pragma once
// Room kept on a disk for a few last writes: a file of kBytes allocated
// when it is made (as far as the disk allows, topping up what an earlier
// run left), given back a part at a time when a write fails for want of
// space. The shared store keeps one beside its database, so that the final
// state and text of a recording that filled the disk still reach it.
//
// Any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/foundation/UniqueFd.h"

class SpaceReserve {
 public:
  static constexpr int64_t kBytes = 512 << 10;
  // Each part holds several small transactions of the store.
  static constexpr int64_t kPart = 64 << 10;

  // Makes or tops up the reserve at `path`; one that cannot be made (a full
  // disk, a read-only folder) is empty and gives nothing back.
  explicit SpaceReserve(const std::string& path);

  // Gives one part back to the file system; false when nothing is left.
  bool giveBack();

 private:
  std::mutex _mutex;
  UniqueFd _fd;  // guarded by _mutex
};
