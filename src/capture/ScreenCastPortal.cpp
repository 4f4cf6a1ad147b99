#include "capture/ScreenCastPortal.h"
#include "platform/foundation/Log.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/SourceError.h"

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr auto kCallTimeout = std::chrono::seconds(10);

enum SourceType : uint32_t { kMonitor = 1, kWindow = 2 };
enum CursorMode : uint32_t { kHidden = 1, kEmbedded = 2 };
constexpr uint32_t kPersistUntilRevoked = 2;

const char* kInstall =
    "install xdg-desktop-portal and your desktop's backend (xdg-desktop-portal-gnome, -kde or -wlr)";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The reply of a method call, or absent with `error` from the bus.
Message call(sd_bus* bus, Message call, std::string& error) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  int r = sd_bus_call(bus, call.get(), std::chrono::microseconds(kCallTimeout).count(), &failure, &reply);
  if (r < 0) error = failure.message ? failure.message : std::strerror(-r);
  sd_bus_error_free(&failure);
  return Message(r < 0 ? nullptr : reply);
}

// Reads a{sv} results, handing each key to `read` positioned at its variant.
void readResults(sd_bus_message* m, const std::function<void(const std::string&)>& read) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    read(key ? key : "");
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// One portal request: the call names a handle token of ours, so that the
// Response signal on the request's object is listened for before the call.
class Portal {
 public:
  Portal(sd_bus* bus, std::string owner, std::function<bool()> cancelled)
      : _bus(bus), _owner(std::move(owner)), _cancelled(std::move(cancelled)) {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    _sender = unique ? unique + 1 : "";  // ":1.42" -> "1_42"
    for (char& c : _sender) c = c == '.' ? '_' : c;
  }

  // Calls `method` with the arguments `append` adds before the options, and
  // waits for the response; its results go to `read`. The response code, or
  // -1 with `error` when the call failed or was cancelled.
  int request(const char* method, const std::function<void(sd_bus_message*)>& append,
              const std::function<void(sd_bus_message*)>& addOptions, const std::function<void(sd_bus_message*)>& read,
              std::string& error) {
    std::string token = "scr" + std::to_string(::getpid()) + "_" + std::to_string(++_requests);
    std::string path = std::string(kPath) + "/request/" + _sender + "/" + token;
    Response response;
    sd_bus_slot* slot = nullptr;
    // Only the portal's own answer counts.
    int r = sd_bus_match_signal(_bus, &slot, _owner.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                &Portal::onResponse, &response);
    if (r < 0) {
      error = std::strerror(-r);
      return -1;
    }
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(_bus, &raw, kPortal, kPath, kScreenCast, method);
    Message message(raw);
    if (append) append(raw);
    sd_bus_message_open_container(raw, 'a', "{sv}");
    sd_bus_message_append(raw, "{sv}", "handle_token", "s", token.c_str());
    if (addOptions) addOptions(raw);
    sd_bus_message_close_container(raw);
    Message reply = call(_bus, std::move(message), error);
    while (reply && !response.answered && !_cancelled()) {
      int processed = sd_bus_process(_bus, nullptr);
      if (processed < 0) {
        error = "the session bus connection broke";
        break;
      }
      if (processed == 0) sd_bus_wait(_bus, 100'000);
    }
    sd_bus_slot_unref(slot);
    if (!response.answered) {
      if (reply && error.empty()) error = "stopped while waiting for the desktop";
      return -1;
    }
    if (read) read(response.message.get());
    return static_cast<int>(response.code);
  }

 private:
  struct Response {
    bool answered = false;
    uint32_t code = 2;
    Message message;
  };
  static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* response = static_cast<Response*>(userdata);
    if (response->answered || sd_bus_message_read(m, "u", &response->code) < 0) return 0;
    response->message.reset(sd_bus_message_ref(m));
    response->answered = true;
    return 0;
  }

  sd_bus* _bus;
  std::string _owner;
  std::function<bool()> _cancelled;
  std::string _sender;
  int _requests = 0;
};

// The portal's unique name on the bus; empty when nobody owns it.
std::string portalOwner(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", nullptr, &reply, "s", kPortal);
  if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
  std::string found = r >= 0 && owner ? owner : "";
  sd_bus_message_unref(reply);
  return found;
}

// The ScreenCast interface's version; 0 when the portal has none.
uint32_t screenCastVersion(sd_bus* bus) {
  uint32_t version = 0;
  if (sd_bus_get_property_trivial(bus, kPortal, kPath, kScreenCast, "version", nullptr, 'u', &version) < 0) return 0;
  return version;
}

}  // namespace

