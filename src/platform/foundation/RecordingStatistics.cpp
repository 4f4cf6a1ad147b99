/*
 * Creates the single instance on first use and never destroys it.
 */
#include "platform/foundation/RecordingStatistics.h"

RecordingStatistics& RecordingStatistics::shared() {
  static RecordingStatistics* statistics = new RecordingStatistics();  // read until exit
  return *statistics;
}
