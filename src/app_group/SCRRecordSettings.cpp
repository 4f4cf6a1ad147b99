#include "app_group/SCRRecordSettings.h"

#include "app_group/SCRAppGroupKeys.h"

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
