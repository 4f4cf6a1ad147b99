#pragma once
// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast on the
// session bus): how a Wayland desktop lets an application record its screen.
// The user picks a monitor or a window in the desktop's dialog, once; the
// portal then hands over a PipeWire connection and the stream's node.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/wayland/ScreenCastRequest.h"
#include "platform/foundation/BusConnection.h"
#include "platform/foundation/NSError.h"

struct ScreenCastSession {
  BusPtr bus;
  std::string handle;  // the portal's session object
  uint32_t node = 0;   // the PipeWire node of the stream
  int pipewireFd = -1; // a connection to PipeWire that sees the stream
  std::optional<std::string> restoreToken;  // for the next session, without asking
  bool restoreTokenRefused = false;         // the portal refused the one it was given
  bool pointerBeside = false;               // the pointer comes beside the picture, not in it
  ~ScreenCastSession();  // closes the session and the connection
};

// Whether the session bus has a portal that offers screen casts (started on
// demand, as the bus does for it); `why` says what is missing when not.
bool screenCastOffered(std::string& why);

// Asks the portal for a screen cast; null with `error` saying why: no portal
// on the bus, no ScreenCast in it, the dialog cancelled, the portal failed or
// answered what it should not. A restore token the portal refuses is dropped
// and the user asked again. A portal this call started (and with it its
// backend) whose backend ends a step is asked once more a second later: a
// backend that has just started may not know the desktop's screens yet.
std::unique_ptr<ScreenCastSession> startScreenCast(const ScreenCastRequest& request, NSErrorRef& error);
