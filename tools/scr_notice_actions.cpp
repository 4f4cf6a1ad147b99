// scr-notice-actions [--after MILLISECONDS] NOTICE... -- [ACTION PROGRAM ARGUMENT]...
//
// Posts a recorder's notice on a connection of its own and answers its
// actions once the recorder has gone: a notification server sends the
// user's choice only to the connection that posted the notice. Says "shown
// ID" (or why not) on stdout once the server has answered, then waits for
// the server's signals and runs PROGRAM ARGUMENT for the ACTION the user
// chose. With --after, the notice is due that long from now: the helper
// says "scheduled" as soon as it has found a notification server, so that
// the recorder need not stay for the delay, and posts it when it is due (a
// failure then goes to stderr, as nobody waits for the answer). It ends with the choice, when the notice is closed or expires,
// when the server goes away, or after a day. Only signals from the server
// that owns the notifications name count.

#include <spawn.h>
#include <systemd/sd-bus.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_notifications/NotifyCall.h"

extern char** environ;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr auto kLongest = std::chrono::hours(24);
constexpr uint64_t kCallTimeoutMicroseconds = 3'000'000;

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

// The server's unique name, started first when it is not running: a server
// the bus starts on demand (a desktop's, or dunst's service file) is told by
// its own name. Empty, with `problem` saying why, when there is none.
std::string startedServerOwner(sd_bus* bus, std::string& problem) {
  std::string owner = serverOwner(bus);
  if (!owner.empty()) return owner;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "StartServiceByName", &error, &reply, "su", kService, 0u);
  std::string why = r < 0 && error.message ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  owner = serverOwner(bus);
  if (owner.empty() && !why.empty()) {
    problem = "the notification server could not be started: " + why;
  } else if (owner.empty()) {
    problem = "no notification server is running on the session bus (" + std::string(kService) + ")";
  }
  return owner;
}

// Hears the user's choice, the notice's closing and the server's going, from
// `owner` alone (and the bus itself); false when the bus refuses.
bool listenToServer(sd_bus* bus, const std::string& owner, Waiting& waiting) {
  std::string rule = "type='signal',sender='" + owner +
                     "',path='/org/freedesktop/Notifications',interface='org.freedesktop.Notifications',member=";
  std::string gone = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                     std::string(kService) + "'";
  auto serverGone = [](sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Waiting*>(userdata)->done = true;
    return 0;
  };
  return sd_bus_add_match(bus, nullptr, (rule + "'ActionInvoked'").c_str(), onActionInvoked, &waiting) >= 0 &&
         sd_bus_add_match(bus, nullptr, (rule + "'NotificationClosed'").c_str(), onClosed, &waiting) >= 0 &&
         sd_bus_add_match(bus, nullptr, gone.c_str(), serverGone, &waiting) >= 0;
}

// Until the notice is done with, the bus is gone, or a day has passed.
void waitForTheEnd(sd_bus* bus, const Waiting& waiting) {
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  while (!waiting.done && std::chrono::steady_clock::now() < deadline) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus is gone
    if (r == 0 && sd_bus_wait(bus, 60'000'000) < 0) break;
  }
}

}  // namespace

// Posts `notice`; its id, or 0 with `why` set.
uint32_t post(sd_bus* bus, const NotifyCall& notice, std::string& why) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, kService, "/org/freedesktop/Notifications", kService, "Notify");
  if (r >= 0) r = notice.appendTo(call);
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutMicroseconds, &error, &reply);
  uint32_t id = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  if (r < 0) why = error.message ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r < 0 ? 0 : id;
}

// The answer to the recorder, then nothing more on stdout.
static bool answered = false;
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::fclose(stdout);
  answered = true;
}

// What went wrong, to the recorder while it waits for the answer, else to stderr.
int complain(const std::string& problem) {
  if (answered) {
    std::fprintf(stderr, "scr-notice-actions: %s\n", problem.c_str());
  } else {
    say(problem);
  }
  return 1;
}

// The delay that --after names at `at`, taken; 0 without one, absent when
// it is not a count of milliseconds up to a minute.
std::optional<int64_t> delayMilliseconds(const std::vector<std::string>& arguments, size_t& at) {
  if (arguments.empty() || arguments[0] != "--after") return 0;
  if (arguments.size() < 2) return std::nullopt;
  const std::string& text = arguments[1];
  int64_t milliseconds = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (code != std::errc() || end != text.data() + text.size() || milliseconds < 0 || milliseconds > 60'000) {
    return std::nullopt;
  }
  at = 2;
  return milliseconds;
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  size_t at = 0;
  const std::optional<int64_t> delay = delayMilliseconds(arguments, at);
  std::optional<NotifyCall> notice = delay ? NotifyCall::fromArguments(arguments, at) : std::nullopt;
  if (!notice || (arguments.size() - at) % 3 != 0) {
    std::fprintf(stderr, "usage: scr-notice-actions [--after MILLISECONDS] NOTICE... -- [ACTION PROGRAM ARGUMENT]...\n");
    say("the notice's helper was given arguments it does not take");
    return 2;
  }
  Waiting waiting;
  for (size_t i = at; i + 2 < arguments.size(); i += 3) {
    waiting.actions.push_back({arguments[i], arguments[i + 1], arguments[i + 2]});
  }

  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    say("no D-Bus session bus");
    return 1;
  }
  std::string problem;
  std::string owner = startedServerOwner(bus, problem);
  if (owner.empty()) {
    say(problem);
    return 1;
  }
  if (*delay > 0) {
    say("scheduled");
    std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    // The server may have been replaced while the notice waited.
    owner = startedServerOwner(bus, problem);
    if (owner.empty()) return complain(problem);
  }
  // Listening before the notice is posted, so that no answer is missed.
  if (!listenToServer(bus, owner, waiting)) return complain("cannot listen on the session bus");
  std::string why;
  waiting.id = post(bus, *notice, why);
  if (waiting.id == 0) return complain(why);
  if (*delay == 0) say("shown " + std::to_string(waiting.id));
  waitForTheEnd(bus, waiting);
  sd_bus_flush_close_unref(bus);
  return 0;
}
