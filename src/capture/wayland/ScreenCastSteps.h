#pragma once
// The steps of a screen cast through the desktop portal, one function each,
// in their order: CreateSession, SelectSources (which may show the desktop's
// dialog), Start (which may too), OpenPipeWireRemote. Each step's Response is
// read by a check of its own, which says what a portal answered wrong. All
// run on the thread that owns the bus connection.

#include <cstdint>
#include <optional>
#include <string>

#include "capture/wayland/PortalRequests.h"
#include "capture/wayland/ScreenCastRequest.h"

namespace portal {

// The steps as the user is told of them ("could not <step> the screen cast").
inline constexpr const char* kCreate = "create";
inline constexpr const char* kSelect = "select the source of";
inline constexpr const char* kStart = "start";

// What Start gives.
struct StartedCast {
  std::optional<uint32_t> node;             // the PipeWire node of the first stream
  std::optional<std::string> restoreToken;  // a well-formed one, when the portal gave it
};

// CreateSession: `handle` the session's object on success.
Answer createSession(Requests& portal, const ScreenCastRequest& request, std::string& handle);
// How the portal gives the pointer (its cursor_mode).
enum CursorMode : uint32_t { kHidden = 1, kEmbedded = 2, kMetadata = 4 };

// The pointer's mode to ask of a portal that offers `available` (its
// AvailableCursorModes): with the pointer, beside the picture where it
// offers that (drawn in here, alike on every desktop), else drawn in by the
// desktop; without it, left out, else beside the picture (and not drawn).
// 0 when nothing offered fits: none is asked, and the desktop does as it
// does by default.
uint32_t cursorModeFor(bool cursor, uint32_t available);

// SelectSources: a monitor or a window, the pointer in `cursorMode` (none
// asked when 0), and with a portal of `version` 4 or later the choice kept
// (and `request`'s kept choice offered).
Answer selectSources(Requests& portal, const ScreenCastRequest& request, const std::string& handle,
                     uint32_t cursorMode, uint32_t version);
// Start: the stream, and the token that keeps the user's choice.
Answer startCast(Requests& portal, const ScreenCastRequest& request, const std::string& handle,
                 StartedCast& started);
// OpenPipeWireRemote: a descriptor of our own (close-on-exec) for the
// PipeWire connection that sees the stream; -1 with `error` saying what to do.
int openPipeWireRemote(sd_bus* bus, const std::string& handle, NSErrorRef& error);

// The checks of CreateSession's and Start's Responses: each fails (kFailed)
// when what the step must give is missing or of the wrong type.
Answer sessionCreated(sd_bus_message* response, std::string& handle);
Answer castStarted(sd_bus_message* response, StartedCast& started);

}  // namespace portal
