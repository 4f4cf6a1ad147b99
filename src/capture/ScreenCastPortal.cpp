/*
 * Negotiates a screen cast with the desktop portal over the session bus, ending with a PipeWire
 * descriptor and the node to read. startScreenCast() first asks for the interface version, then
 * openSession() goes through CreateSession, SelectSources, Start and OpenPipeWireRemote, the later
 * calls naming the session by the handle the first one returned. The session object owns the bus,
 * the handle and the descriptor, so dropping it at any failure also closes the portal's session.
 * When the portal refuses a kept choice, the whole walk is done once more on a new bus connection
 * without the token.
 */
#include "capture/ScreenCastPortal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/BackendNudge.h"
#include "capture/PortalAdvice.h"
#include "capture/PortalRequests.h"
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

enum SourceType : uint32_t { kMonitor = 1, kWindow = 2 };
// These are bits: AvailableCursorModes is a mask of them, so a value of 3 offers both and
// `cursorModes & kEmbedded` tests for one.
enum CursorMode : uint32_t { kHidden = 1, kEmbedded = 2 };
constexpr uint32_t kPersistUntilRevoked = 2;

// The portal's ScreenCast version, asked of the portal itself, so that the
// bus starts it when it is installed but not running (as it usually is); 0
// with `why` saying what is missing and what to do.
uint32_t screenCastVersion(sd_bus* bus, std::string& why) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get");
  // The first failing step leaves its code in r and the later ones are skipped, so the cases below
  // judge the earliest failure.
  if (r >= 0) r = sd_bus_message_append(call, "ss", kScreenCast, "version");
  Message asked(call);
  if (r >= 0) r = callNudgingBackends(bus, call, kStartTimeout, kNudgeEvery, &failure, &reply);
  Message replied(reply);
  // A reply that cannot be read counts as version 0 while r stays non-negative, which leads to the
  // last case below.
  if (r >= 0 && sd_bus_message_read(reply, "v", "u", &version) <= 0) version = 0;
  auto advice = [] {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return screenCastAdvice(desktop ? desktop : "", installedPortals());
  };
  // Compares by prefix, so that one name covers a family: "org.freedesktop.DBus.Error.Spawn" also
  // matches Spawn.ExecFailed and Spawn.ChildExited.
  auto named = [&](const char* prefix) { return failure.name && std::strncmp(failure.name, prefix, std::strlen(prefix)) == 0; };
  // The order of the cases matters. An error such as ServiceUnknown also meets the general `r < 0`
  // test further down, and would lose its advice to install the portal if that came first.
  if (version > 0) {
    // Offered.
  } else if (r == -ETIMEDOUT) {
    why = "The desktop portal did not answer within " + std::to_string(kStartTimeout.count()) +
          " s; it may be stuck starting its backend: restart it with `systemctl --user restart xdg-desktop-portal`";
  } else if (named(SD_BUS_ERROR_SERVICE_UNKNOWN) || named(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
             named("org.freedesktop.DBus.Error.Spawn")) {
    why = std::string("No desktop portal on the session bus, and the bus could not start one (") +
          busErrorText(failure, r) + "): install xdg-desktop-portal; and " + advice();
  } else if (r < 0 && failure.name && !named("org.freedesktop.DBus.Error.Unknown") &&
             !named(SD_BUS_ERROR_INVALID_ARGS)) {
    why = std::string("The desktop portal failed to say whether it offers screen casts: ") + busErrorText(failure, r);
  } else {
    // Errors like UnknownInterface, UnknownProperty or InvalidArgs end here: the portal did
    // answer, but does not know the ScreenCast interface. A failure without an error name ends
    // here too.
    why = std::string("The desktop portal offers no screen cast (") + kScreenCast + "): " + advice();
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
  Message replied(reply);
  // `owner` points into the reply's memory; the returned string is a copy made before `replied`
  // goes out of scope.
  if (r >= 0 && sd_bus_message_read(reply, "s", &owner) > 0 && owner) return owner;
  return "";
}

BusPtr portalBus(std::string& why) {
  int code = 0;
  BusPtr bus = openSessionBus(kStartTimeout, code);
  if (!bus) why = std::string("No D-Bus session bus to reach the desktop portal: ") + std::strerror(-code);
  return bus;
}

// Turns a portal answer into the text the user reads. `step` must fit into "could not ... the
// screen cast", hence phrases like "select the source of". For kFailed, answer.why continues the
// sentence: "answered 'create' without a session_handle" follows "The desktop portal".
NSErrorRef refusal(const Answer& answer, const std::string& step) {
  switch (answer.code) {
    case 1:
      return sourceError("Screen sharing was cancelled in the desktop's dialog; nothing was recorded");
    case 2: {
      const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
      std::string backend = screenCastBackendNote(desktop ? desktop : "", installedPortals());
      return sourceError("The desktop portal could not " + step + " the screen cast (the desktop ended it; " +
                         (backend.empty() ? "its portal backend's log says why" : backend) + ")");
    }
    case Answer::kFailed:
      return sourceError("The desktop portal " + answer.why);
    default:
      return sourceError("The desktop portal answered '" + step + "' with the unknown response code " +
                         std::to_string(answer.code));
  }
}

// One session from CreateSession to the PipeWire connection; null with
// `error`, and `selection` the answer to SelectSources when that failed.
std::unique_ptr<ScreenCastSession> openSession(const ScreenCastRequest& request, BusPtr bus, uint32_t version,
                                               NSErrorRef& error, Answer& selection) {
  auto session = std::make_unique<ScreenCastSession>();
  // The session owns the bus from here on, so once a handle is known every early return below
  // closes the portal's session through the destructor.
  session->bus = std::move(bus);
  sd_bus* b = session->bus.get();
  std::string owner = portalOwner(b);
  if (owner.empty()) {
    error = sourceError("The desktop portal left the session bus as it was asked for a screen cast");
    return nullptr;
  }
  uint32_t cursorModes = 0;
  // The result is not checked: if the property cannot be read, cursorModes stays 0, no cursor_mode
  // is sent, and a request without the pointer logs the warning below.
  sd_bus_get_property_trivial(b, kPortal, kPath, kScreenCast, "AvailableCursorModes", nullptr, 'u', &cursorModes);
  PortalRequests portal(b, owner, request.cancelled ? request.cancelled : [] { return false; });

  std::string sessionToken = "scr" + std::to_string(::getpid());
  Answer answer = portal.request(
      "CreateSession", "create", request.stepTimeout, nullptr,
      [&](Arguments& a) { a.add("{sv}", "session_handle_token", "s", sessionToken.c_str()); },
      [&](const std::string& key, sd_bus_message* m) -> std::string {
        // The parser returns "" when content and otherwise the complaint. A key it does not use
        // must still have its value skipped, or the reading position would not reach the next
        // entry.
        if (key != "session_handle") return sd_bus_message_skip(m, "v") < 0 ? "'" + key + "' is malformed" : "";
        if (!readText(m, session->handle)) return "its session_handle is not a string";
        return "";
      });
  // The later calls address the session by its handle, so a success without one is turned into a
  // failure here.
  if (answer.code == 0 && session->handle.empty()) {
    answer.code = Answer::kFailed;
    answer.why = "answered 'create' without a session_handle";
  }
  // The comma operator sets `error` first and then returns null; the other one-line returns work
  // the same way.
  if (answer.code != 0) return error = refusal(answer, "create"), nullptr;

  selection = portal.request(
      "SelectSources", "select the source of", request.dialogTimeout,
      [&](Arguments& a) { a.add("o", session->handle.c_str()); },
      [&](Arguments& a) {
        a.add("{sv}", "types", "u", request.window ? kWindow : kMonitor).add("{sv}", "multiple", "b", 0);
        uint32_t cursor = request.cursor ? kEmbedded : kHidden;
        // A mode the portal does not offer is left out of the request. With AvailableCursorModes
        // at 1 and the pointer wanted, 1 & 2 is 0 and the portal picks the mode itself.
        if (cursorModes & cursor) a.add("{sv}", "cursor_mode", "u", cursor);
        // persist_mode and restore_token belong to version 4 of the interface; with an older
        // portal a kept token goes unused.
        if (version >= 4) {
          a.add("{sv}", "persist_mode", "u", kPersistUntilRevoked);
          if (request.restoreToken) a.add("{sv}", "restore_token", "s", request.restoreToken->c_str());
        }
      },
      nullptr);
  if (selection.code != 0) return error = refusal(selection, "select the source of"), nullptr;
  if (!request.cursor && !(cursorModes & kHidden)) {
    logWarning("the desktop portal cannot leave the pointer out; it is recorded");
  }

  // Tells an answer with no stream from one whose node was read. An empty list, or no "streams"
  // key at all, passes the parser and is reported after the call.
  bool haveStream = false;
  answer = portal.request(
      "Start", "start", request.dialogTimeout, [&](Arguments& a) { a.add("os", session->handle.c_str(), ""); },
      nullptr, [&](const std::string& key, sd_bus_message* m) -> std::string {
        if (key == "restore_token") {
          std::string token;
          if (!readText(m, token)) return "its restore_token is not a string";
          // A token of another form is dropped without failing the cast; restoreToken then stays
          // unset and the caller has nothing to keep.
          if (wellFormedRestoreToken(token)) session->restoreToken = token;
          return "";
        }
        if (key != "streams") return sd_bus_message_skip(m, "v") < 0 ? "'" + key + "' is malformed" : "";
        if (variantType(m) != "a(ua{sv})") return "its streams are not a list of (node, properties)";
        if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0 ||
            sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) {
          return "its streams are malformed";
        }
        // One stream was asked for; the first is taken.
        if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
          haveStream = sd_bus_message_read(m, "u", &session->node) > 0 && sd_bus_message_skip(m, "a{sv}") >= 0 &&
                       sd_bus_message_exit_container(m) >= 0;
          if (!haveStream) return "its first stream is malformed";
        }
        // A container can be left only once it is read to its end, so further streams are skipped
        // before the array and then the variant around it are closed.
        while (sd_bus_message_skip(m, "(ua{sv})") > 0) {}
        if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) {
          return "its streams are malformed";
        }
        return "";
      });
  if (answer.code != 0) return error = refusal(answer, "start"), nullptr;
  if (!haveStream) {
    error = sourceError("The desktop portal started the screen cast without a stream");
    return nullptr;
  }

  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  // The trailing 0 is the number of entries in the empty options dictionary that "a{sv}" calls
  // for.
  int r = sd_bus_call_method(b, kPortal, kPath, kScreenCast, "OpenPipeWireRemote", &failure, &reply, "oa{sv}",
                             session->handle.c_str(), 0);
  Message replied(reply);
  int fd = -1;
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
    // The descriptor read from the message belongs to the message and is closed with it, so the
    // session keeps a duplicate. The 3 keeps that duplicate clear of standard input, output and
    // error.
    session->pipewireFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  if (session->pipewireFd < 0) {
    // The text is made before sd_bus_error_free(), which releases the strings that `failure`
    // holds.
    std::string why = r < 0 ? busErrorText(failure, r) : "its answer holds no connection";
    sd_bus_error_free(&failure);
    error = sourceError("The desktop portal gave no PipeWire connection (" + why +
                        "): PipeWire and WirePlumber must run in your session; start them with "
                        "`systemctl --user start pipewire wireplumber`");
    return nullptr;
  }
  sd_bus_error_free(&failure);
  return session;
}

}  // namespace

