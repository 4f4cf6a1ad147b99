/*
 * Queues adds and authorization questions as tasks for one worker thread, which is started on
 * demand and alone uses the bus connection. An accepted plain notice moves from its add task to
 * the pending list and is shown when due; one with actions goes to a helper process if that
 * program is found. The queues, counters and stop flag are shared under the mutex, which is
 * released for bus calls, helper starts and completions. Each change wakes the condition variable,
 * on which both the idle worker and callers waiting for notices to finish sleep.
 */
#include "platform/user_notifications/FreedesktopNotificationCenter.h"

#include "platform/foundation/StartThread.h"
#include "platform/user_notifications/NotifyCall.h"
#include "platform/foundation/Log.h"

#include <systemd/sd-bus.h>

#include "platform/user_notifications/NoticeActions.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Every call to the bus or the server gives up after this, so that a bus that
// stopped answering never holds the notice thread (or the exit that joins it).
constexpr std::chrono::seconds kNotifyCallTimeout{2};

// The desktop's sound for a new message in the freedesktop sound naming
// scheme; it stands for the platform's default notification sound.
constexpr const char* kDefaultSoundName = "message-new-instant";
// The installed icon and desktop entry (data/scr-recorder.*).
constexpr const char* kIconName = "scr-recorder";
constexpr const char* kDesktopEntry = "scr-recorder";

// The icon as the server can find it: the file installed beside the program
// (share/icons under its prefix), since a server need not look the name up
// in an icon theme (dunst does not by default); else the name.
const std::string& noticeIcon() {
  // Looked up once per process. A program at /usr/bin/x gives the prefix /usr, and so
  // /usr/share/icons/hicolor/scalable/apps/scr-recorder.svg.
  static const std::string icon = [] {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto file = self.parent_path().parent_path() / "share/icons/hicolor/scalable/apps" / (std::string(kIconName) + ".svg");
    // The first test of the error code belongs to the link read: had that failed, the path would
    // be built from an empty one. A failing existence check also falls back to the name.
    return !error && std::filesystem::exists(file, error) ? file.string() : std::string(kIconName);
  }();
  return icon;
}

// Asks the bus itself a yes-or-no question about a name. A failed call or an unreadable reply
// counts as no, so callers can't tell the two apart.
bool busBool(sd_bus* bus, const char* method, const char* argument) {
  sd_bus_message* reply = nullptr;
  int answer = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                             nullptr, &reply, "s", argument);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &answer);
  sd_bus_message_unref(reply);
  return r >= 0 && answer;
}

// True when the bus could start the named service on demand, although nobody owns the name yet.
bool isActivatable(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  char** names = nullptr;
  bool found = false;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", nullptr, &reply, "") >= 0 &&
      sd_bus_message_read_strv(reply, &names) >= 0 && names) {
    for (char** n = names; *n; ++n) {
      // No early exit on a match: the caller owns every string of the list as well as the array,
      // so the loop has to reach the end to free them.
      found = found || std::strcmp(*n, name) == 0;
      free(*n);
    }
    free(names);
  }
  sd_bus_message_unref(reply);
  return found;
}

}  // namespace

// A thread object that is still joinable when destroyed ends the process, so the worker is joined
// first.
FreedesktopNotificationCenter::~FreedesktopNotificationCenter() { shutdown(); }

bool FreedesktopNotificationCenter::ensureThread(NSErrorRef& refused) {
  if (_thread.joinable()) return true;
  // An earlier shutdown leaves the flag set; a new worker would see it and leave its loop as soon
  // as it ran out of work.
  _stopping = false;
  return startThread(_thread, "that shows notices", [this] { run(); }, refused);
}

void FreedesktopNotificationCenter::requestAuthorizationWithOptions(
    uint64_t, std::function<void(bool, NSErrorRef)> completion) {
  NSErrorRef refused;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (ensureThread(refused)) {
      // The completion is moved only in this branch, so it is still whole for the call below when
      // no thread could be started. It runs on the worker here, but on the caller's thread there.
      _tasks.push_back([this, completion = std::move(completion)] {
        NSErrorRef error = serverError();
        if (completion) completion(error == nullptr, error);
      });
      _changed.notify_all();
      return;
    }
  }
  // Called after the lock's scope has ended, so a completion may call the center again without
  // deadlock.
  if (completion) completion(false, refused);
}

void FreedesktopNotificationCenter::addNotificationRequest(const UNNotificationRequest& request,
                                                           std::function<void(NSErrorRef)> completion) {
  NSErrorRef refused;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (ensureThread(refused)) {
      queueAdding(request, std::move(completion));
      return;
    }
  }
  if (completion) completion(refused);
}

