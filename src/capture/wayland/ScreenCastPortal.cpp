#include "capture/wayland/ScreenCastPortal.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "capture/wayland/BackendNudge.h"
#include "capture/wayland/PortalAdvice.h"
#include "capture/wayland/PortalBackend.h"
#include "capture/wayland/PortalRequests.h"
#include "capture/wayland/ScreenCastSteps.h"
#include "capture/SourceError.h"
#include "platform/foundation/Log.h"

namespace {

using portal::kPath;
using portal::kScreenCast;
constexpr const char* kPortal = portal::kName;
// The first call may have the bus start the portal, which starts its backend.
constexpr auto kStartTimeout = std::chrono::seconds(25);
// How long a portal may take to start before its backends are woken.
constexpr auto kNudgeEvery = std::chrono::seconds(2);
// How long a backend that just started is given before it is asked again.
constexpr auto kStartingBackendWait = std::chrono::seconds(1);

// The portal's ScreenCast version, asked of the portal itself, so that the
// bus starts it when it is installed but not running (as it usually is); 0
// with `why` saying what is missing and what to do.
uint32_t screenCastVersion(sd_bus* bus, std::string& why) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(call, "ss", kScreenCast, "version");
  portal::Message asked(call);
  if (r >= 0) r = portal::callNudgingBackends(bus, call, kStartTimeout, kNudgeEvery, &failure, &reply);
  portal::Message replied(reply);
  if (r >= 0 && sd_bus_message_read(reply, "v", "u", &version) <= 0) version = 0;
  auto advice = [] { return portal::screenCastAdvice(portal::currentDesktop(), portal::installedPortals()); };
  auto named = [&](const char* prefix) { return failure.name && std::strncmp(failure.name, prefix, std::strlen(prefix)) == 0; };
  if (version > 0) {
    // Offered.
  } else if (r == -ETIMEDOUT) {
    why = "The desktop portal did not answer within " + std::to_string(kStartTimeout.count()) +
          " s; it may be stuck starting its backend: restart it with `systemctl --user restart xdg-desktop-portal`";
  } else if (named(SD_BUS_ERROR_SERVICE_UNKNOWN) || named(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
             named("org.freedesktop.DBus.Error.Spawn")) {
    why = std::string("No desktop portal on the session bus, and the bus could not start one (") +
          portal::busErrorText(failure, r) + "): install xdg-desktop-portal; and " + advice();
  } else if (r < 0 && failure.name && !named("org.freedesktop.DBus.Error.Unknown") &&
             !named(SD_BUS_ERROR_INVALID_ARGS)) {
    why = std::string("The desktop portal failed to say whether it offers screen casts: ") + portal::busErrorText(failure, r);
  } else {
    // The portal leaves out a backend that failed to start; the bus says why.
    const std::string desktop = portal::currentDesktop();
    const auto installed = portal::installedPortals();
    bool own = false;
    const portal::InstalledPortal* backend = portal::screenCastBackend(desktop, installed, &own);
    const std::string failure = backend && own ? portal::whyNotRunning(bus, *backend) : "";
    why = std::string("The desktop portal offers no screen cast (") + kScreenCast +
          "): " + portal::screenCastAdvice(desktop, installed, failure);
  }
  sd_bus_error_free(&failure);
  return version;
}

// The portal's unique name, whose signals alone are believed; "" when gone.
std::string portalOwner(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", nullptr, &reply, "s", kPortal);
  portal::Message replied(reply);
  if (r >= 0 && sd_bus_message_read(reply, "s", &owner) > 0 && owner) return owner;
  return "";
}

BusPtr portalBus(std::string& why) {
  int code = 0;
  BusPtr bus = openSessionBus(kStartTimeout, code);
  if (!bus) why = std::string("No D-Bus session bus to reach the desktop portal: ") + std::strerror(-code);
  return bus;
}

// What is known of why the desktop ended a step: the backend the portal
// used, and whether it left the bus meanwhile (it exited or crashed).
std::string whyEnded(sd_bus* bus) {
  const std::string desktop = portal::currentDesktop();
  const auto installed = portal::installedPortals();
  bool own = false;
  const portal::InstalledPortal* backend = portal::screenCastBackend(desktop, installed, &own);
  if (backend && own && !backend->busName.empty() && !portal::nameOwned(bus, backend->busName)) {
    return "its backend " + backend->name + " (" + backend->busName +
           ") left the session bus meanwhile: it exited or crashed, and its log says why";
  }
  return portal::screenCastBackendNote(desktop, installed);
}

// A step that did not answer 0: its answer and its name.
struct Refused {
  portal::Answer answer;
  std::string step;
};

// One session from CreateSession to the PipeWire connection; null with
// `error`, and `refused` the step that failed when one did.
std::unique_ptr<ScreenCastSession> openSession(const ScreenCastRequest& request, BusPtr bus, uint32_t version,
                                               NSErrorRef& error, Refused& refused) {
  auto session = std::make_unique<ScreenCastSession>();
  session->bus = std::move(bus);
  sd_bus* b = session->bus.get();
  std::string owner = portalOwner(b);
  if (owner.empty()) {
    error = sourceError("The desktop portal left the session bus as it was asked for a screen cast");
    return nullptr;
  }
  uint32_t cursorModes = 0;
  sd_bus_get_property_trivial(b, kPortal, kPath, kScreenCast, "AvailableCursorModes", nullptr, 'u', &cursorModes);
  const uint32_t cursorMode = portal::cursorModeFor(request.cursor, cursorModes);
  session->pointerBeside = cursorMode == portal::kMetadata;
  portal::Requests requests(b, owner, request.cancelled ? request.cancelled : [] { return false; });
  auto failed = [&](portal::Answer answer, const char* step) {
    refused = {answer, step};
    error = portal::refusal(answer, step, answer.code == 2 ? whyEnded(b) : "");
    return nullptr;
  };

  portal::Answer answer = portal::createSession(requests, request, session->handle);
  if (answer.code != 0) return failed(answer, portal::kCreate);
  answer = portal::selectSources(requests, request, session->handle, cursorMode, version);
  if (answer.code != 0) return failed(answer, portal::kSelect);
  portal::StartedCast started;
  answer = portal::startCast(requests, request, session->handle, started);
  if (answer.code != 0) return failed(answer, portal::kStart);
  session->node = *started.node;
  session->restoreToken = started.restoreToken;
  session->pipewireFd = portal::openPipeWireRemote(b, session->handle, error);
  if (session->pipewireFd < 0) return nullptr;
  return session;
}

// Waits `wait`, or less when the user stops meanwhile; whether they did.
bool stoppedWhileWaiting(const ScreenCastRequest& request, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (request.cancelled && request.cancelled()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool screenCastOffered(std::string& why) {
  BusPtr bus = portalBus(why);
  return bus && screenCastVersion(bus.get(), why) > 0;
}

ScreenCastSession::~ScreenCastSession() {
  if (pipewireFd >= 0) ::close(pipewireFd);
  // Ends the desktop's sharing indicator; a portal that does not answer
  // holds the exit for a second at most.
  sd_bus_message* close = nullptr;
  if (bus && !handle.empty() &&
      sd_bus_message_new_method_call(bus.get(), &close, kPortal, handle.c_str(), "org.freedesktop.portal.Session",
                                     "Close") >= 0) {
    sd_bus_call(bus.get(), close, 1'000'000, nullptr, nullptr);
    sd_bus_message_unref(close);
  }
}

std::unique_ptr<ScreenCastSession> startScreenCast(const ScreenCastRequest& request, NSErrorRef& error) {
  std::string why;
  BusPtr bus = portalBus(why);
  // A portal this call starts starts its backends with it.
  const bool coldStart = bus && !portal::nameOwned(bus.get(), kPortal);
  uint32_t version = bus ? screenCastVersion(bus.get(), why) : 0;
  if (version == 0) {
    error = sourceError(why);
    return nullptr;
  }
  ScreenCastRequest asked = request;
  Refused refused;
  auto session = openSession(asked, std::move(bus), version, error, refused);
  auto askAgain = [&] {
    error = nullptr;
    refused = {};
    bus = portalBus(why);
    if (!bus) return error = sourceError(why), false;
    session = openSession(asked, std::move(bus), version, error, refused);
    if (session) session->restoreTokenRefused = asked.restoreToken != request.restoreToken;
    return session != nullptr;
  };
  // A kept choice the portal refuses is dropped, and the user asked again.
  if (!session && asked.restoreToken && refused.step == portal::kSelect &&
      (refused.answer.code == 2 || refused.answer.refused)) {
    logNote("the desktop portal refused the kept screen-sharing choice (" + describe(error) +
            "); the desktop asks again");
    asked.restoreToken.reset();
    askAgain();
  }
  // A backend started a moment ago may not know the desktop's screens yet
  // (KDE's learns them from the compositor after it has started, and may be
  // asked to start before): it is asked once more, a moment later.
  if (!session && coldStart && refused.answer.code == 2) {
    logNote("the desktop portal, just started, could not " + refused.step + " the screen cast; it is asked once more");
    if (stoppedWhileWaiting(asked, kStartingBackendWait)) return nullptr;
    if (!askAgain() && refused.answer.code == 2) error = sourceError(describe(error) + ", also when asked once more a second later");
  }
  return session;
}
