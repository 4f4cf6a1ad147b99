// scr-notice-actions ID [ACTION PROGRAM ARGUMENT]...
//
// Answers the actions of notice ID, which a recorder posted and may have left
// behind: waits on the session bus for the notification server's answer and
// runs PROGRAM ARGUMENT for the ACTION the user chose. It ends with the
// choice, when the notice is closed, when the server goes away, or after a
// day. Only signals from the server that owns the notifications name count.

#include <spawn.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr auto kLongest = std::chrono::hours(24);

struct Action {
  std::string identifier, program, argument;
};

struct Waiting {
  uint32_t id = 0;
  std::vector<Action> actions;
  bool done = false;
};

void run(const Action& action) {
  const char* argv[] = {action.program.c_str(), action.argument.c_str(), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, action.program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ); rc != 0) {
    std::fprintf(stderr, "scr-notice-actions: cannot run %s: %s\n", action.program.c_str(), std::strerror(rc));
  }
}

int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* waiting = static_cast<Waiting*>(userdata);
  uint32_t id = 0;
  const char* chosen = nullptr;
  if (sd_bus_message_read(message, "us", &id, &chosen) < 0 || id != waiting->id) return 0;
  for (const Action& action : waiting->actions) {
    if (action.identifier == chosen) run(action);
  }
  waiting->done = true;
  return 0;
}

int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* waiting = static_cast<Waiting*>(userdata);
  uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(message, "uu", &id, &reason) >= 0 && id == waiting->id) waiting->done = true;
  return 0;
}

// The server's unique name, so that no other peer can choose for the user.
std::string serverOwner(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  std::string found;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         nullptr, &reply, "s", kService) >= 0 &&
      sd_bus_message_read(reply, "s", &owner) >= 0) {
    found = owner;
  }
  sd_bus_message_unref(reply);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: scr-notice-actions ID [ACTION PROGRAM ARGUMENT]...\n");
    return 2;
  }
  Waiting waiting;
  char* end = nullptr;
  waiting.id = static_cast<uint32_t>(std::strtoul(argv[1], &end, 10));
  if (*end || waiting.id == 0) {
    std::fprintf(stderr, "scr-notice-actions: '%s' is not a notice id\n", argv[1]);
    return 2;
  }
  for (int i = 2; i + 2 < argc; i += 3) waiting.actions.push_back({argv[i], argv[i + 1], argv[i + 2]});

  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  std::string owner = serverOwner(bus);
  if (owner.empty()) return 1;
  std::string rule = "type='signal',sender='" + owner +
                     "',path='/org/freedesktop/Notifications',interface='org.freedesktop.Notifications',member=";
  std::string gone = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                     std::string(kService) + "'";
  auto serverGone = [](sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Waiting*>(userdata)->done = true;
    return 0;
  };
  if (sd_bus_add_match(bus, nullptr, (rule + "'ActionInvoked'").c_str(), onActionInvoked, &waiting) < 0 ||
      sd_bus_add_match(bus, nullptr, (rule + "'NotificationClosed'").c_str(), onClosed, &waiting) < 0 ||
      sd_bus_add_match(bus, nullptr, gone.c_str(), serverGone, &waiting) < 0) {
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + kLongest;
  while (!waiting.done && std::chrono::steady_clock::now() < deadline) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus is gone
    if (r == 0 && sd_bus_wait(bus, 60'000'000) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
