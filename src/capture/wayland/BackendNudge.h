#pragma once
// A call to the desktop portal that may have the bus start the portal and
// its backend. A backend built on sd-bus that reads its first call while it
// takes its name (xdg-desktop-portal-wlr 0.7 does) leaves that call queued
// and waits for its socket to wake it, which nothing does: the portal,
// which waits on that call as it starts, never answers. So while no answer
// has come, each portal backend on the bus is pinged now and then; a ping
// wakes such a backend, which then answers what it holds. Backends that
// answer their calls see only a ping.

#include <systemd/sd-bus.h>

#include <chrono>

namespace portal {

// Sends `call` and waits up to `timeout` for its reply, as sd_bus_call does
// (the same return value, `failure` and `reply`), pinging the backends each
// `nudgeEvery` until it comes.
int callNudgingBackends(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds nudgeEvery, sd_bus_error* failure, sd_bus_message** reply);

}  // namespace portal
