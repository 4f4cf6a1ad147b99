#pragma once
#include <string>

#include "platform/foundation/NSError.h"

// Copies every packet of the (fragmented) MP4 at `source` into a regular MP4
// at `destination`, without re-encoding. Null on success; on failure the
// partial destination is removed.
NSErrorRef remuxToRegularMp4(const std::string& source, const std::string& destination);
