#pragma once
#include <memory>

#include "platform/broadcast/BroadcastOptions.h"
#include "platform/broadcast/sources/SampleSource.h"
#include "platform/foundation/NSError.h"

// The source that `options` names: "test", "file:PATH" or "screen[:DISPLAY]".
// Null with `error` set when it cannot be opened.
std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, NSErrorRef& error);
