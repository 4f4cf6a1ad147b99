#pragma once
// Room for a regular index at the start of a recording, and the finish that
// fills it. A long recording is made regular without moving its media: the
// index of a regular MP4 is written into the room, pointing at the packets
// where the fragments hold them, and the fragments' own boxes become free
// space. The index still comes before the media, and the finish costs a few
// syncs of small writes however long the recording was.
//
// Each step leaves a file that plays, or that mendIndexInPlace completes:
//   1. the index is written inside the room, which stays a free box;
//   2. the room is named moov: a reader still takes the fragmented file's
//      own moov, the first, and skips the second;
//   3. the fragmented moov becomes free: from here the regular index is the
//      first moov, and the fragments' boxes must go (mendIndexInPlace);
//   4. every moof, and the fragment index at the end, becomes free.

#include <cstdint>
#include <string>

#include "platform/foundation/FileWrites.h"
#include "platform/foundation/NSError.h"

struct AVIOContext;

// The room's size: the index of 45 to 60 minutes at 30 frames a second (a
// 10-minute recording's takes 354 kB).
constexpr int64_t kIndexRoomBytes = 2 << 20;

// Leaves the room, an empty free box, after the header (ftyp, then the
// fragmented moov) that `output` has just written to the file at `path`, and
// moves `output` past it. Gives its offset, or -1, leaving the file as it
// was, when the file does not start that way or may not grow so far.
int64_t reserveIndexRoom(AVIOContext* output, const std::string& path);

enum class IndexInPlace {
  Done,       // the file at `path` is a regular MP4
  Untouched,  // it is still the fragmented file it was; `error` says why
  Failed,     // a write failed midway; mendIndexInPlace can complete it
};
// Puts `index` (see regularIndexFor) into the room at `roomAt` of the
// completed fragmented file at `path` and retires the fragments' boxes.
// `steps` below 4 stops after that step, as a finish cut short would; only
// tests ask for that, and for `writes` other than the file's own.
IndexInPlace putIndexInPlace(const std::string& path, int64_t roomAt, const std::string& index, NSErrorRef& error,
                             int steps = 4, FileWrites& writes = FileWrites::direct());

// For a file whose finish in place was cut short after step 3: retires the
// fragments' boxes that still follow its regular index. True when it did;
// false when the file needed nothing (or cannot be opened for writing).
bool mendIndexInPlace(const std::string& path);
