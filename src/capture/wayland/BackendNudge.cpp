#include "capture/wayland/BackendNudge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace portal {

namespace {

constexpr const char* kBackendPrefix = "org.freedesktop.impl.portal.";

// Pings every portal backend that has a name on the bus; no answer is
// awaited, and nothing that is not running is started.
void pingBackends(sd_bus* bus) {
  char** names = nullptr;
  if (sd_bus_list_names(bus, &names, nullptr) < 0 || !names) return;
  for (char** name = names; *name; ++name) {
    if (std::strncmp(*name, kBackendPrefix, std::strlen(kBackendPrefix)) == 0) {
      sd_bus_message* ping = nullptr;
      if (sd_bus_message_new_method_call(bus, &ping, *name, "/", "org.freedesktop.DBus.Peer", "Ping") >= 0) {
        sd_bus_message_set_expect_reply(ping, 0);
        sd_bus_message_set_auto_start(ping, 0);
        sd_bus_send(bus, ping, nullptr);
      }
      sd_bus_message_unref(ping);
    }
    free(*name);
  }
  free(names);
}

struct Pending {
  bool answered = false;
  sd_bus_message* reply = nullptr;
};

}  // namespace

int callNudgingBackends(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds nudgeEvery, sd_bus_error* failure, sd_bus_message** reply) {
  using Clock = std::chrono::steady_clock;
  Pending pending;
  sd_bus_slot* slot = nullptr;
  const auto microseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  int r = sd_bus_call_async(
      bus, &slot, call,
      [](sd_bus_message* answer, void* data, sd_bus_error*) {
        auto* waiting = static_cast<Pending*>(data);
        waiting->reply = sd_bus_message_ref(answer);
        waiting->answered = true;
        return 0;
      },
      &pending, microseconds);
  if (r < 0) return r;
  auto nextNudge = Clock::now() + nudgeEvery;
  while (!pending.answered) {
    // Everything read so far first: a call of our own (the list of names)
    // may have read the answer into the queue, where no wait would see it.
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (Clock::now() >= nextNudge) {
      pingBackends(bus);
      nextNudge = Clock::now() + nudgeEvery;
      continue;
    }
    // sd-bus's own timeout for the call ends the wait with an error reply.
    const auto untilNudge = std::chrono::duration_cast<std::chrono::microseconds>(nextNudge - Clock::now());
    r = sd_bus_wait(bus, static_cast<uint64_t>(std::max<int64_t>(untilNudge.count(), 0)));
    if (r < 0) break;
  }
  sd_bus_slot_unref(slot);
  if (!pending.answered) return r;
  if (sd_bus_message_is_method_error(pending.reply, nullptr)) {
    const int errnoValue = sd_bus_message_get_errno(pending.reply);
    if (failure) sd_bus_error_copy(failure, sd_bus_message_get_error(pending.reply));
    sd_bus_message_unref(pending.reply);
    return -(errnoValue > 0 ? errnoValue : EIO);
  }
  if (reply) *reply = pending.reply;
  else sd_bus_message_unref(pending.reply);
  return 1;
}

}  // namespace portal
