/*
 * Binds global shortcuts through the desktop portal and calls their handlers when the portal
 * reports a key. bind starts a thread that opens a bus connection, creates a portal session, binds
 * the keys in it and subscribes to Activated, then pumps the bus until the object is destroyed.
 * The `bound` callback and the handlers run on that thread. _stopping ends its waits, _mutex
 * guards _session, and the destructor joins the thread before it uses the connection itself.
 */
#include "capture/wayland/PortalShortcuts.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <optional>

#include "platform/foundation/StartThread.h"

namespace {

constexpr const char* kShortcutsPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kShortcutsPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// Bounds opening the bus, each method call and the wait for the CreateSession response.
constexpr auto kShortcutsCallTimeout = std::chrono::seconds(30);
// Binding may show the desktop's dialog, which waits for the user.
constexpr auto kShortcutsDialogTimeout = std::chrono::minutes(5);

struct ShortcutsMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using ShortcutsMessage = std::unique_ptr<sd_bus_message, ShortcutsMessageUnref>;
struct ShortcutsSlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

// `why` must read on from "The desktop portal", as in "did not bind the shortcuts".
NSErrorRef shortcutsFailure(const std::string& why) { return NSError::make("Portal", 0, "The desktop portal " + why); }

std::string shortcutsErrorText(const sd_bus_error& error, int r) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return std::strerror(-r);
}

// The unique name behind the portal's, whose signals alone are believed.
std::string shortcutsPortalOwner(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", nullptr, &reply, "s", kShortcutsPortal);
  ShortcutsMessage replied(reply);
  // `owner` points into the reply; the string returned is a copy, made before `replied` lets the
  // message go.
  if (r >= 0 && sd_bus_message_read(reply, "s", &owner) > 0 && owner) return owner;
  return "";
}

// One request: its Response is listened for on the request's object, named
// from our unique name and `token`, before the call. `append` adds the
// arguments before the options, `addOptions` the options after the handle
// token. The response's code and its message, positioned at the results.
struct ShortcutsResponse {
  // Starts at a code other than 0, so an answer that was never filled in does not pass for
  // success.
  uint32_t code = 2;
  ShortcutsMessage message;
};
// Returns nothing exactly when it has set `error`. A Response with a code other than 0 is still an
// answer, and the caller judges it.
std::optional<ShortcutsResponse> shortcutsRequest(sd_bus* bus, const std::string& owner, const char* method, const std::string& token,
                                std::chrono::seconds timeout, const std::function<int(sd_bus_message*)>& append,
                                const std::function<int(sd_bus_message*)>& addOptions, const std::atomic<bool>& stopping,
                                NSErrorRef& error) {
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus, &unique);
  std::string sender = unique ? unique + 1 : "";
  for (char& c : sender) c = c == '.' ? '_' : c;
  // Must equal the path the portal builds from the caller's name and the token, or the Response is
  // never heard: for ":1.42" and "scr900c" it ends in /request/1_42/scr900c.
  const std::string path = std::string(kShortcutsPath) + "/request/" + sender + "/" + token;
  ShortcutsMessage response;
  sd_bus_slot* raw = nullptr;
  int r = sd_bus_match_signal(
      bus, &raw, owner.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
      [](sd_bus_message* m, void* into, sd_bus_error*) {
        // Takes a reference, as the bus drops its own after the handler returns.
        static_cast<ShortcutsMessage*>(into)->reset(sd_bus_message_ref(m));
        return 0;
      },
      &response);
  // Declared after `response` so that the match is removed first; the handler holds a pointer to
  // that local.
  std::unique_ptr<sd_bus_slot, ShortcutsSlotUnref> listening(raw);
  sd_bus_message* call = nullptr;
  if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, kShortcutsPortal, kShortcutsPath, kShortcutsInterface, method);
  // Owns the call from here on, so each early return below frees it. It holds null when the call
  // could not be made.
  ShortcutsMessage calling(call);
  if (r >= 0 && append) r = append(call);
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0 && addOptions) r = addOptions(call);
  if (r >= 0) r = sd_bus_message_close_container(call);
  // Each step above runs only if the one before succeeded, so `r` still holds the first failure.
  if (r < 0) {
    error = shortcutsFailure(std::string("could not be asked to ") + method + " the shortcuts: " + std::strerror(-r));
    return std::nullopt;
  }
  sd_bus_error refused = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call, std::chrono::microseconds(kShortcutsCallTimeout).count(), &refused, &reply);
  ShortcutsMessage replied(reply);
  if (r < 0) {
    error = shortcutsFailure(std::string("refused ") + method + " of its GlobalShortcuts: " + shortcutsErrorText(refused, r));
    sd_bus_error_free(&refused);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!response && !stopping) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // Something was handled and more may be queued, so look again at `response` before sleeping.
    if (r > 0) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // A tenth of a second at a time, so that the broadcast's stop ends it.
    sd_bus_wait(bus, std::min<uint64_t>(100'000, static_cast<uint64_t>(
                                                     std::chrono::duration_cast<std::chrono::microseconds>(left).count())));
  }
  // Tested before the response: once the recording ends, even an answer that has arrived is
  // dropped.
  if (stopping) {
    error = shortcutsFailure(std::string("had not answered ") + method + " when the recording ended");
    return std::nullopt;
  }
  if (!response) {
    error = shortcutsFailure(std::string("did not answer ") + method + " of its GlobalShortcuts in time");
    return std::nullopt;
  }
  ShortcutsResponse answer;
  if (sd_bus_message_read(response.get(), "u", &answer.code) < 0) {
    error = shortcutsFailure(std::string("answered ") + method + " with a malformed Response");
    return std::nullopt;
  }
  // Moved only after the code was read, which leaves the message positioned at the results for
  // sessionHandleOfShortcuts.
  answer.message = std::move(response);
  return answer;
}

