#include "platform/notify/DbusDarwinNotifyCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string matchRule() {
  return std::string("type='signal',path='") + DbusDarwinNotifyCenter::kPath + "',interface='" +
         DbusDarwinNotifyCenter::kInterface + "',member='" + DbusDarwinNotifyCenter::kMember + "'";
}

}  // namespace

DbusDarwinNotifyCenter::~DbusDarwinNotifyCenter() {
  shutdown();
  std::lock_guard<std::mutex> guard(_postMutex);
  if (_postBus) sd_bus_flush_close_unref(_postBus);
}

void DbusDarwinNotifyCenter::warnNoBus(int error) {
  if (_warned.exchange(true)) return;
  std::fprintf(stderr,
               "warning: no D-Bus session bus (%s); the stop request and the success signal are not "
               "exchanged with the host app\n",
               std::strerror(-error));
}

void DbusDarwinNotifyCenter::postNotification(const std::string& name) {
  std::lock_guard<std::mutex> guard(_postMutex);
  if (!_postBus) {
    int r = sd_bus_open_user(&_postBus);
    if (r < 0) {
      _postBus = nullptr;
      warnNoBus(r);
      return;
    }
  }
  int r = sd_bus_emit_signal(_postBus, kPath, kInterface, kMember, "s", name.c_str());
  if (r >= 0) r = sd_bus_flush(_postBus);
  if (r < 0) {
    // The connection broke (the bus went away); the next post reconnects.
    sd_bus_flush_close_unref(_postBus);
    _postBus = nullptr;
    warnNoBus(r);
  }
}

void DbusDarwinNotifyCenter::addObserver(void* observer, CFNotificationCallback callback, const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _registrations[{observer, name}] = callback;
  }
  ensureListening();
}

void DbusDarwinNotifyCenter::removeObserver(const void* observer, const std::string& name) {
  std::lock_guard<std::mutex> guard(_mutex);
  _registrations.erase({observer, name});
}

bool DbusDarwinNotifyCenter::ensureListening() {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_listener.joinable()) return true;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  // The match is in place before this returns, so a post made afterwards by
  // any process is delivered.
  if (r >= 0) r = sd_bus_add_match(bus, nullptr, matchRule().c_str(),
                                   reinterpret_cast<sd_bus_message_handler_t>(&DbusDarwinNotifyCenter::onSignal),
                                   this);
  if (r < 0) {
    if (bus) sd_bus_flush_close_unref(bus);
    warnNoBus(r);
    return false;
  }
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _stopListening = false;
  int wakeFd = _wakeFd;
  _listener = std::thread([this, bus, wakeFd] {
    sd_bus* connection = bus;
    while (!_stopListening) {
      int processed = sd_bus_process(connection, nullptr);
      if (processed < 0) break;
      if (processed > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(connection), static_cast<short>(sd_bus_get_events(connection)), 0},
                       {wakeFd, POLLIN, 0}};
      ::poll(fds, 2, 500);
    }
    sd_bus_flush_close_unref(connection);
  });
  return true;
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
    for (const auto& [key, callback] : _registrations) {
      if (key.second == name) matching.emplace_back(const_cast<void*>(key.first), callback);
    }
  }
  for (auto& [observer, callback] : matching) callback(this, observer, name.c_str(), nullptr, nullptr);
}
