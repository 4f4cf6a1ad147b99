#pragma once
// What the recorder is given for one broadcast, decided by the host before
// anything is written.

#include <string>

#include "host/BroadcastOptions.h"
#include "host/BroadcastSettings.h"
#include "platform/foundation/CGGeometry.h"

class NSUserDefaults;

// Answers the recorder's settings for this broadcast through `settings`: the
// video size of the desktop's sources (native unless --size or the kept
// preference says otherwise; the test picture and files keep the host app's,
// unless --size is given), and --fps and --bitrate where given. `pixels` is
// the picture's size; `store` (none: null) holds the kept video size.
void answerRecordingSettings(const BroadcastOptions& options, CGSize pixels, NSUserDefaults* store,
                             BroadcastSettings& settings);

// Whether the writer would refuse the video of `pixels` even without the
// host app's stored settings (each of the four read as absent, the desktop's
// kept video size as native): then what the user typed (--size, --bitrate)
// or the picture itself (--region, --screen, a file) is to blame, not the
// store. Leaves the answers as answerRecordingSettings(options, pixels,
// store, settings) gives them.
bool refusedWithoutStoredSettings(const BroadcastOptions& options, CGSize pixels, NSUserDefaults* store,
                                  BroadcastSettings& settings);

// Why the writer would refuse the video the extension makes of a picture of
// `pixels` with the settings it reads, and what would work; empty when the
// writer takes it.
std::string videoRefusal(CGSize pixels);
