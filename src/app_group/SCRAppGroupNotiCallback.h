#pragma once
#include "platform/notify/CFNotificationCenter.h"

// The relay for cross-process notifications: posts `name` on the process's
// default in-process center with no object and no user info, on the thread
// that delivered it. The other arguments are ignored.
extern "C" void SCRAppGroupNotiCallback(CFNotificationCenterRef center, void* observer, CFStringRef name,
                                        const void* object, CFDictionaryRef userInfo);
