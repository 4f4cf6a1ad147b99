#pragma once
#include <functional>
#include <memory>

#include "platform/broadcast/BroadcastOptions.h"
#include "platform/broadcast/sources/SampleSource.h"
#include "platform/foundation/NSError.h"

// The source that `options` names: "test", "file:PATH" or "screen[:DISPLAY]".
// Null with `error` set when it cannot be opened. `cancelled` tells an
// opening that waits for the user (a window to click) that a stop came.
std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, const std::function<bool()>& cancelled,
                                               NSErrorRef& error);
