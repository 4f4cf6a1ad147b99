#pragma once
// The folders and names of recordings in the app group container.

#include <string>

#include "platform/foundation/NSError.h"

inline constexpr const char* kSCRRecordingsFolder = "record_screen";
inline constexpr const char* kSCRTemporaryFolder = "tmp_record_screen";
inline constexpr const char* kSCRRecordingExtension = "mp4";

// The titles of the recording's two sound tracks, as players list them.
inline constexpr const char* kSCRAppAudioTrackTitle = "App audio";
inline constexpr const char* kSCRMicrophoneTrackTitle = "Microphone";

// The first name in `folder` at which nothing exists, in the order
// Screenrecord_<date>.mp4, Screenrecord_<date>_1.mp4, _2, ...: one existence
// test per candidate; the folder is never listed.
std::string firstFreeRecordingPath(const std::string& folder, const std::string& date);

// The first free name of the same folder and day as `taken` (a name that
// firstFreeRecordingPath gave); `taken` itself when it is no such name.
std::string nextFreeRecordingPath(const std::string& taken);

// Moves `from` to `to` or, should another party have taken that name since
// it was chosen, to the next free name of the same day: nothing is ever
// replaced. `to` ends as the name used. False with `error` set otherwise.
bool moveToFreeRecordingPath(const std::string& from, std::string& to, NSErrorRef& error);
