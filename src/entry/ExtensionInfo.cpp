// The extension's settings: its principal class and its app group.

#include "app_group/SCRAppGroupKeys.h"
#include "platform/broadcast/NSExtensionMain.h"
#include "recording/SampleHandler.h"

namespace {
const NSExtensionPrincipalClass principalClass([] { return std::make_unique<SampleHandler>(); });
const NSExtensionAppGroup appGroup(kSCRAppGroupIdentifier);
}  // namespace
