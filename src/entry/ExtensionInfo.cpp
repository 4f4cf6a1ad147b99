// The extension's settings: its principal class, its app group, and the
// frame rate its recording keeps (the one the host app stored).

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "app_group/SCRRecordSettings.h"
#include "host/NSExtensionMain.h"
#include "recording/SampleHandler.h"

namespace {
const NSExtensionPrincipalClass principalClass([] { return std::make_unique<SampleHandler>(); });
const NSExtensionAppGroup appGroup(kSCRAppGroupIdentifier);
const NSExtensionPreferredFrameRate frameRate([] {
  NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
  return SCRRecordSettingsApplyingDefaults({store ? store->integerForKey(kSCRRecordScreenFpsKey) : 0, 0, 0, 0}).fps;
});
}  // namespace
