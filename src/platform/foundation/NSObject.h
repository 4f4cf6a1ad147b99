#pragma once
// The root of the system's objects. Like a category on the root class, the
// GroupNoti operations are declared here so that every object has them; they
// are defined with the app group channel (app_group/NSObject+GroupNoti.cpp).
// The object is the observer identity of its cross-process registrations.

#include <string>

class NSObject {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject() = default;

  // Posts `name` to every process on the session bus; returns at once.
  void scr_sendGroupNotification(const std::string& name);
  // Relays `name` into this process's default center; one registration per
  // object and name, however often it is called.
  void scr_groupRegisterForNoti(const std::string& name);
  // Removes this object's registration for `name` only.
  void scr_groupUnregisterForNoti(const std::string& name);
};
