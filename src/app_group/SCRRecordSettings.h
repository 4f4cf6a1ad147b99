#pragma once
// The recording settings a broadcast applies, from the values the host app
// stored: a frame rate or bit rate of 0 or below (or absent) takes its
// default, and the standard size is replaced whole when either side is 0 or
// below. The recorder and scr-host's report of the settings both use this.

#include <cstdint>

#include "platform/foundation/CGGeometry.h"

class NSUserDefaults;

struct SCRRecordSettings {
  int64_t fps = 0;
  int64_t stdWidth = 0;
  int64_t stdHeight = 0;
  int64_t bitRate = 0;
};

SCRRecordSettings SCRRecordSettingsApplyingDefaults(const SCRRecordSettings& stored);

// The settings `store` holds (none when it is null), with the defaults applied.
SCRRecordSettings SCRStoredRecordSettings(NSUserDefaults* store);

// The video size for a screen of `screen` pixels: the standard size's smaller
// side becomes the video's side that matches the screen's smaller one, the
// other follows the screen's proportions, and both are rounded down to a
// multiple of 4.
CGSize SCRRenderSize(CGSize screen, CGSize standard);
