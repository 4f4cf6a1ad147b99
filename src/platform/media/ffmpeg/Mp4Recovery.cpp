// The recovery of a recording that a killed recorder left (RecordingFile.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/UniqueFd.h"
#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/Mp4Boxes.h"
#include "platform/media/ffmpeg/Mp4IndexRoom.h"
#include "platform/media/ffmpeg/PacketCopy.h"

namespace {

// What FFmpeg's AAC encoder, which wrote our files, puts before the audio.
constexpr int64_t kAacEncoderPriming = 1024;

// True when the MP4 file at `path` has a movie fragment at its top level: a
// file written while recording, whose priming was not yet put before 0.
bool isFragmentedMp4(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::vector<Mp4Box> boxes = topLevelBoxes(fd.get());
  return std::any_of(boxes.begin(), boxes.end(), [](const Mp4Box& box) { return box.is("moof"); });
}

// A recorder killed while writing a fragment's table leaves it torn at the
// file's end, and the reader refuses a file that ends so; the fragment's
// media, which follows its table, never reached the file. The torn table is
// cut off. A torn media box stays: what it holds is read up to its end.
void dropTornFragmentTable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return;
  std::vector<Mp4Box> boxes = topLevelBoxes(fd.get());
  const int64_t wholeUpTo = boxes.empty() ? 0 : boxes.back().end();
  if (boxes.empty() || wholeUpTo >= info.st_size) return;
  char header[8];
  const ssize_t got = ::pread(fd.get(), header, sizeof header, wholeUpTo);
  const bool table = got == 8 && (std::memcmp(header + 4, "moof", 4) == 0 || std::memcmp(header + 4, "mfra", 4) == 0);
  if ((got >= 0 && got < 8) || table) (void)::ftruncate(fd.get(), wholeUpTo);
}

// A packet that was torn (a file cut short mid-packet) or whose H.264 units
// do not fill it exactly: players fail on it, so a recovery leaves it out.
bool isDamaged(const AVPacket& packet, const AVCodecParameters& codec) {
  if (packet.flags & AV_PKT_FLAG_CORRUPT) return true;
  if (codec.codec_id != AV_CODEC_ID_H264 || codec.extradata_size < 5 || codec.extradata[0] != 1) return false;
  int lengthSize = (codec.extradata[4] & 3) + 1;
  int64_t at = 0;
  while (at < packet.size) {
    if (packet.size - at < lengthSize) return true;
    int64_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = (length << 8) | packet.data[at + i];
    at += lengthSize;
    if (length <= 0 || length > packet.size - at) return true;
    at += length;
  }
  return packet.size == 0;
}

// Only a fragmented file still has the encoder's priming at 0; a regular
// one (kept after a failed move) had it put before 0 already.
std::vector<int64_t> primingOf(const std::string& source, const AVFormatContext* input) {
  std::vector<int64_t> priming;
  if (!isFragmentedMp4(source)) return priming;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    priming.push_back(input->streams[i]->codecpar->codec_id == AV_CODEC_ID_AAC ? kAacEncoderPriming : 0);
  }
  return priming;
}

}  // namespace

bool completeInterruptedFinish(const std::string& path) { return mendIndexInPlace(path); }

bool recoverToRegularMp4(const std::string& source, const std::string& destination, double* seconds,
                         NSErrorRef& error) {
  // A finish in place cut short may have left fragments behind its index.
  mendIndexInPlace(source);
  dropTornFragmentTable(source);
  InputContextPtr input = openRecording(source, nullptr, error);
  // A read that fails after some packets is the file's torn end, not a fault.
  if (input && copyToRegularMp4(input.get(), source, destination, primingOf(source, input.get()),
                                [](const AVPacket& packet, const AVStream& in) { return isDamaged(packet, *in.codecpar); },
                                true, seconds, error)) {
    return true;
  }
  ::unlink(destination.c_str());
  return false;
}
