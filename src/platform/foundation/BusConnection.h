#pragma once
// Connections to the D-Bus session bus (DBUS_SESSION_BUS_ADDRESS) with waits
// that end. sd-bus's own flush and close wait, without a limit, for a bus that
// has stopped answering; these never do.

#include <chrono>
#include <memory>

struct sd_bus;

struct BusCloser {
  // Closes without flushing: whatever is still queued is given up.
  void operator()(sd_bus* bus) const;
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Opens a connection to the session bus, set up within `callTimeout`, whose
// method calls give up after `callTimeout`; null with `errorCode` (a negative
// errno) when there is no bus or it does not answer in time.
BusPtr openSessionBus(std::chrono::microseconds callTimeout, int& errorCode);

// Sends what is queued on `bus` (connecting first if need be) within
// `timeout`; false when the bus did not take it in time or the connection broke.
bool flushWithin(sd_bus* bus, std::chrono::microseconds timeout);
