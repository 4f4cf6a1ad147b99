#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

// Copies every packet of the (fragmented) MP4 at `source` into a regular MP4
// at `destination`, without re-encoding. `primingSamples` gives, per stream,
// the encoder's leading samples that are not part of the media (AAC's
// priming); they move before time 0, where the file's edit list hides them.
// A fragmented file cannot say so, which is why they are put back here.
// Null on success; on failure the partial destination is removed.
NSErrorRef remuxToRegularMp4(const std::string& source, const std::string& destination,
                             const std::vector<int64_t>& primingSamples);
