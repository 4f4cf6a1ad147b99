#include "app_group/SCRRecordSettings.h"

#include "app_group/SCRAppGroupKeys.h"
#include "platform/foundation/NSUserDefaults.h"

#include <algorithm>
#include <cmath>

SCRRecordSettings SCRRecordSettingsApplyingDefaults(const SCRRecordSettings& stored) {
  SCRRecordSettings applied = stored;
  if (applied.fps <= 0) applied.fps = kSCRDefaultFps;
  if (applied.stdWidth <= 0 || applied.stdHeight <= 0) {
    applied.stdWidth = kSCRDefaultStdWidth;
    applied.stdHeight = kSCRDefaultStdHeight;
  }
  if (applied.bitRate <= 0) applied.bitRate = kSCRDefaultBitRate;
  return applied;
}

SCRRecordSettings SCRStoredRecordSettings(NSUserDefaults* store) {
  auto read = [store](const char* key) -> int64_t { return store ? store->integerForKey(key) : 0; };
  return SCRRecordSettingsApplyingDefaults({read(kSCRRecordScreenFpsKey), read(kSCRRecordScreenWidthKey),
                                            read(kSCRRecordScreenHeightKey), read(kSCRRecordScreenBitRateKey)});
}

CGSize SCRRenderSize(CGSize screen, CGSize standard) {
  // Whole-number steps are done on doubles so that no size, however large,
  // meets an undefined conversion; within the 32-bit range they give exactly
  // what 32-bit integer arithmetic gives. The writer refuses what is out of range.
  double m = std::trunc(std::min(standard.width, standard.height));
  double width, height;
  if (screen.width <= screen.height) {
    width = m;
    height = std::trunc((screen.height * m) / screen.width);
  } else {
    width = std::trunc((screen.width * m) / screen.height);
    height = m;
  }
  width -= std::fmod(width, 4.0);
  height -= std::fmod(height, 4.0);
  return {width, height};
}
