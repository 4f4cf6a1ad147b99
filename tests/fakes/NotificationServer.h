#pragma once
// A notification server for tests: owns org.freedesktop.Notifications on the
// session bus and records each Notify call.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ShownNotice {
  std::string appName, icon, summary, body;
  std::map<std::string, std::string> textHints;
  std::map<std::string, std::string> userInfo;
  std::vector<std::string> actions;  // identifier, title, identifier, title, ...
  std::string sender;                // who posted it: its signals go there alone, as a real server's do
  uint32_t id = 0;
  // Stays -1 when the call carried no int64 hint.
  int64_t badge = -1;
  std::chrono::steady_clock::time_point at;
};

class NotificationServer {
 public:
  // False when there is no session bus or the name is taken.
  bool start() {
    if (sd_bus_open_user(&_bus) < 0) return false;
    if (sd_bus_add_object_vtable(_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, this) < 0)
      return false;
    if (sd_bus_request_name(_bus, "org.freedesktop.Notifications", 0) < 0) return false;
    _thread = std::thread([this] {
      while (!_stop) {
        int r;
        {
          std::lock_guard<std::mutex> guard(_busMutex);
          r = sd_bus_process(_bus, nullptr);
        }
        if (r < 0) break;
        if (r == 0) sd_bus_wait(_bus, 50'000);
      }
    });
    return true;
  }
  ~NotificationServer() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_bus) sd_bus_flush_close_unref(_bus);
  }
  std::vector<ShownNotice> shown() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _shown;
  }
  // The notices once `count` have come (a recorder's notice comes about a
  // second after it has gone), or those that came within a few seconds.
  std::vector<ShownNotice> shownOnce(size_t count) {
    for (int i = 0; i < 200 && shown().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return shown();
  }
  // The user chooses `action` on notice `id`, as the server tells it: to
  // the connection that posted the notice alone.
  void invoke(uint32_t id, const std::string& action) {
    std::string sender;
    {
      std::lock_guard<std::mutex> guard(_mutex);
      if (id >= 1 && id <= _shown.size()) sender = _shown[id - 1].sender;
    }
    std::lock_guard<std::mutex> guard(_busMutex);
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(_bus, &signal, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked") >= 0 &&
        (sender.empty() || sd_bus_message_set_destination(signal, sender.c_str()) >= 0) &&
        sd_bus_message_append(signal, "us", id, action.c_str()) >= 0) {
      sd_bus_send(_bus, signal, nullptr);
    }
    sd_bus_message_unref(signal);
    sd_bus_flush(_bus);
  }

 private:
  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationServer*>(userdata);
    ShownNotice notice;
    notice.at = std::chrono::steady_clock::now();
    if (const char* sender = sd_bus_message_get_sender(m)) notice.sender = sender;
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    notice.appName = app;
    notice.icon = icon;
    notice.summary = summary;
    notice.body = body;
    char** actions = nullptr;
    // Allocates the array and each string in it, hence the frees below.
    sd_bus_message_read_strv(m, &actions);
    for (char** a = actions; a && *a; ++a) {
      notice.actions.push_back(*a);
      free(*a);
    }
    free(actions);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      sd_bus_message_read(m, "s", &key);
      const char* contents;
      // Hints are sorted by the type inside the variant, not by key: any int64 lands in badge, and
      // any string map in userInfo.
      sd_bus_message_peek_type(m, nullptr, &contents);
      std::string type = contents;
      sd_bus_message_enter_container(m, 'v', contents);
      if (type == "s") {
        const char* text;
        sd_bus_message_read(m, "s", &text);
        notice.textHints[key] = text;
      } else if (type == "x") {
        sd_bus_message_read(m, "x", &notice.badge);
      } else if (type == "a{ss}") {
        sd_bus_message_enter_container(m, 'a', "{ss}");
        const char *k, *v;
        while (sd_bus_message_read(m, "{ss}", &k, &v) > 0) notice.userInfo[k] = v;
        sd_bus_message_exit_container(m);
      } else {
        // An unread value would make leaving the variant fail, and the loop would lose its place.
        sd_bus_message_skip(m, contents);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    }
    {
      std::lock_guard<std::mutex> guard(self->_mutex);
      // The first notice gets 1. A replaced id is ignored, so every call adds an entry.
      notice.id = static_cast<uint32_t>(self->_shown.size() + 1);
      self->_shown.push_back(notice);
    }
    // Equals notice.id, as only the bus thread appends.
    return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(self->_shown.size()));
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationServer::onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* _bus = nullptr;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  std::mutex _busMutex;  // sd-bus objects are one thread's at a time
  std::mutex _mutex;
  std::vector<ShownNotice> _shown;
};
