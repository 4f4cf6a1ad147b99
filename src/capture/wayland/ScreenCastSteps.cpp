/*
 * Carries out the portal calls of one screen cast, in the order create, select, start, open. The
 * handle that createSession fills in is passed to the later three, so none of them can go first.
 * The first three go through Requests and return an Answer, whose code 0 lets the caller go on;
 * the replies to create and start are parsed here by key, with unknown keys skipped. The last is a
 * plain method call that returns a file descriptor.
 */
#include "capture/wayland/ScreenCastSteps.h"

#include <fcntl.h>
#include <unistd.h>

#include "capture/SourceError.h"
#include "platform/foundation/Log.h"

namespace portal {

namespace {

enum SourceType : uint32_t { kMonitor = 1, kWindow = 2 };
constexpr uint32_t kPersistUntilRevoked = 2;

// Reads the streams (a(ua{sv})) at the read position into the node of the
// first, when there is one: one was asked for. What was wrong, or "".
std::string readFirstStream(sd_bus_message* m, std::optional<uint32_t>& node) {
  if (variantType(m) != "a(ua{sv})") return "its streams are not a list of (node, properties)";
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0 ||
      sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) {
    return "its streams are malformed";
  }
  // Entering gives 0 at the end of the array, so an empty list is no error here: `node` stays
  // unset and castStarted turns that into a failure.
  if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    uint32_t first = 0;
    if (sd_bus_message_read(m, "u", &first) <= 0 || sd_bus_message_skip(m, "a{sv}") < 0 ||
        sd_bus_message_exit_container(m) < 0) {
      return "its first stream is malformed";
    }
    node = first;
  }
  // sd-bus refuses to leave a container with unread items, so further streams are skipped before
  // the array, then the variant, are left.
  while (sd_bus_message_skip(m, "(ua{sv})") > 0) {}
  if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) {
    return "its streams are malformed";
  }
  return "";
}

}  // namespace

Answer sessionCreated(sd_bus_message* response, std::string& handle) {
  Answer answer = answerOf(response, kCreate, [&](const std::string& key, sd_bus_message* m) -> std::string {
    if (key != "session_handle") return skipResult(key, m);
    if (!readText(m, handle)) return "its session_handle is not a string";
    return "";
  });
  if (answer.code == 0 && handle.empty()) return Answer::failed("answered 'create' without a session_handle");
  return answer;
}

Answer castStarted(sd_bus_message* response, StartedCast& started) {
  Answer answer = answerOf(response, kStart, [&](const std::string& key, sd_bus_message* m) -> std::string {
    if (key == "streams") return readFirstStream(m, started.node);
    if (key != "restore_token") return skipResult(key, m);
    std::string token;
    if (!readText(m, token)) return "its restore_token is not a string";
    // A malformed token does not fail the cast: it goes on with no token to keep.
    if (wellFormedRestoreToken(token)) started.restoreToken = token;
    return "";
  });
  if (answer.code == 0 && !started.node) return Answer::failed("started the screen cast without a stream");
  return answer;
}

Answer createSession(Requests& portal, const ScreenCastRequest& request, std::string& handle) {
  std::string sessionToken = "scr" + std::to_string(::getpid());
  return portal.request(
      "CreateSession", kCreate, request.stepTimeout, nullptr,
      [&](Arguments& a) { a.add("{sv}", "session_handle_token", "s", sessionToken.c_str()); },
      [&](sd_bus_message* response) { return sessionCreated(response, handle); });
}

// Picks one mode out of the `available` bits: with the cursor wanted and only kEmbedded offered,
// kMetadata fails the test and kEmbedded is returned. 0 means neither suits, and selectSources
// then sends no cursor_mode.
uint32_t cursorModeFor(bool cursor, uint32_t available) {
  const uint32_t preferred = cursor ? kMetadata : kHidden;
  const uint32_t otherwise = cursor ? kEmbedded : kMetadata;
  return available & preferred ? preferred : available & otherwise ? otherwise : 0;
}

Answer selectSources(Requests& portal, const ScreenCastRequest& request, const std::string& handle,
                     uint32_t cursorMode, uint32_t version) {
  Answer answer = portal.request(
      "SelectSources", kSelect, request.dialogTimeout, [&](Arguments& a) { a.add("o", handle.c_str()); },
      [&](Arguments& a) {
        a.add("{sv}", "types", "u", request.window ? kWindow : kMonitor).add("{sv}", "multiple", "b", 0);
        if (cursorMode != 0) a.add("{sv}", "cursor_mode", "u", cursorMode);
        // Below version 4 a kept token is left out without an error, and the portal gets no
        // request to persist the choice.
        if (version >= 4) {
          a.add("{sv}", "persist_mode", "u", kPersistUntilRevoked);
          if (request.restoreToken) a.add("{sv}", "restore_token", "s", request.restoreToken->c_str());
        }
      },
      nullptr);
  // kMetadata needs no warning: the pointer then comes beside the picture and can be left undrawn.
  if (answer.code == 0 && !request.cursor && cursorMode != kHidden && cursorMode != kMetadata) {
    logWarning("the desktop portal cannot leave the pointer out; it is recorded");
  }
  return answer;
}

Answer startCast(Requests& portal, const ScreenCastRequest& request, const std::string& handle,
                 StartedCast& started) {
  return portal.request(
      "Start", kStart, request.dialogTimeout, [&](Arguments& a) { a.add("os", handle.c_str(), ""); }, nullptr,
      [&](sd_bus_message* response) { return castStarted(response, started); });
}

// Returns a descriptor the caller must close, or -1 with `error` set.
int openPipeWireRemote(sd_bus* bus, const std::string& handle, NSErrorRef& error) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, kName, kPath, kScreenCast, "OpenPipeWireRemote", &failure, &reply, "oa{sv}",
                             handle.c_str(), 0);
  Message replied(reply);
  int fd = -1, ours = -1;
  // The reply owns `fd` and closes it when freed, so a duplicate is kept; it is numbered 3 or
  // higher, clear of the standard streams, and is not inherited across exec.
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) ours = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (ours < 0) {
    std::string why = r < 0 ? busErrorText(failure, r) : "its answer holds no connection";
    error = sourceError("The desktop portal gave no PipeWire connection (" + why +
                        "): PipeWire and WirePlumber must run in your session; start them with "
                        "`systemctl --user start pipewire wireplumber`");
  }
  sd_bus_error_free(&failure);
  return ours;
}

}  // namespace portal
