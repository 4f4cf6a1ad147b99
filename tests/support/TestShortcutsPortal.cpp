// A GlobalShortcuts portal backend for the tests: the desktop's side of
// org.freedesktop.impl.portal.GlobalShortcuts, behind the real portal
// frontend, where a desktop would ask the user for keys and hear them.
//
//   scr_test_shortcuts NAME [--cancel | --hold]
//
// It binds every shortcut asked with its preferred trigger (--cancel: as a
// user who closes the dialog; --hold: as a dialog the user leaves open, it
// never answers), and tells on stdout what it was asked:
// "ready", "create", "bind ID=TRIGGER ...". The test presses a shortcut by
// calling Press(s id) on org.scr.TestShortcuts at /org/scr/TestShortcuts: the
// backend then sends Activated for the last session, as a desktop does on a
// key press.

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers a portal frontend's calls over the user's D-Bus connection through sd-bus, from a single
// loop in main that dispatches to the handlers one at a time, so the globals here need no locking.
// The two flags are set once from the command line before any call arrives and decide how a bind
// request ends. Creating a session stores its handle, which a later Press uses to address its
// signal, so a press makes sense only after a session exists.
bool cancel = false, hold = false;
std::string lastSession;

int onCreateSession(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *session = nullptr, *app = nullptr;
  sd_bus_message_read(m, "oos", &handle, &session, &app);
  // Copied, because the strings read from a message belong to it; a later session replaces the
  // earlier one.
  lastSession = session ? session : "";
  std::printf("create\n");
  // Stdout is fully buffered when it is a pipe, so without the flush a waiting test would not see
  // the line.
  std::fflush(stdout);
  // The first 0 is the response code for success, the second the entry count of an empty a{sv}.
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 0);
}

int onBindShortcuts(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *session = nullptr;
  sd_bus_message_read(m, "oo", &handle, &session);
  std::vector<std::pair<std::string, std::string>> bound;
  sd_bus_message_enter_container(m, 'a', "(sa{sv})");
  // Entering returns 0 at the end of the array, which ends the loop.
  while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
    const char* id = nullptr;
    sd_bus_message_read(m, "s", &id);
    std::string trigger;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const char* value = nullptr;
      if (key && !std::strcmp(key, "preferred_trigger") && sd_bus_message_read(m, "v", "s", &value) >= 0 && value) {
        trigger = value;
      } else {
        // Each value must be consumed, read or skipped, since sd-bus refuses to leave a container
        // with unread content. A preferred_trigger that isn't a string lands here too, and the
        // trigger stays empty.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    bound.emplace_back(id ? id : "", trigger);
  }
  sd_bus_message_exit_container(m);
  std::string line = "bind";
  // Shortcut "a" with trigger "CTRL+x" and "b" with none print "bind a=CTRL+x b=".
  for (const auto& [id, trigger] : bound) line += " " + id + "=" + trigger;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // Response code 1 means the user cancelled.
  if (cancel) return sd_bus_reply_method_return(m, "ua{sv}", 1u, 0);
  // A positive return marks the call as handled; with 0, sd-bus would go on and answer with an
  // unknown-method error.
  if (hold) return 1;  // no answer
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_append(reply, "u", 0u);
  // Built container by container because the number of shortcuts is known only at run time. The
  // closes below undo the opens from the inside out: shortcut array, variant, dict entry, dict.
  sd_bus_message_open_container(reply, 'a', "{sv}");
  sd_bus_message_open_container(reply, 'e', "sv");
  sd_bus_message_append(reply, "s", "shortcuts");
  sd_bus_message_open_container(reply, 'v', "a(sa{sv})");
  sd_bus_message_open_container(reply, 'a', "(sa{sv})");
  for (const auto& [id, trigger] : bound) {
    sd_bus_message_append(reply, "(sa{sv})", id.c_str(), 1, "trigger_description", "s", trigger.c_str());
  }
  sd_bus_message_close_container(reply);
  sd_bus_message_close_container(reply);
  sd_bus_message_close_container(reply);
  sd_bus_message_close_container(reply);
  int r = sd_bus_send(nullptr, reply, nullptr);
  // Drops only this function's reference; sd-bus keeps its own if the message is still queued.
  sd_bus_message_unref(reply);
  return r;
}

int onListShortcuts(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "ua{sv}", 0u, 0); }

int onPress(sd_bus_message* m, void*, sd_bus_error*) {
  const char* id = nullptr;
  sd_bus_message_read(m, "s", &id);
  sd_bus* bus = sd_bus_message_get_bus(m);
  // The signal goes out before the reply to Press, on the same connection. The id is passed on
  // without a check against the bound ones, and the timestamp needs the uint64_t because "t" reads
  // 64 bits from the varargs.
  sd_bus_emit_signal(bus, "/org/freedesktop/portal/desktop", "org.freedesktop.impl.portal.GlobalShortcuts",
                     "Activated", "osta{sv}", lastSession.c_str(), id ? id : "", uint64_t{0}, 0);
  return sd_bus_reply_method_return(m, "");
}

int onClose(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Appends just the bare value, as sd-bus wraps it in the variant itself.
int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kShortcuts[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", onCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "ooa(sa{sv})sa{sv}", "ua{sv}", onBindShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListShortcuts", "oo", "ua{sv}", onListShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_PROPERTY("version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Serves both request and session objects, whose Close is simply acknowledged.
const sd_bus_vtable kClosable[] = {SD_BUS_VTABLE_START(0),
                                   SD_BUS_METHOD("Close", "", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
                                   SD_BUS_VTABLE_END};

const sd_bus_vtable kPress[] = {SD_BUS_VTABLE_START(0),
                                SD_BUS_METHOD("Press", "s", "", onPress, SD_BUS_VTABLE_UNPRIVILEGED),
                                SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scr_test_shortcuts NAME [--cancel]\n");
    return 2;
  }
  // Only the second argument is looked at, so cancel and hold are never both true.
  cancel = argc > 2 && !std::strcmp(argv[2], "--cancel");
  hold = argc > 2 && !std::strcmp(argv[2], "--hold");
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                           "org.freedesktop.impl.portal.GlobalShortcuts", kShortcuts, nullptr);
  // A fallback table answers for every path below its prefix, so handles chosen by the caller need
  // no registration of their own.
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/request",
                             "org.freedesktop.impl.portal.Request", kClosable, nullptr, nullptr);
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/session",
                             "org.freedesktop.impl.portal.Session", kClosable, nullptr, nullptr);
  sd_bus_add_object_vtable(bus, nullptr, "/org/scr/TestShortcuts", "org.scr.TestShortcuts", kPress, nullptr);
  // Claimed after the objects are registered, so whoever sees the name finds them in place. With
  // flags 0 this fails if another process owns the name.
  if (sd_bus_request_name(bus, argv[1], 0) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    // Waits only once nothing is left to process; a positive result means more messages may
    // already be queued.
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
