#include "platform/foundation/BusConnection.h"

#include <systemd/sd-bus.h>

#include <cerrno>

void BusCloser::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

BusPtr openSessionBus(std::chrono::microseconds callTimeout, int& errorCode) {
  sd_bus* raw = nullptr;
  errorCode = sd_bus_open_user(&raw);
  if (errorCode < 0) return nullptr;
  BusPtr bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), static_cast<uint64_t>(callTimeout.count()));
  // sd-bus waits without a limit for a new connection to be set up before
  // its first call; this waits at most as long as a call may take.
  if (!flushWithin(bus.get(), callTimeout)) {
    errorCode = -ETIMEDOUT;
    return nullptr;
  }
  return bus;
}

bool flushWithin(sd_bus* bus, std::chrono::microseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) < 0) return false;
    if (queued == 0 && sd_bus_is_ready(bus) > 0) return true;
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) return false;
  }
}