bool screenCastOffered(std::string& why) {
  int code = 0;
  BusPtr bus = openSessionBus(kCallTimeout, code);
  if (!bus) {
    why = std::string("no D-Bus session bus: ") + std::strerror(-code);
  } else if (portalOwner(bus.get()).empty()) {
    why = std::string("no desktop portal on the session bus: ") + kInstall;
  } else if (screenCastVersion(bus.get()) == 0) {
    why = std::string("the desktop portal offers no screen cast: ") + kInstall;
  } else {
    return true;
  }
  return false;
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
  auto session = std::make_unique<ScreenCastSession>();
  int code = 0;
  session->bus = openSessionBus(kCallTimeout, code);
  if (!session->bus) {
    error = sourceError(std::string("No D-Bus session bus to reach the desktop portal: ") + std::strerror(-code));
    return nullptr;
  }
  sd_bus* bus = session->bus.get();
  // The portal's owner, whose signals alone are believed.
  std::string owner = portalOwner(bus);
  if (owner.empty()) {
    error = sourceError(std::string("No desktop portal on the session bus (") + kPortal + "): " + kInstall);
    return nullptr;
  }
  uint32_t version = screenCastVersion(bus), cursorModes = 0;
  if (version == 0) {
    error = sourceError(std::string("The desktop portal offers no screen cast (") + kScreenCast + "): " + kInstall);
    return nullptr;
  }
  sd_bus_get_property_trivial(bus, kPortal, kPath, kScreenCast, "AvailableCursorModes", nullptr, 'u', &cursorModes);

  Portal portal(bus, owner, request.cancelled ? request.cancelled : [] { return false; });
  std::string why;
  auto failed = [&](int response, const char* step) {
    if (response == 1) {
      error = sourceError("Screen sharing was cancelled in the desktop's dialog; nothing was recorded");
    } else if (response == 2) {
      error = sourceError(std::string("The desktop portal could not ") + step + " the screen cast");
    } else {
      error = sourceError(std::string("The desktop portal did not answer (") + step + "): " + why);
    }
    return nullptr;
  };

  std::string sessionToken = "scr" + std::to_string(::getpid());
  int response = portal.request(
      "CreateSession", nullptr,
      [&](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str()); },
      [&](sd_bus_message* m) {
        readResults(m, [&](const std::string& key) {
          const char* handle = nullptr;
          if (key == "session_handle" && sd_bus_message_read(m, "v", "s", &handle) >= 0 && handle) {
            session->handle = handle;
          } else {
            sd_bus_message_skip(m, "v");
          }
        });
      },
      why);
  if (response != 0 || session->handle.empty()) return failed(response, "create");

  response = portal.request(
      "SelectSources", [&](sd_bus_message* m) { sd_bus_message_append(m, "o", session->handle.c_str()); },
      [&](sd_bus_message* m) {
        sd_bus_message_append(m, "{sv}", "types", "u", request.window ? kWindow : kMonitor);
        sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
        uint32_t cursor = request.cursor ? kEmbedded : kHidden;
        if (cursorModes & cursor) sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
        if (version >= 4) {
          sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
          if (request.restoreToken) {
            sd_bus_message_append(m, "{sv}", "restore_token", "s", request.restoreToken->c_str());
          }
        }
      },
      nullptr, why);
  if (response != 0) return failed(response, "select the source of");
  if (!request.cursor && !(cursorModes & kHidden)) {
    logWarning("the desktop portal cannot leave the pointer out; it is recorded");
  }

  bool haveStream = false;
  response = portal.request(
      "Start", [&](sd_bus_message* m) { sd_bus_message_append(m, "os", session->handle.c_str(), ""); }, nullptr,
      [&](sd_bus_message* m) {
        readResults(m, [&](const std::string& key) {
          if (key == "streams" && sd_bus_message_enter_container(m, 'v', "a(ua{sv})") > 0) {
            if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
              if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
                haveStream = sd_bus_message_read(m, "u", &session->node) > 0;
                sd_bus_message_skip(m, "a{sv}");
                sd_bus_message_exit_container(m);
              }
              while (sd_bus_message_skip(m, "(ua{sv})") > 0) {}  // one stream asked for
              sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
          } else if (const char* token = nullptr; key == "restore_token" && sd_bus_message_read(m, "v", "s", &token) >= 0) {
            if (token) session->restoreToken = token;
          } else {
            sd_bus_message_skip(m, "v");
          }
        });
      },
      why);
  if (response != 0) return failed(response, "start");
  if (!haveStream) {
    error = sourceError("The desktop portal started the screen cast without a stream");
    return nullptr;
  }

  sd_bus_message* remote = nullptr;
  int r = sd_bus_message_new_method_call(bus, &remote, kPortal, kPath, kScreenCast, "OpenPipeWireRemote");
  if (r >= 0) r = sd_bus_message_append(remote, "oa{sv}", session->handle.c_str(), 0);
  Message answer = r >= 0 ? call(bus, Message(remote), why) : Message();
  int fd = -1;
  if (answer && sd_bus_message_read(answer.get(), "h", &fd) >= 0 && fd >= 0) {
    session->pipewireFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  if (session->pipewireFd < 0) {
    error = sourceError("The desktop portal gave no PipeWire connection" + (why.empty() ? "" : ": " + why));
    return nullptr;
  }
  return session;
}
