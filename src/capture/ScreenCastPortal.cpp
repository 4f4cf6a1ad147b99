#include "capture/ScreenCastPortal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/PortalAdvice.h"
#include "capture/SourceError.h"
#include "platform/foundation/Log.h"

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// The first call may have the bus start the portal, which starts its backend.
constexpr auto kStartTimeout = std::chrono::seconds(25);

enum SourceType : uint32_t { kMonitor = 1, kWindow = 2 };
enum CursorMode : uint32_t { kHidden = 1, kEmbedded = 2 };
constexpr uint32_t kPersistUntilRevoked = 2;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

template <typename Duration>
uint64_t microseconds(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// What a failed call says: the bus's or the portal's error, or the errno.
std::string describe(const sd_bus_error& failure, int r) {
  if (r == -ETIMEDOUT) return "no answer in time";
  if (failure.message && *failure.message) return failure.message;
  if (failure.name) return failure.name;
  return std::strerror(-r);
}

// Appends a call's arguments with every return checked; the first failure
// is kept and the rest skipped.
class Arguments {
 public:
  explicit Arguments(sd_bus_message* m) : _m(m) {}
  template <typename... Values>
  Arguments& add(const char* types, Values... values) {
    if (_rc >= 0) _rc = sd_bus_message_append(_m, types, values...);
    return *this;
  }
  Arguments& open(char type, const char* contents) {
    if (_rc >= 0) _rc = sd_bus_message_open_container(_m, type, contents);
    return *this;
  }
  Arguments& close() {
    if (_rc >= 0) _rc = sd_bus_message_close_container(_m);
    return *this;
  }
  int rc() const { return _rc; }

 private:
  sd_bus_message* _m;
  int _rc = 0;
};

// Reads one a{sv} of results, handing each key to `read` positioned at its
// variant; `read` reads or skips it, and says what was wrong ("" when
// nothing). What was wrong, or "".
std::string readResults(sd_bus_message* m, const std::function<std::string(const std::string&)>& read) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return "its results are not a dictionary (a{sv})";
  int r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0 || !key) return "a result has no name";
    std::string wrong = read(key);
    if (!wrong.empty()) return wrong;
    if (sd_bus_message_exit_container(m) < 0) return "the result '" + std::string(key) + "' is malformed";
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return "its results are malformed";
  return "";
}

// The type held by the variant at the read position ("s", "u", ...).
std::string variantType(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return "";
  return contents;
}

// Reads a variant holding a string (or an object path, as older portals
// give handles); false, the variant skipped, when it holds something else.
bool readText(sd_bus_message* m, std::string& text) {
  std::string type = variantType(m);
  if (type != "s" && type != "o") return sd_bus_message_skip(m, "v"), false;
  const char* value = nullptr;
  if (sd_bus_message_read(m, "v", type.c_str(), &value) <= 0 || !value) return false;
  text = value;
  return true;
}

// A portal request's outcome: the response code (0 done, 1 cancelled by the
// user, 2 ended by the desktop, others unknown), or kFailed with `why`
// saying what went wrong, as the end of a sentence that begins with "The
// desktop portal".
struct Answer {
  static constexpr int kFailed = -1;
  int code = kFailed;
  std::string why;
  bool stopped = false;  // the user's stop while waiting
};

// One portal request: the call names a handle token of ours, so that the
// Response signal on the request's object is listened for before the call.
class PortalRequests {
 public:
  PortalRequests(sd_bus* bus, std::string owner, std::function<bool()> cancelled)
      : _bus(bus), _owner(std::move(owner)), _cancelled(std::move(cancelled)) {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    _sender = unique ? unique + 1 : "";  // ":1.42" -> "1_42"
    for (char& c : _sender) c = c == '.' ? '_' : c;
  }