// The session's handle among the results of CreateSession; "" without one.
std::string sessionHandleOfShortcuts(sd_bus_message* m) {
  std::string handle;
  // Expects the message just past the response code, as shortcutsRequest leaves it.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return handle;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    char type = 0;
    sd_bus_message_peek_type(m, &type, &contents);
    const char* value = nullptr;
    // The handle is accepted as a string or as an object path; a variant of another key or type is
    // skipped, so that the entry can be left below.
    if (key && std::strcmp(key, "session_handle") == 0 && contents &&
        (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
        sd_bus_message_read(m, "v", contents, &value) > 0 && value) {
      handle = value;
    } else {
      sd_bus_message_skip(m, "v");
    }
    // Without leaving the entry, the next turn would look for a new one inside this one and the
    // loop would end early.
    sd_bus_message_exit_container(m);
  }
  return handle;
}

}  // namespace

// Rewrites a shortcut into the portal's trigger form, taking one modifier off the front per turn.
// "ctrl+shift+f9" gives "CTRL+", then "SHIFT+", and leaves "f9", which becomes "F9":
// "CTRL+SHIFT+F9".
std::string portalTrigger(const std::string& key) {
  std::string trigger, rest = key;
  for (size_t plus; (plus = rest.find('+')) != std::string::npos; rest = rest.substr(plus + 1)) {
    std::string modifier = rest.substr(0, plus);
    for (char& c : modifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any modifier not named here becomes LOGO, so "cmd", "super" and a misspelt "ctl" all give
    // "LOGO+".
    trigger += modifier == "ctrl" || modifier == "control" ? "CTRL+"
               : modifier == "alt"                         ? "ALT+"
               : modifier == "shift"                       ? "SHIFT+"
                                                           : "LOGO+";
  }
  // Only the first letter is raised, and a key of one character stays as it is: "alt+r" gives
  // "ALT+r".
  if (rest.size() > 1) rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));  // F9
  return trigger + rest;
}

std::unique_ptr<PortalShortcuts> PortalShortcuts::bind(std::vector<Shortcut> shortcuts,
                                                       std::function<void(NSErrorRef)> bound, NSErrorRef& error) {
  std::unique_ptr<PortalShortcuts> keys(new PortalShortcuts());
  // Filled before the thread starts and not changed afterwards, so the thread reads the list
  // without the lock.
  keys->_shortcuts = std::move(shortcuts);
  PortalShortcuts* self = keys.get();
  // The thread holds a bare pointer to the object, which stays valid because the destructor joins
  // it. Null is returned only if the thread cannot start; failures to bind come later, through
  // `bound`.
  if (!startThread(keys->_thread, "that binds and hears the shortcuts", [self, bound] { self->run(bound); }, error)) {
    return nullptr;
  }
  return keys;
}

void PortalShortcuts::run(const std::function<void(NSErrorRef)>& bound) {
  NSErrorRef error = bindOnce();
  // Called once, with null on success, and before any handler, since signals are dispatched only
  // by the loop below. Neither `bound` nor a handler may destroy this object: the destructor would
  // then join the thread it runs on.
  if (bound) bound(error);
  if (error) return;
  sd_bus* bus = _bus.get();
  while (!_stopping) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // The 100 ms limit is also about the longest an idle thread keeps the destructor waiting.
    if (r == 0) sd_bus_wait(bus, 100'000);
  }
}

