/*
 * Passes a delivered cross-process notification to in-process observers by name alone; a null name
 * posts nothing.
 */
#include "app_group/SCRAppGroupNotiCallback.h"

#include "platform/foundation/NSNotificationCenter.h"

extern "C" void SCRAppGroupNotiCallback(CFNotificationCenterRef, void*, CFStringRef name, const void*,
                                        CFDictionaryRef) {
  if (name) NSNotificationCenter::defaultCenter().postNotificationName(name, nullptr, nullptr);
}
