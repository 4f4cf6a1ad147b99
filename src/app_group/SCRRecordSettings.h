#pragma once
// The recording settings a broadcast applies, from the values the host app
// stored: a frame rate or bit rate of 0 or below (or absent) takes its
// default, and the standard size is replaced whole when either side is 0 or
// below. The recorder and scr-host's report of the settings both use this.

#include <cstdint>

struct SCRRecordSettings {
  int64_t fps = 0;
  int64_t stdWidth = 0;
  int64_t stdHeight = 0;
  int64_t bitRate = 0;
};

SCRRecordSettings SCRRecordSettingsApplyingDefaults(const SCRRecordSettings& stored);