void FreedesktopNotificationCenter::queueAdding(const UNNotificationRequest& request,
                                                std::function<void(NSErrorRef)> completion) {
  // Counted until the task has its answer, so that a waiter doesn't take the center for idle while
  // the notice is in neither list.
  ++_inFlight;
  _adding.push_back(request.identifier);
  // Fixed at the time of the add, not when the task runs: with an interval of 5 s and 2 s spent in
  // the queue, 3 s remain. A negative interval counts as zero.
  const Clock::time_point due =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, request.trigger.timeInterval)));
  _tasks.push_back([this, request, due, completion = std::move(completion)] {
    // A notice with actions goes to its answerer now, which posts it when
    // it is due: this process need not stay for the delay.
    std::optional<std::string> answerer;
    // Stays empty without actions or without the helper program; the notice then takes the plain
    // path and is shown by this process, with no actions attached.
    if (!request.content.actions.empty()) answerer = noticeActionsProgram();
    pid_t helper = 0;
    // Runs without the mutex, as it may wait seconds for the bus or the helper. A removal can
    // therefore come in meanwhile, which is why cancellation is looked up only afterwards.
    NSErrorRef error = answerer ? handOver(*answerer, request, due, helper) : serverError();
    {
      std::lock_guard<std::mutex> guard(_mutex);
      --_inFlight;
      auto adding = std::find(_adding.begin(), _adding.end(), request.identifier);
      // A removal takes the identifier out of the list but leaves the task queued, so its absence
      // here is the sign of cancellation. The completion still runs, with no error if the server
      // was found.
      bool cancelled = adding == _adding.end();
      if (!cancelled) _adding.erase(adding);
      if (!error && answerer) {
        // The helper is already running with its own timer, so cancelling means ending the
        // process; a plain notice is simply not made pending.
        if (cancelled) {
          ::kill(helper, SIGTERM);
        } else {
          _handedOver.push_back({request.identifier, helper, due});
        }
      } else if (!error && !cancelled) {
        _pending.push_back({request, due});
      }
      _changed.notify_all();
    }
    if (completion) completion(error);
  });
  _changed.notify_all();
}

NSErrorRef FreedesktopNotificationCenter::handOver(const std::string& answerer, const UNNotificationRequest& request,
                                                   Clock::time_point due, pid_t& helper) {
  // Actions are added here and not in the shared mapping, so only notices that have a helper to
  // answer them offer any.
  NotifyCall notice = noticeCall(request);
  for (const UNNotificationAction& action : request.content.actions) notice.actions.emplace_back(action.identifier, action.title);
  // Rounded up: never before its trigger.
  auto after = std::chrono::ceil<std::chrono::milliseconds>(std::max(Clock::duration::zero(), due - Clock::now()));
  // Blocks the worker until the helper has reported or its patience runs out. An empty string
  // means success, and only then is the process id relied on.
  std::string failure = postWithActions(answerer, notice, request.content.actions, after, &helper);
  if (failure.empty()) return nullptr;
  return NSError::make(NSCocoaErrorDomain, 1, "The notification server did not take the notice: " + failure);
}

void FreedesktopNotificationCenter::endHelpersNotDue(const std::function<bool(const std::string&)>& named) {
  // A helper past its notice's time has posted it and waits for the user's
  // choice: that notice is no longer pending.
  const auto now = Clock::now();
  // Entries past their time are dropped whatever their name and without a signal, which also keeps
  // the list from holding on to finished ones.
  std::erase_if(_handedOver, [&](const HandedOver& h) {
    if (h.due <= now) return true;
    if (!named(h.identifier)) return false;
    ::kill(h.helper, SIGTERM);
    return true;
  });
}

// An identifier may be in any of three stages: pending, still being added, or handed to a helper.
// All three are handled under one lock, so a notice can't slip from one stage to the next in
// between.
void FreedesktopNotificationCenter::removePendingNotificationRequestsWithIdentifiers(
    const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> guard(_mutex);
  auto named = [&](const std::string& identifier) {
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
  };
  std::erase_if(_pending, [&](const Pending& p) { return named(p.request.identifier); });
  std::erase_if(_adding, named);
  endHelpersNotDue(named);
  _changed.notify_all();
}

void FreedesktopNotificationCenter::removeAllPendingNotificationRequests() {
  std::lock_guard<std::mutex> guard(_mutex);
  _pending.clear();
  _adding.clear();
  endHelpersNotDue([](const std::string&) { return true; });
  _changed.notify_all();
}

