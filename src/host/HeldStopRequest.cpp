/*
 * Stands between the recorder and the cross-process center for one notification name. Observers of
 * that name are kept in a map here instead of being registered with the center; this object alone
 * listens there and runs `_asked` when the request comes. The held observers hear nothing until
 * `deliver` is called. Other names pass straight through.
 */
#include "host/HeldStopRequest.h"

#include <utility>
#include <vector>

#include "app_group/SCRAppGroupKeys.h"

HeldStopRequest::HeldStopRequest(DarwinNotifyCenter& target, std::string name, std::function<void()> asked,
                                 const std::atomic<bool>* endsWithoutFile)
    : _target(target), _name(std::move(name)), _asked(std::move(asked)), _endsWithoutFile(endsWithoutFile) {
  // The wrapped center hears the request for every held observer at once,
  // from the broadcast's start.
  _target.addObserver(this, &HeldStopRequest::onRequest, _name);
}

// The center was given a raw pointer to this object, so the registration must end with it.
HeldStopRequest::~HeldStopRequest() { _target.removeObserver(this, _name); }

void HeldStopRequest::postNotification(const std::string& name) {
  // Only the success signal is held back, and the flag is read at each post, so it may be set late
  // in the broadcast.
  if (_endsWithoutFile && _endsWithoutFile->load() && name == kSCRRecordScreenNotiRecordSuccess) return;
  _target.postNotification(name);
}

void HeldStopRequest::addObserver(void* observer, CFNotificationCallback callback, const std::string& name) {
  if (name != _name) return _target.addObserver(observer, callback, name);
  std::lock_guard<std::mutex> guard(_mutex);
  // Keyed by observer: adding the same one again replaces its callback, so it is called once.
  _held[observer] = callback;
}

void HeldStopRequest::removeObserver(const void* observer, const std::string& name) {
  if (name != _name) return _target.removeObserver(observer, name);
  std::lock_guard<std::mutex> guard(_mutex);
  _held.erase(const_cast<void*>(observer));
}

void HeldStopRequest::deliver() {
  std::vector<std::pair<void*, CFNotificationCallback>> held;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    held.assign(_held.begin(), _held.end());
  }
  // Outside the lock: a callback may add or remove observers.
  for (const auto& [observer, callback] : held) callback(this, observer, _name.c_str(), nullptr, nullptr);
}

void HeldStopRequest::onRequest(CFNotificationCenterRef, void* self, CFStringRef, const void*, CFDictionaryRef) {
  static_cast<HeldStopRequest*>(self)->_asked();
}
