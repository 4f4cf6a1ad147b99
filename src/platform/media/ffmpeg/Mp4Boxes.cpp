/*
 * Walks MP4 boxes by reading their headers alone, with pread, so the descriptor's own offset never
 * moves. readBox checks one header against a limit, and both public functions step from one box's
 * end to the next until it refuses.
 */
#include "platform/media/ffmpeg/Mp4Boxes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

uint64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The box whose header is at `at`, within [at, limit); false when there is
// none whole there.
bool readBox(int fd, int64_t at, int64_t limit, Mp4Box& box) {
  unsigned char header[16];
  if (limit - at < 8 || ::pread(fd, header, 8, at) != 8) return false;
  uint64_t size = bigEndian(header, 4);
  int64_t headerSize = 8;
  // A 32-bit size of 1 means that the real size follows the type as 64 bits.
  if (size == 1) {
    if (limit - at < 16 || ::pread(fd, header + 8, 8, at + 8) != 8) return false;
    size = bigEndian(header + 8, 8);
    headerSize = 16;
  } else if (size == 0) {
    size = static_cast<uint64_t>(limit - at);  // to the end of the file
  }
  // A size below the header's would keep the walk from advancing. The unsigned comparison also
  // rejects sizes too large for int64_t.
  if (size < static_cast<uint64_t>(headerSize) || size > static_cast<uint64_t>(limit - at)) return false;
  box.at = at;
  box.size = static_cast<int64_t>(size);
  std::memcpy(box.type, header + 4, 4);
  box.type[4] = 0;
  return true;
}

// Mp4Box does not keep its header's length, so the size field is read again.
int64_t headerSize(int fd, const Mp4Box& box) {
  unsigned char size[4];
  return ::pread(fd, size, 4, box.at) == 4 && bigEndian(size, 4) == 1 ? 16 : 8;
}

}  // namespace

std::vector<Mp4Box> topLevelBoxes(int fd) {
  std::vector<Mp4Box> boxes;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return boxes;
  Mp4Box box;
  for (int64_t at = 0; readBox(fd, at, info.st_size, box); at = box.end()) boxes.push_back(box);
  return boxes;
}

bool holdsBox(int fd, const Mp4Box& parent, const char* type) {
  Mp4Box child;
  // Children are bounded by the parent's end, not the file's.
  for (int64_t at = parent.at + headerSize(fd, parent); readBox(fd, at, parent.end(), child); at = child.end()) {
    if (child.is(type)) return true;
  }
  return false;
}
