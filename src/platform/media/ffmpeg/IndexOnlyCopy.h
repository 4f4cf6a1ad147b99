#pragma once
// The index a long recording is finished with in place (Mp4IndexRoom.h).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

// The index (the moov box) of a regular MP4 holding the packets of the
// fragmented MP4 at `source` where they lie in it, with the priming put
// before 0 as remuxToRegularMp4 does: put in that file, in place of its
// fragments' indexes, it makes the file regular without moving the media.
// Reads the fragments' indexes only (IndexSource), never a packet's data.
// On failure, false with `error` set.
bool regularIndexFor(const std::string& source, const std::vector<int64_t>& primingSamples, std::string& index,
                     NSErrorRef& error);
