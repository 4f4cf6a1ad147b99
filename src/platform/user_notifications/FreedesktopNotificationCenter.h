#pragma once
// Notices through the desktop's notification server: org.freedesktop.Notifications
// on the session bus. One thread of the center's owns the bus connection,
// answers completions and shows each pending notice when its trigger fires.
// A notice with actions is handed, when it is added, to the program that
// answers them (NoticeActions.h), which posts it when its trigger fires:
// once its add is answered it is no longer this process's to wait for.
//
// Content mapping of the Notify call: title -> summary, body -> body,
// app_name "Screen Recorder", hints "sound-name" = "message-new-instant"
// (the default sound), "x-scr-badge" = the badge (int64), "x-scr-user-info"
// = the user info (a{ss}), "desktop-entry" = "scr-recorder".

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/foundation/BusConnection.h"
#include "platform/user_notifications/NotifyCall.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

struct sd_bus;

class FreedesktopNotificationCenter : public UNUserNotificationCenter {
 public:
  static constexpr const char* kAppName = "Screen Recorder";

  ~FreedesktopNotificationCenter() override;

  void requestAuthorizationWithOptions(uint64_t options,
                                       std::function<void(bool, NSErrorRef)> completion) override;
  void addNotificationRequest(const UNNotificationRequest& request,
                              std::function<void(NSErrorRef)> completion) override;
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) override;
  void removeAllPendingNotificationRequests() override;
  void waitForPendingNotificationRequests(double extraSeconds) override;
  // Stops and joins the center's thread; pending notices are dropped.
  void shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    UNNotificationRequest request;
    Clock::time_point due;
  };
  // A notice that its answerer posts at `due`.
  struct HandedOver {
    std::string identifier;
    pid_t helper = 0;
    Clock::time_point due;
  };

  // With _mutex held: starts the center's thread unless it runs; false
  // with `refused` set when the system refuses one.
  bool ensureThread(NSErrorRef& refused);
  // With _mutex held: queues the request for the server.
  void queueAdding(const UNNotificationRequest& request, std::function<void(NSErrorRef error)> completion);
  // On the center's thread: starts the answerer of a notice with actions,
  // due at `due`; null once it found a server, else why not.
  NSErrorRef handOver(const std::string& answerer, const UNNotificationRequest& request, Clock::time_point due,
                      pid_t& helper);
  // With _mutex held: ends the answerers of the `named` notices not yet due.
  void endHelpersNotDue(const std::function<bool(const std::string&)>& named);
  static NotifyCall noticeCall(const UNNotificationRequest& request);
  void run();
  NSErrorRef serverError();  // on the center's thread
  void show(const UNNotificationRequest& request);

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::function<void()>> _tasks;  // guarded by _mutex; run on the center's thread
  std::vector<Pending> _pending;             // guarded by _mutex
  std::vector<HandedOver> _handedOver;       // guarded by _mutex
  int _inFlight = 0;                         // guarded by _mutex; adds not yet answered
  // Identifiers of the adds not yet answered that no removal has cancelled;
  // a removal made right after an add must prevent its notice too.
  std::vector<std::string> _adding;          // guarded by _mutex
  int _showing = 0;                          // guarded by _mutex; Notify calls under way
  bool _stopping = false;                    // guarded by _mutex
  std::thread _thread;                       // guarded by _mutex
  BusPtr _bus;                               // used only on _thread
};
