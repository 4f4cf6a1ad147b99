#include "platform/media/ffmpeg/Mp4IndexRoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/foundation/FileWrites.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"
#include "platform/media/ffmpeg/Mp4Boxes.h"

namespace {

void bigEndian32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Retires every fragment box after `from`; false with errno set when a
// write fails.
bool retireFragments(FileWrites& writes, int fd, const std::vector<Mp4Box>& boxes, int64_t from) {
  for (const Mp4Box& box : boxes) {
    if (box.at >= from && (box.is("moof") || box.is("mfra")) && !writes.write(fd, "free", 4, box.at + 4)) return false;
  }
  return true;
}

}  // namespace

int64_t reserveIndexRoom(AVIOContext* output, const std::string& path) {
  avio_flush(output);
  const int64_t at = avio_tell(output);
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file || output->error < 0) return -1;
  std::vector<Mp4Box> boxes = topLevelBoxes(file.get());
  if (boxes.size() != 2 || !boxes[0].is("ftyp") || !boxes[1].is("moov") || boxes[1].end() != at) return -1;
  // The room is a hole in the file, taking no disk space until the index is
  // written: a disk that fills while recording fills with media.
  unsigned char header[8];
  bigEndian32(header, static_cast<uint32_t>(kIndexRoomBytes));
  std::copy_n("free", 4, header + 4);
  if (!FileWrites::direct().write(file.get(), header, sizeof header, at) || ::ftruncate(file.get(), at + kIndexRoomBytes) != 0 ||
      avio_seek(output, at + kIndexRoomBytes, SEEK_SET) < 0) {
    // A file that may not grow so far (a size limit) is recorded without.
    if (::ftruncate(file.get(), at) == 0) avio_seek(output, at, SEEK_SET);
    return -1;
  }
  return at;
}

IndexInPlace putIndexInPlace(const std::string& path, int64_t roomAt, const std::string& index, NSErrorRef& error,
                             int steps, FileWrites& writes) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) {
    error = NSError::fromErrno(errno, "Cannot open the recording to finish it", path);
    return IndexInPlace::Untouched;
  }
  std::vector<Mp4Box> boxes = topLevelBoxes(file.get());
  auto room = std::find_if(boxes.begin(), boxes.end(), [&](const Mp4Box& box) { return box.at == roomAt; });
  if (room == boxes.begin() || room == boxes.end() || !room->is("free") || !std::prev(room)->is("moov") ||
      !holdsBox(file.get(), *std::prev(room), "mvex")) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The recording '" + path + "' has no room for its index");
    return IndexInPlace::Untouched;
  }
  // A box cut short at the end (a write that failed) would stay behind the
  // new index as a fragment that no player can read past.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || boxes.back().end() != info.st_size) {
    error = NSError::make(SCRMediaErrorDomain, 0, "The recording '" + path + "' ends in a torn box");
    return IndexInPlace::Untouched;
  }
  const Mp4Box fragmentedIndex = *std::prev(room);
  const int64_t size = static_cast<int64_t>(index.size());
  if (size < 8 || (size != room->size && size + 8 > room->size)) {
    error = NSError::make(SCRMediaErrorDomain, 0,
                          "The index of '" + path + "' takes " + std::to_string(size) + " bytes, more than its room");
    return IndexInPlace::Untouched;
  }

  // Steps 1 and 2: until the fragmented moov goes, any failure leaves a file
  // that plays as it did.
  bool placed = writes.write(file.get(), index.data() + 8, index.size() - 8, roomAt + 8);
  if (placed && size < room->size) {
    unsigned char freeHeader[8];
    bigEndian32(freeHeader, static_cast<uint32_t>(room->size - size));
    std::copy_n("free", 4, freeHeader + 4);
    placed = writes.write(file.get(), freeHeader, sizeof freeHeader, roomAt + size);
  }
  placed = placed && writes.sync(file.get());
  if (placed && steps >= 2) placed = writes.write(file.get(), index.data(), 8, roomAt) && writes.sync(file.get());
  if (!placed) {
    error = NSError::fromErrno(errno, "Cannot write the index of the recording", path);
    return IndexInPlace::Untouched;
  }
  if (steps < 3) return IndexInPlace::Untouched;
  // Steps 3 and 4, each on the disk before the next.
  bool retired = writes.write(file.get(), "free", 4, fragmentedIndex.at + 4) && writes.sync(file.get());
  if (retired && steps < 4) return IndexInPlace::Failed;
  if (!retired || !retireFragments(writes, file.get(), boxes, room->end()) || !writes.sync(file.get())) {
    error = NSError::fromErrno(errno, "Cannot finish the recording", path);
    return IndexInPlace::Failed;
  }
  return IndexInPlace::Done;
}

bool mendIndexInPlace(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return false;
  std::vector<Mp4Box> boxes = topLevelBoxes(file.get());
  auto index = std::find_if(boxes.begin(), boxes.end(), [](const Mp4Box& box) { return box.is("moov"); });
  if (index == boxes.end() || holdsBox(file.get(), *index, "mvex")) return false;
  bool fragments = std::any_of(index, boxes.end(), [](const Mp4Box& box) { return box.is("moof") || box.is("mfra"); });
  FileWrites& writes = FileWrites::direct();
  return fragments && retireFragments(writes, file.get(), boxes, index->end()) && writes.sync(file.get());
}
