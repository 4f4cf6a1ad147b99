/*
 * Merges row spans in one sweep over them sorted by top row, so that a span is compared with the
 * last merged one alone.
 */
#include "capture/RowSpans.h"

#include <algorithm>

std::vector<RowSpan> mergedRowSpans(std::vector<RowSpan> spans, int gap) {
  std::erase_if(spans, [](const RowSpan& span) { return span.bottom <= span.top; });
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.top < b.top; });
  std::vector<RowSpan> merged;
  for (const RowSpan& span : spans) {
    // With a gap of 64, a span ending at row 10 takes in one starting at 73, but not one at 74.
    if (!merged.empty() && span.top < merged.back().bottom + gap) {
      merged.back().bottom = std::max(merged.back().bottom, span.bottom);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}