bool wellFormedRestoreToken(const std::string& token) {
  // 8-4-4-4-12 hexadecimal digits, as portals make them.
  if (token.size() != 36) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, then 18 and 23. Hexadecimal
    // digits of either case pass elsewhere.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}

// Asks for the version only and creates no session, so no dialog appears.
bool screenCastOffered(std::string& why) {
  BusPtr bus = portalBus(why);
  return bus && screenCastVersion(bus.get(), why) > 0;
}

// The descriptor is closed only if nobody took it over by setting the field to -1. The bus member
// outlives this body, so the Close call still has its connection; without a handle there is no
// session to close.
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
  uint32_t version = bus ? screenCastVersion(bus.get(), why) : 0;
  if (version == 0) {
    error = sourceError(why);
    return nullptr;
  }
  // A copy, since the second attempt drops the token and the caller's request is const.
  ScreenCastRequest asked = request;
  Answer selection;
  auto session = openSession(asked, std::move(bus), version, error, selection);
  // A kept choice the portal refuses is dropped, and the user asked again.
  if (!session && asked.restoreToken && (selection.code == 2 || selection.refused)) {
    logNote("the desktop portal refused the kept screen-sharing choice (" + describe(error) +
            "); the desktop asks again");
    asked.restoreToken.reset();
    // Cleared after the log line above has used it, so that a successful second attempt does not
    // leave the first one's error behind.
    error = nullptr;
    // The first connection was moved into the failed session and went with it, so the second
    // attempt needs a new one.
    bus = portalBus(why);
    if (!bus) return error = sourceError(why), nullptr;
    session = openSession(asked, std::move(bus), version, error, selection);
    if (session) session->restoreTokenRefused = true;
  }
  return session;
}
