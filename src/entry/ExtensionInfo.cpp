// The extension's settings: its principal class.

#include "platform/broadcast/NSExtensionMain.h"
#include "recording/SampleHandler.h"

namespace {
const NSExtensionPrincipalClass principalClass([] { return std::make_unique<SampleHandler>(); });
}  // namespace
