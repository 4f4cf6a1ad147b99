#pragma once
// The finish of a recording: its complete fragmented MP4 becomes a regular
// one. A short one is rewritten into a new, compact file that takes its
// place; a long one gets its index in the room left for it at the start
// (Mp4IndexRoom.h), so that its finish costs a few small writes however long
// it was. Should the rewrite fail, the fragmented file stays the recording
// when it plays.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileWrites.h"
#include "platform/foundation/NSError.h"

// Finishes the recording at `path` (`primingSamples` per track, see
// remuxToRegularMp4): in place when it has a room (`indexRoomAt` at or above
// 0) and is at least `inPlaceFrom` bytes, otherwise, or when its index does
// not fit the room, by rewriting it. True when the file at `path` is the
// recording to keep; `replacedBy` then holds the lock of the rewritten file
// when one took its place. False with `error` set when the finish in place
// failed midway (recovery completes such a file) or when the file is
// damaged.
bool finishAsRegularMp4(const std::string& path, int64_t indexRoomAt, int64_t inPlaceFrom,
                        const std::vector<int64_t>& primingSamples, std::optional<FileLock>& replacedBy,
                        NSErrorRef& error, FileWrites& inPlaceWrites = FileWrites::direct());

// Copies every packet of the (fragmented) MP4 at `source` into a regular MP4
// at `destination`, without re-encoding. `primingSamples` gives, per track,
// the encoder's leading samples that are not part of the media (AAC's
// priming); they move before time 0, where the file's edit list hides them.
// A fragmented file cannot say so, which is why they are put back here.
// On failure, false with `error` set, and the partial destination is removed.
bool remuxToRegularMp4(const std::string& source, const std::string& destination,
                       const std::vector<int64_t>& primingSamples, NSErrorRef& error);
