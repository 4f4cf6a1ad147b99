#pragma once
// What the session bus knows of the portal and its backends: whether one
// runs, and why a backend does not. The portal starts its backends through
// the bus when it starts itself; one that failed to start is then simply
// missing from the portal, which says why only in its own log. Asking the
// bus to start the backend again gives the same answer the portal had.
// Everything here runs on the thread that owns the bus connection.

#include <systemd/sd-bus.h>

#include <string>

#include "capture/wayland/PortalAdvice.h"

namespace portal {

// Whether `name` has an owner on the bus.
bool nameOwned(sd_bus* bus, const std::string& name);

// Why `backend` does not run: what the bus answers when asked to start it
// ("Process ... exited with status 1", "... not provided by any .service
// files"); "" when it runs, or starts now. Waits a few seconds at most.
std::string whyNotRunning(sd_bus* bus, const InstalledPortal& backend);

}  // namespace portal
