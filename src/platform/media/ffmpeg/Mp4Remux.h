#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

// Copies every packet of the (fragmented) MP4 at `source` into a regular MP4
// at `destination`, without re-encoding. `primingSamples` gives, per stream,
// the encoder's leading samples that are not part of the media (AAC's
// priming); they move before time 0, where the file's edit list hides them.
// A fragmented file cannot say so, which is why they are put back here.
// On failure, false with `error` set, and the partial destination is removed.
bool remuxToRegularMp4(const std::string& source, const std::string& destination,
                       const std::vector<int64_t>& primingSamples, NSErrorRef& error);

// The index (the moov box) of a regular MP4 holding the packets of the
// fragmented MP4 at `source` where they lie in it, with the priming put
// before 0 as remuxToRegularMp4 does: put in that file, in place of its
// fragments' indexes, it makes the file regular without moving the media.
// On failure, false with `error` set.
bool regularIndexFor(const std::string& source, const std::vector<int64_t>& primingSamples, std::string& index,
                     NSErrorRef& error);

// For a recording that a killed recorder left behind: copies whatever is
// readable, up to a torn last fragment and without damaged packets, into a
// regular MP4, and gives its length in seconds. The priming is put before 0
// only in a fragmented file (a regular one has it there already). Fails when
// no video can be read.
bool recoverToRegularMp4(const std::string& source, const std::string& destination, double* seconds,
                         NSErrorRef& error);

// When the recording at `path` began (its creation_time), in seconds since
// 1970; absent when the file does not say.
std::optional<double> recordingCreationTime(const std::string& path);
// A time as the creation_time of a file: ISO 8601 in UTC.
std::string creationTimeText(double secondsSince1970);

// True when a video frame of the file at `path` can be decoded.
bool decodesAVideoFrame(const std::string& path);

// What a recording holds, as its header says; absent when it cannot be read.
struct RecordingFacts {
  double seconds = 0;
  int width = 0, height = 0;  // of the picture; 0 without video
};
std::optional<RecordingFacts> probeRecording(const std::string& path);

