#pragma once
// Requests to the desktop portal, checked: each call's arguments, each
// Response's types and results, each wait bounded. What comes back wrong is
// told in words, never waited on. Everything here runs on the thread that
// owns the bus connection.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

namespace portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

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

  // kFailed, for `why`.
  static Answer failed(std::string why);
};

// What the user is told of a step (`step` as in "could not <step> the screen
// cast") that did not answer 0. For a step the desktop ended (2), `ended`
// says what is known of why (by default, which backend's log says it).
NSErrorRef refusal(const Answer& answer, const std::string& step, const std::string& ended = "");

// Reads one result of a Response, positioned at its variant: reads or skips
// it, and says what was wrong ("" when nothing).
using ResultReader = std::function<std::string(const std::string& key, sd_bus_message* m)>;
// The reader of a result that is not needed: skips it.
std::string skipResult(const std::string& key, sd_bus_message* m);

// What a Response signal (ua{sv}: the code and the results) says of `step`:
// its code, with each result handed to `read` when the code is 0 (results of
// a refusal are not read); kFailed when its arguments or results are
// malformed. `response` is read from its start.
Answer answerOf(sd_bus_message* response, const std::string& step, const ResultReader& read);

// One portal request: the call names a handle token of ours, so that the
// Response signal on the request's object is listened for before the call.
class Requests {
 public:
  // Believes only the signals of `owner`, the portal's unique name; a
  // wait ends early when `cancelled` says so.
  Requests(sd_bus* bus, std::string owner, std::function<bool()> cancelled);

  // Reads the Response of a request into its outcome.
  using Check = std::function<Answer(sd_bus_message* response)>;

  // Calls `method` (the step of the cast, `step`, in messages) with the
  // arguments `append` adds before the options, and waits `timeout` at most
  // for the response, which `check` reads (when null, answerOf with every
  // result skipped).
  Answer request(const char* method, const std::string& step, std::chrono::seconds timeout,
                 const std::function<void(Arguments&)>& append, const std::function<void(Arguments&)>& addOptions,
                 const Check& check);

 private:
  // Calls `method` with its arguments and the handle token `token`; the
  // failure, or nothing when the portal took the call.
  std::optional<Answer> call(const char* method, const std::string& step, const std::string& token,
                             const std::function<void(Arguments&)>& append,
                             const std::function<void(Arguments&)>& addOptions);
  // Waits until `response` holds the Response, the user stops, the bus
  // breaks or `timeout` passes; the failure, or nothing when it came.
  std::optional<Answer> waitFor(const Message& response, const std::string& step, std::chrono::seconds timeout);

  sd_bus* _bus;
  std::string _owner;
  std::function<bool()> _cancelled;
  std::string _sender;
  int _requests = 0;
};

}  // namespace portal
