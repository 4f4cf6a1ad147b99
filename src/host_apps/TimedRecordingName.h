#pragma once
// Where the window saves a recording outside the container: a name that
// carries the moment the recording begins, as the desktop's other
// recorders name theirs (Screenrecord_2027-01-05_14-03-21.mp4), and the
// next of the same second with _2, _3... when one is taken. The container
// keeps the recorder's own names.

#include <ctime>
#include <string>

// The first free path for a recording begun at `localTime` in `folder`.
std::string timedRecordingPath(const std::string& folder, const std::tm& localTime);
