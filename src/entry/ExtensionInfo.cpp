// The extension's settings: its principal class, its app group, the frame
// rate its recording keeps and the video it makes of a screen (from what the
// host app stored).

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "app_group/SCRRecordSettings.h"
#include "host/NSExtensionDeclarations.h"
#include "recording/SampleHandler.h"

namespace {
const NSExtensionPrincipalClass principalClass([] { return std::make_unique<SampleHandler>(); });
const NSExtensionAppGroup appGroup(kSCRAppGroupIdentifier);
const NSExtensionPreferredFrameRate frameRate([] {
  return SCRStoredRecordSettings(SCRAppGroupManager::instance().groupUserDefault()).fps;
});
const NSExtensionSettingsKeys settingsKeys(kSCRRecordScreenFpsKey, kSCRRecordScreenWidthKey, kSCRRecordScreenHeightKey,
                                           kSCRRecordScreenBitRateKey);
// What the handler's writer is given for a screen (SampleHandler::setupWriter).
const NSExtensionVideoSettings videoSettings([](CGSize screen) -> std::optional<AVVideoOutputSettings> {
  SCRRecordSettings settings = SCRStoredRecordSettings(SCRAppGroupManager::instance().groupUserDefault());
  CGSize video = SCRRenderSize(screen, {double(settings.stdWidth), double(settings.stdHeight)});
  if (!(video.width >= INT32_MIN && video.width <= INT32_MAX && video.height >= INT32_MIN && video.height <= INT32_MAX)) {
    return std::nullopt;
  }
  return AVVideoOutputSettings{static_cast<int32_t>(video.width), static_cast<int32_t>(video.height),
                               AVVideoCodecTypeH264, settings.bitRate, settings.fps};
});
}  // namespace