void FreedesktopNotificationCenter::waitForPendingNotificationRequests(double extraSeconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto latest = Clock::now();
  // With the last notice due in 3 s and 2 extra seconds, the wait lasts at most 5 s, and ends
  // sooner once nothing is left. Notices handed to helpers don't count.
  for (const Pending& p : _pending) latest = std::max(latest, p.due);
  // An add still being answered may become pending for up to its delay.
  if (_inFlight > 0) latest = std::max(latest, Clock::now() + std::chrono::seconds(1));
  auto deadline = latest + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(extraSeconds));
  _changed.wait_until(lock, deadline,
                      [this] { return _pending.empty() && _inFlight == 0 && _showing == 0 && _tasks.empty(); });
}

void FreedesktopNotificationCenter::shutdown() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _stopping = true;
    // Taken out under the lock but joined without it, since the worker needs the mutex to finish.
    // A second call finds no thread and does nothing. Not to be called from a completion on the
    // worker, which can't join itself.
    thread = std::move(_thread);
  }
  _changed.notify_all();
  if (thread.joinable()) thread.join();
}

void FreedesktopNotificationCenter::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    // Tasks go first, and the stop flag is tested only after tasks and due notices, so queued adds
    // still get their answers during shutdown.
    while (!_tasks.empty()) {
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    auto now = Clock::now();
    auto due = std::find_if(_pending.begin(), _pending.end(), [&](const Pending& p) { return p.due <= now; });
    if (due != _pending.end()) {
      UNNotificationRequest request = std::move(due->request);
      _pending.erase(due);
      // Raised under the same lock that removed the notice from the list, so a waiter never sees
      // both empty while the call is under way.
      ++_showing;
      lock.unlock();
      show(request);
      lock.lock();
      --_showing;
      _changed.notify_all();
      // Back to the top, since tasks may have arrived or other notices come due during the call.
      continue;
    }
    if (_stopping) break;
    if (_pending.empty()) {
      _changed.wait(lock, [this] { return _stopping || !_tasks.empty() || !_pending.empty(); });
    } else {
      auto next = std::min_element(_pending.begin(), _pending.end(),
                                   [](const Pending& a, const Pending& b) { return a.due < b.due; })->due;
      // Needs no predicate: after any wakeup, even a spurious one, the loop looks at the queues
      // and the clock afresh.
      _changed.wait_until(lock, next);
    }
  }
  lock.unlock();
  _bus.reset();
}

NSErrorRef FreedesktopNotificationCenter::serverError() {
  if (!_bus) {
    int r = 0;
    // Opened on first need and kept for later calls. On failure the code is a negative errno,
    // hence the sign change below.
    _bus = openSessionBus(kNotifyCallTimeout, r);
    if (!_bus) {
      return NSError::make(NSPOSIXErrorDomain, -r,
                           std::string("No D-Bus session bus for notifications: ") + std::strerror(-r));
    }
  }
  // A server that isn't running yet is good enough if the bus can start it, as the Notify call
  // will then do.
  if (busBool(_bus.get(), "NameHasOwner", kService) || isActivatable(_bus.get(), kService)) return nullptr;
  return NSError::make(NSCocoaErrorDomain, 1, "No notification server is running on the session bus (" +
                                                  std::string(kService) + ")");
}

NotifyCall FreedesktopNotificationCenter::noticeCall(const UNNotificationRequest& request) {
  const auto& content = request.content;
  NotifyCall notice;
  notice.appName = kAppName;
  notice.icon = noticeIcon();
  notice.summary = content.title.value_or("");
  notice.body = content.body.value_or("");
  if (content.sound) notice.soundName = kDefaultSoundName;
  notice.badge = content.badge;
  notice.desktopEntry = kDesktopEntry;
  notice.userInfo = content.userInfo;
  return notice;
}

void FreedesktopNotificationCenter::show(const UNNotificationRequest& request) {
  // The add was already answered, so there is nobody left to tell: failures here and below end the
  // attempt, without a retry.
  if (!_bus && serverError()) return;
  NotifyCall notice = noticeCall(request);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The service name also serves as the interface name. Each later step runs only if the one
  // before succeeded, so the first negative result reaches the warning.
  int r = sd_bus_message_new_method_call(_bus.get(), &call, kService, kPath, kService, "Notify");
  if (r >= 0) r = notice.appendTo(call);
  if (r >= 0) r = sd_bus_call(_bus.get(), call, std::chrono::microseconds(kNotifyCallTimeout).count(), &error, &reply);
  uint32_t id = 0;
  // The notice's id isn't kept; reading it confirms that the reply has the expected form.
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  if (r < 0) {
    logWarning(std::string("the notification server did not show the notice: ") +
               (error.message ? error.message : std::strerror(-r)));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
}