  // Calls `method` (the step of the cast, `step`, in messages) with the
  // arguments `append` adds before the options, and waits `timeout` at most
  // for the response; `read` reads its results and says what was wrong.
  Answer request(const char* method, const std::string& step, std::chrono::seconds timeout,
                 const std::function<void(Arguments&)>& append, const std::function<void(Arguments&)>& addOptions,
                 const std::function<std::string(const std::string&, sd_bus_message*)>& read) {
    std::string token = "scr" + std::to_string(::getpid()) + "_" + std::to_string(++_requests);
    std::string path = std::string(kPath) + "/request/" + _sender + "/" + token;
    Response response;
    Answer answer;
    sd_bus_slot* slot = nullptr;
    // Only the portal's own answer counts.
    int r = sd_bus_match_signal(_bus, &slot, _owner.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                "Response", &PortalRequests::onResponse, &response);
    if (r < 0) return failed("could not be listened to (" + step + "): " + std::strerror(-r));
    struct SlotUnref {
      void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
    };
    std::unique_ptr<sd_bus_slot, SlotUnref> listening(slot);

    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_call(_bus, &raw, kPortal, kPath, kScreenCast, method);
    if (r < 0) return failed("could not be asked to " + step + " the screen cast: " + std::strerror(-r));
    Message call(raw);
    Arguments arguments(raw);
    if (append) append(arguments);
    arguments.open('a', "{sv}").add("{sv}", "handle_token", "s", token.c_str());
    if (addOptions) addOptions(arguments);
    arguments.close();
    if (arguments.rc() < 0) {
      return failed("could not be asked to " + step + " the screen cast: " + std::strerror(-arguments.rc()));
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    r = sd_bus_call(_bus, call.get(), microseconds(std::chrono::seconds(30)), &failure, &reply);
    Message replied(reply);
    if (r < 0) {
      answer = failed("refused to " + step + " the screen cast: " + describe(failure, r));
      sd_bus_error_free(&failure);
      return answer;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!response.answered) {
      if (_cancelled()) {
        answer = failed("was left: the recording was stopped while the desktop asked what to share");
        answer.stopped = true;
        return answer;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return failed("did not answer within " + std::to_string(timeout.count()) + " s (" + step + ")");
      }
      int processed = sd_bus_process(_bus, nullptr);
      if (processed < 0) return failed("could not be heard: the session bus connection broke");
      if (processed == 0) sd_bus_wait(_bus, std::min<uint64_t>(100'000, microseconds(deadline - now)));
    }
    if (!response.malformed.empty()) {
      return failed("answered '" + step + "' with a malformed response: " + response.malformed);
    }
    answer.code = static_cast<int>(response.code);
    if (answer.code == 0 && read) {
      std::string wrong = readResults(response.message.get(),
                                      [&](const std::string& key) { return read(key, response.message.get()); });
      if (!wrong.empty()) return failed("answered '" + step + "' with a malformed response: " + wrong);
    }
    return answer;
  }

 private:
  struct Response {
    bool answered = false;
    uint32_t code = 0;
    std::string malformed;
    Message message;
  };
  static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* response = static_cast<Response*>(userdata);
    if (response->answered) return 0;
    response->answered = true;
    const char* signature = sd_bus_message_get_signature(m, 1);
    if (!signature || std::strcmp(signature, "ua{sv}") != 0) {
      response->malformed = "its arguments are (" + std::string(signature ? signature : "") +
                            "), not a response code and results (ua{sv})";
      return 0;
    }
    if (sd_bus_message_read(m, "u", &response->code) <= 0) {
      response->malformed = "its response code cannot be read";
      return 0;
    }
    response->message.reset(sd_bus_message_ref(m));
    return 0;
  }
  static Answer failed(std::string why) {
    Answer answer;
    answer.why = std::move(why);
    return answer;
  }

  sd_bus* _bus;
  std::string _owner;
  std::function<bool()> _cancelled;
  std::string _sender;
  int _requests = 0;
};

// The portal's ScreenCast version, asked of the portal itself, so that the
// bus starts it when it is installed but not running (as it usually is); 0
// with `why` saying what is missing and what to do.
uint32_t screenCastVersion(sd_bus* bus, std::string& why) {
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  int r = sd_bus_call_method(bus, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get", &failure, &reply, "ss",
                             kScreenCast, "version");
  Message replied(reply);
  if (r >= 0 && sd_bus_message_read(reply, "v", "u", &version) <= 0) version = 0;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string advice = screenCastAdvice(desktop ? desktop : "", installedPortals());
  if (r < 0 && (sd_bus_error_has_name(&failure, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                sd_bus_error_has_name(&failure, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                (failure.name && std::strncmp(failure.name, "org.freedesktop.DBus.Error.Spawn", 32) == 0))) {
    why = std::string("No desktop portal on the session bus, and the bus could not start one (") +
          describe(failure, r) + "): install xdg-desktop-portal; and " + advice;
  } else if (r < 0 && r != -ETIMEDOUT && failure.name &&
             std::strncmp(failure.name, "org.freedesktop.DBus.Error.Unknown", 34) != 0 &&
             !sd_bus_error_has_name(&failure, SD_BUS_ERROR_INVALID_ARGS)) {
    why = std::string("The desktop portal failed to say whether it offers screen casts: ") + describe(failure, r);
  } else if (r < 0 && r == -ETIMEDOUT) {
    why = "The desktop portal did not answer within " + std::to_string(kStartTimeout.count()) +
          " s; it may be stuck starting its backend: restart it with `systemctl --user restart xdg-desktop-portal`";
  } else if (version == 0) {
    why = std::string("The desktop portal offers no screen cast (") + kScreenCast + "): " + advice;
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
  if (r >= 0 && sd_bus_message_read(reply, "s", &owner) > 0 && owner) return owner;
  return "";
}

BusPtr portalBus(std::string& why) {
  int code = 0;
  BusPtr bus = openSessionBus(kStartTimeout, code);
  if (!bus) why = std::string("No D-Bus session bus to reach the desktop portal: ") + std::strerror(-code);
  return bus;
}

NSErrorRef refusal(const Answer& answer, const std::string& step) {
  switch (answer.code) {
    case 1:
      return sourceError("Screen sharing was cancelled in the desktop's dialog; nothing was recorded");
    case 2:
      return sourceError("The desktop portal could not " + step + " the screen cast (the desktop ended it; "
                         "its portal backend's log says why)");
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
  session->bus = std::move(bus);
  sd_bus* b = session->bus.get();
  std::string owner = portalOwner(b);
  if (owner.empty()) {
    error = sourceError("The desktop portal left the session bus as it was asked for a screen cast");
    return nullptr;
  }
  uint32_t cursorModes = 0;
  sd_bus_get_property_trivial(b, kPortal, kPath, kScreenCast, "AvailableCursorModes", nullptr, 'u', &cursorModes);
  PortalRequests portal(b, owner, request.cancelled ? request.cancelled : [] { return false; });

  std::string sessionToken = "scr" + std::to_string(::getpid());
  Answer answer = portal.request(
      "CreateSession", "create", request.stepTimeout, nullptr,
      [&](Arguments& a) { a.add("{sv}", "session_handle_token", "s", sessionToken.c_str()); },
      [&](const std::string& key, sd_bus_message* m) -> std::string {
        if (key != "session_handle") return sd_bus_message_skip(m, "v") < 0 ? "'" + key + "' is malformed" : "";
        if (!readText(m, session->handle)) return "its session_handle is not a string";
        return "";
      });
  if (answer.code == 0 && session->handle.empty()) {
    answer.code = Answer::kFailed;
    answer.why = "answered 'create' without a session_handle";
  }
  if (answer.code != 0) return error = refusal(answer, "create"), nullptr;

  selection = portal.request(
      "SelectSources", "select the source of", request.dialogTimeout,
      [&](Arguments& a) { a.add("o", session->handle.c_str()); },
      [&](Arguments& a) {
        a.add("{sv}", "types", "u", request.window ? kWindow : kMonitor).add("{sv}", "multiple", "b", 0);
        uint32_t cursor = request.cursor ? kEmbedded : kHidden;
        if (cursorModes & cursor) a.add("{sv}", "cursor_mode", "u", cursor);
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

  bool haveStream = false;
  answer = portal.request(
      "Start", "start", request.dialogTimeout, [&](Arguments& a) { a.add("os", session->handle.c_str(), ""); },
      nullptr, [&](const std::string& key, sd_bus_message* m) -> std::string {
        if (key == "restore_token") {
          std::string token;
          if (!readText(m, token)) return "its restore_token is not a string";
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
  int r = sd_bus_call_method(b, kPortal, kPath, kScreenCast, "OpenPipeWireRemote", &failure, &reply, "oa{sv}",
                             session->handle.c_str(), 0);
  Message replied(reply);
  int fd = -1;
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
    session->pipewireFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  if (session->pipewireFd < 0) {
    std::string why = r < 0 ? describe(failure, r) : "its answer holds no connection";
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
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}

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
  uint32_t version = bus ? screenCastVersion(bus.get(), why) : 0;
  if (version == 0) {
    error = sourceError(why);
    return nullptr;
  }
  ScreenCastRequest asked = request;
  if (asked.restoreToken && !wellFormedRestoreToken(*asked.restoreToken)) asked.restoreToken.reset();
  Answer selection;
  auto session = openSession(asked, std::move(bus), version, error, selection);
  // A kept choice the portal refuses is dropped, and the user asked again.
  const bool refused = selection.code == 2 || (selection.code == Answer::kFailed && !selection.stopped &&
                                               selection.why.rfind("refused", 0) == 0);
  if (!session && asked.restoreToken && refused) {
    logNote("the desktop portal refused the kept screen-sharing choice (" + describe(error) +
            "); the desktop asks again");
    asked.restoreToken.reset();
    error = nullptr;
    bus = portalBus(why);
    if (!bus) return error = sourceError(why), nullptr;
    session = openSession(asked, std::move(bus), version, error, selection);
    if (session) session->restoreTokenRefused = true;
  }
  return session;
}
