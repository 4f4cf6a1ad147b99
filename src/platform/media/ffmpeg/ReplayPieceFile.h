#pragma once
// A piece of a replay broadcast as a regular MP4: its tracks as the
// recording's (codec, time base, title and handler name), every packet moved
// so that the piece starts at 0 with its key frame, the index first.

#include <string>

#include "platform/foundation/NSError.h"
#include "platform/media/ffmpeg/ReplayRing.h"

// Writes `piece` to `path` (a new file, or one opened through /proc). False
// with `error` set on failure; what was written stays for the caller.
bool writeReplayPiece(const ReplayPiece& piece, const std::string& path, NSErrorRef& error);
