#pragma once
// The rows of a frame that changed, as the sources learn them (a display
// server's damage, a compositor's damaged areas), made ready for a picture
// path that converts each span with the rows its filters reach around it.

#include <vector>

#include "platform/media/CMSampleBuffer.h"

// Spans this far apart are converted as one: each span costs the rows its
// filters reach around it, a few tens.
constexpr int kJoinedRowGap = 64;

// `spans` in order, empty ones dropped, and those that overlap or lie less
// than `gap` rows apart made one.
std::vector<RowSpan> mergedRowSpans(std::vector<RowSpan> spans, int gap = kJoinedRowGap);
