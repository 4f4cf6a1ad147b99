/*
 * Maps a state code to a fixed word: 2 gives "finishing", while 0 or 5 gives "unknown".
 */
#include "app_group/SCRAppGroupKeys.h"

const char* SCRRecordScreenStateName(int64_t state) {
  switch (state) {
    case SCRRecordScreenStateRecording: return "recording";
    case SCRRecordScreenStateFinishing: return "finishing";
    case SCRRecordScreenStateFailed: return "failed";
    case SCRRecordScreenStateCompleted: return "completed";
    default: return "unknown";
  }
}
