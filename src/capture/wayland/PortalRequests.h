#pragma once
// Requests to the desktop portal, checked: each call's arguments, each
// Response's types and results, each wait bounded. What comes back wrong is
// told in words, never waited on.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace portal {
inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
}  // namespace portal

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// What a failed call says: the bus's or the portal's error, or the errno.
std::string busErrorText(const sd_bus_error& failure, int r);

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

// The type held by the variant at the read position ("s", "u", ...).
std::string variantType(sd_bus_message* m);
// Reads a variant holding a string (or an object path, as older portals
// give handles); false, the variant skipped, when it holds something else.
bool readText(sd_bus_message* m, std::string& text);

// A portal request's outcome: the response code (0 done, 1 cancelled by the
// user, 2 ended by the desktop, others unknown), or kFailed with `why`
// saying what went wrong, as the end of a sentence that begins with "The
// desktop portal".
struct Answer {
  static constexpr int kFailed = -1;
  int code = kFailed;
  std::string why;
  bool stopped = false;  // the user's stop while waiting
  bool refused = false;  // the portal answered the call with an error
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
                 const std::function<std::string(const std::string&, sd_bus_message*)>& read);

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
