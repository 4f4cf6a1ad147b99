/*
 * Sends and hears name-only signals on the session bus over separate connections. Posting uses
 * _postBus under _postMutex, on the caller's thread. The first addObserver starts a listener
 * thread with a connection of its own; sd_bus_process there hands each signal to onSignal, and
 * deliver looks its name up in _registrations under _mutex. The bus match holds a pointer to this
 * object, so the destructor calls shutdown, which wakes and joins the listener.
 */
#include "platform/notify/DbusDarwinNotifyCenter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StartThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Method calls (the match's registration) give up after this.
constexpr std::chrono::seconds kCallTimeout{2};
// How often a listener without a bus looks for one again.
constexpr int kReconnectMs = 250;

// The rule does not filter on the string argument, so one match brings in every name posted and
// deliver picks out the registered ones.
std::string matchRule() {
  return std::string("type='signal',path='") + DbusDarwinNotifyCenter::kPath + "',interface='" +
         DbusDarwinNotifyCenter::kInterface + "',member='" + DbusDarwinNotifyCenter::kMember + "'";
}

}  // namespace

DbusDarwinNotifyCenter::~DbusDarwinNotifyCenter() { shutdown(); }

void DbusDarwinNotifyCenter::warnNoBus(int error) {
  if (_warned.exchange(true)) return;
  logWarning(std::string("no D-Bus session bus (") + std::strerror(-error) +
             "); the stop request and the success signal are not exchanged with the host app");
}

void DbusDarwinNotifyCenter::postNotification(const std::string& name) {
  std::lock_guard<std::mutex> guard(_postMutex);
  int r = 0;
  if (!_postBus) {
    _postBus = openSessionBus(kPostTimeout, r);
    // Only a timeout goes on to the per-post warning below; any other failure to connect is
    // reported through warnNoBus, which logs once.
    if (!_postBus && r != -ETIMEDOUT) {
      warnNoBus(r);
      return;
    }
  }
  if (_postBus) r = sd_bus_emit_signal(_postBus.get(), kPath, kInterface, kMember, "s", name.c_str());
  // Emitting may only queue the signal; the flush is what sees it onto the bus.
  if (_postBus && r >= 0 && flushWithin(_postBus.get(), kPostTimeout)) return;
  // The bus is gone or does not answer: give this post up rather than hold
  // the caller; the next post connects afresh.
  logWarning("the notification " + name + " could not be delivered on the D-Bus session bus within " +
             std::to_string(kPostTimeout.count()) + " s (" + (r < 0 ? std::strerror(-r) : "the bus does not answer") +
             ")");
  _postBus.reset();
}

void DbusDarwinNotifyCenter::addObserver(void* observer, CFNotificationCallback callback, const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _registrations[{observer, name}] = callback;
  }
  // Called after the lock is released, as it takes _mutex itself. The registration is already
  // stored, so the first signal the match brings in finds it.
  ensureListening();
}

void DbusDarwinNotifyCenter::removeObserver(const void* observer, const std::string& name) {
  std::lock_guard<std::mutex> guard(_mutex);
  _registrations.erase({observer, name});
}

BusPtr DbusDarwinNotifyCenter::connectListener(int& errorCode) {
  BusPtr bus = openSessionBus(kCallTimeout, errorCode);
  if (!bus) return nullptr;
  errorCode = sd_bus_add_match(bus.get(), nullptr, matchRule().c_str(),
                               reinterpret_cast<sd_bus_message_handler_t>(&DbusDarwinNotifyCenter::onSignal), this);
  if (errorCode < 0) return nullptr;
  return bus;
}

void DbusDarwinNotifyCenter::ensureListening() {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_listener.joinable()) return;
  // The match is in place before this returns, so a post made afterwards by
  // any process is delivered. Without a bus the listener keeps looking.
  int error = 0;
  BusPtr bus = connectListener(error);
  if (!bus) warnNoBus(error);
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _stopListening = false;
  // The shared_ptr keeps the lambda copyable and lets its const call operator move the connection
  // out.
  auto listening = [this, bus = std::make_shared<BusPtr>(std::move(bus)), wakeFd = _wakeFd] {
    listen(std::move(*bus), wakeFd);
  };
  NSErrorRef refused;
  if (!startThread(_listener, "that listens on the D-Bus session bus", listening, refused)) {
    logWarning(describe(refused) + "; stop requests are not heard");
    ::close(_wakeFd);
    _wakeFd = -1;
  }
}

void DbusDarwinNotifyCenter::listen(BusPtr bus, int wakeFd) {
  bool lost = false;
  while (!_stopListening) {
    if (!bus) {
      int error = 0;
      bus = connectListener(error);
      if (!bus) {
        // Waiting on wakeFd lets shutdown cut the 250 ms pause short.
        pollfd wake{wakeFd, POLLIN, 0};
        ::poll(&wake, 1, kReconnectMs);
        continue;
      }
      if (lost) logNote("listening on the D-Bus session bus again");
      lost = false;
    }
    int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) {
      logWarning(std::string("lost the D-Bus session bus (") + std::strerror(-processed) +
                 "); stop requests are heard again once it is back");
      lost = true;
      bus.reset();
      continue;
    }
    // A positive result means something was handled and more may already be queued inside sd-bus,
    // where poll would not see it, so process again until it returns 0.
    if (processed > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                     {wakeFd, POLLIN, 0}};
    ::poll(fds, 2, 500);
  }
}

void DbusDarwinNotifyCenter::shutdown() {
  std::thread listener;
  int wakeFd;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_listener.joinable()) return;
    _stopListening = true;
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(_wakeFd, &one, sizeof one);
    listener = std::move(_listener);
    wakeFd = _wakeFd;
    _wakeFd = -1;
  }
  // Joined without _mutex, which the listener may need in deliver or in a callback before it can
  // finish. A callback must not call shutdown: it runs on the thread being joined.
  listener.join();
  ::close(wakeFd);
}

int DbusDarwinNotifyCenter::onSignal(sd_bus_message* message, void* userdata, void*) {
  const char* name = nullptr;
  if (sd_bus_message_read(message, "s", &name) >= 0 && name) {
    static_cast<DbusDarwinNotifyCenter*>(userdata)->deliver(name);
  }
  return 0;
}

void DbusDarwinNotifyCenter::deliver(const std::string& name) {
  // Callbacks run outside the lock: they may register or unregister.
  std::vector<std::pair<void*, CFNotificationCallback>> matching;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // The matches are gathered once, so what a callback adds or removes counts from the next
    // signal on.
    for (const auto& [key, callback] : _registrations) {
      if (key.second == name) matching.emplace_back(const_cast<void*>(key.first), callback);
    }
  }
  for (auto& [observer, callback] : matching) callback(this, observer, name.c_str(), nullptr, nullptr);
}