NSErrorRef PortalShortcuts::bindOnce() {
  NSErrorRef error;
  int code = 0;
  _bus = openSessionBus(kShortcutsCallTimeout, code);
  if (!_bus) return shortcutsFailure(std::string("cannot be reached: no D-Bus session bus (") + std::strerror(-code) + ")");
  sd_bus* bus = _bus.get();
  // Asked by its name, the bus starts the portal when it can.
  uint32_t version = 0;
  sd_bus_error missing = SD_BUS_ERROR_NULL;
  // Reading the property tests whether the interface is there at all; the number itself is not
  // used.
  int r = sd_bus_get_property_trivial(bus, kShortcutsPortal, kShortcutsPath, kShortcutsInterface, "version", &missing, 'u', &version);
  if (r < 0) {
    error = shortcutsFailure(std::string("offers no GlobalShortcuts (") + shortcutsErrorText(missing, r) +
                    "); bind scr-host toggle, stop and save-replay in the desktop's own keyboard shortcuts");
    sd_bus_error_free(&missing);
    return error;
  }
  // Looked up after the property call, because that call may be what started the portal and before
  // it the name might have had no owner.
  _owner = shortcutsPortalOwner(bus);
  // In process 900 the session token is "scr900" and the two requests use "scr900c" and "scr900b",
  // so their Responses arrive on different paths.
  const std::string tag = "scr" + std::to_string(::getpid());
  auto created = shortcutsRequest(
      bus, _owner, "CreateSession", tag + "c", kShortcutsCallTimeout, nullptr,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", tag.c_str()); },
      _stopping, error);
  if (!created) return error;
  if (created->code != 0) return shortcutsFailure("did not create a session for the shortcuts");
  std::string session = sessionHandleOfShortcuts(created->message.get());
  if (session.empty()) return shortcutsFailure("created a session for the shortcuts without its handle");
  {
    // Stored as soon as the handle is known, so that the destructor closes the session even when
    // binding fails afterwards.
    std::lock_guard<std::mutex> guard(_mutex);
    _session = session;
  }

  auto bindIt = shortcutsRequest(
      bus, _owner, "BindShortcuts", tag + "b", std::chrono::duration_cast<std::chrono::seconds>(kShortcutsDialogTimeout),
      [&](sd_bus_message* m) {
        int rc = sd_bus_message_append(m, "o", session.c_str());
        if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sa{sv})");
        for (const Shortcut& s : _shortcuts) {
          // The 2 is the number of option entries that follow, each a key, a type and a value; it
          // must change along with them.
          if (rc >= 0) rc = sd_bus_message_append(m, "(sa{sv})", s.id.c_str(), 2, "description", "s", s.description.c_str(),
                                                  "preferred_trigger", "s", s.trigger.c_str());
        }
        if (rc >= 0) rc = sd_bus_message_close_container(m);
        if (rc >= 0) rc = sd_bus_message_append(m, "s", "");
        return rc;
      },
      nullptr, _stopping, error);
  if (!bindIt) return error;
  // Code 1 is the user's own cancelling and gets its own message; any other code but 0 is a plain
  // failure.
  if (bindIt->code == 1) return shortcutsFailure("dialog for the shortcuts was cancelled");
  if (bindIt->code != 0) return shortcutsFailure("did not bind the shortcuts");

  sd_bus_slot* raw = nullptr;
  // The match is given `this`, so the slot must be released before the object goes, which the
  // destructor does.
  r = sd_bus_match_signal(
      bus, &raw, _owner.c_str(), kShortcutsPath, kShortcutsInterface, "Activated",
      [](sd_bus_message* m, void* self, sd_bus_error*) {
        auto* keys = static_cast<PortalShortcuts*>(self);
        const char* session = nullptr;
        const char* id = nullptr;
        // Reads just the session and the shortcut's id; whatever follows them in the signal is
        // left unread.
        if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || !id) return 0;
        {
          std::lock_guard<std::mutex> guard(keys->_mutex);
          // Ignores keys of other sessions. The lock ends with this block, so handlers run without
          // holding it.
          if (keys->_session != session) return 0;
        }
        for (const Shortcut& s : keys->_shortcuts) {
          // Each entry with this id is called, so two shortcuts sharing an id both fire; one
          // without a handler is passed over.
          if (s.id == id && s.activated) s.activated();
        }
        return 0;
      },
      this);
  if (r < 0) return shortcutsFailure(std::string("cannot be listened to: ") + std::strerror(-r));
  _activated = raw;
  return nullptr;
}

PortalShortcuts::~PortalShortcuts() {
  // The order matters: the flag ends the thread's loops, and the join makes this the only thread
  // on the bus connection, which must not be used by two at once. Only then are the slot and the
  // session dealt with.
  _stopping = true;
  if (_thread.joinable()) _thread.join();
  sd_bus_slot_unref(_activated);
  std::lock_guard<std::mutex> guard(_mutex);
  // Either may be missing when bindOnce failed early: no bus, or a bus without a session. The
  // session's handle is itself the object path to call Close on, and the result is ignored because
  // nothing is left to report it to.
  if (_bus && !_session.empty()) {
    sd_bus_call_method(_bus.get(), kShortcutsPortal, _session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                       nullptr, "");
  }
}
