#pragma once
// What the host and its tools know of a recording file (its length, its
// picture, when it began, whether it plays) and the recovery of one that a
// killed recorder left, without reaching into the writer.

#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

// For a recording that a killed recorder left behind: completes a finish in
// place that was cut short, then copies whatever is readable, up to a torn
// last fragment and without damaged packets, into a regular MP4 at
// `destination`, and gives its length in seconds. The priming is put before
// 0 only in a fragmented file (a regular one has it there already). Fails,
// removing the partial destination, when no video can be read.
bool recoverToRegularMp4(const std::string& source, const std::string& destination, double* seconds,
                         NSErrorRef& error);

// Completes, in place, a finish that a killed recorder cut short: the file's
// regular index is in place but some of its fragments' boxes still follow it,
// which players refuse. True when it changed the file; false when the file
// needed nothing (or cannot be opened for writing).
bool completeInterruptedFinish(const std::string& path);

// True when a video frame of the file at `path` can be decoded.
bool decodesAVideoFrame(const std::string& path);

// What a recording holds, as its header says; absent when it cannot be read.
struct RecordingFacts {
  double seconds = 0;
  int width = 0, height = 0;  // of the picture; 0 without video
};
std::optional<RecordingFacts> probeRecording(const std::string& path);

// When the recording at `path` began (its creation_time), in seconds since
// 1970; absent when the file does not say.
std::optional<double> recordingCreationTime(const std::string& path);
// A time as the creation_time of a file: ISO 8601 in UTC.
std::string creationTimeText(double secondsSince1970);
