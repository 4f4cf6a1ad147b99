/*
 * Asks the bus daemon whether a name has an owner and, if a backend's has none, has the daemon
 * start it and returns the error as text. Each call runs only while `r` is not negative, so the
 * first failure is the one told.
 */
#include "capture/wayland/PortalBackend.h"

#include "capture/wayland/PortalRequests.h"

namespace portal {

namespace {

// sd_bus_call takes microseconds, so this is ten seconds.
constexpr uint64_t kMostStartMicroseconds = 10'000'000;

}  // namespace

bool nameOwned(sd_bus* bus, const std::string& name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", name.c_str());
  Message replied(reply);
  // A failed call or unreadable reply counts as not owned, which leads whyNotRunning to try a
  // start.
  return r >= 0 && sd_bus_message_read(reply, "b", &owned) > 0 && owned;
}

std::string whyNotRunning(sd_bus* bus, const InstalledPortal& backend) {
  if (backend.busName.empty()) return "its portal file names no DBusName";
  if (nameOwned(bus, backend.busName)) return "";
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "StartServiceByName");
  Message asked(call);
  if (r >= 0) r = sd_bus_message_append(call, "su", backend.busName.c_str(), 0u);
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, kMostStartMicroseconds, &failure, &reply);
  Message replied(reply);
  std::string why = r < 0 ? busErrorText(failure, r) : "";
  // Freed after its text was copied into `why`.
  sd_bus_error_free(&failure);
  return why;
}

}  // namespace portal
