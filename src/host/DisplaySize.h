#pragma once
// The size of an X11 display's screen, as a recording of it would capture
// it, for a host app that shows what the recorder makes of its settings
// (scr-host settings). Apart from the capture's headers, so that the host
// apps ask without them.

#include <optional>
#include <string>

#include "platform/foundation/CGGeometry.h"

// The pixel size of `display`'s default screen; absent when it does not
// answer or refuses this user. Says nothing on stderr; for a single-threaded
// caller (it quiets stderr while it connects).
std::optional<CGSize> x11DisplaySize(const std::string& display);
