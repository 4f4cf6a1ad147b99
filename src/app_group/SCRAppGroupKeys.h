#pragma once
// Everything that passes between the extension and its host app: the app
// group, the shared store's keys, the state codes and the notification names.

#include <cstdint>

inline constexpr const char* kSCRAppGroupIdentifier = "group.scr.recorder";

// Written by the host app, read once when a broadcast starts.
inline constexpr const char* kSCRRecordScreenFpsKey = "SCR_RECORD_SCREEN_FPS";
inline constexpr const char* kSCRRecordScreenWidthKey = "SCR_RECORD_SCREEN_WIDTH";
inline constexpr const char* kSCRRecordScreenHeightKey = "SCR_RECORD_SCREEN_HEIGHT";
inline constexpr const char* kSCRRecordScreenBitRateKey = "SCR_RECORD_SCREEN_BITRATE";
// The defaults the reader applies when a setting is 0 or below (or absent).
inline constexpr int64_t kSCRDefaultFps = 30;
inline constexpr int64_t kSCRDefaultStdWidth = 720;
inline constexpr int64_t kSCRDefaultStdHeight = 1280;
inline constexpr int64_t kSCRDefaultBitRate = 2097152;  // 0x200000

// Written by the extension, read by the host app.
inline constexpr const char* kSCRRecordScreenStateKey = "SCR_RECORD_SCREEN_STATE";
inline constexpr const char* kSCRRecordScreenLastStartTimeKey = "SCR_RECORD_SCREEN_LAST_START_TIME";
inline constexpr const char* kSCRRecordScreenLastWriteTimeKey = "SCR_RECORD_SCREEN_LAST_WRITE_TIME";
inline constexpr const char* kSCRRecordScreenStateErrorMsgKey = "SCR_RECORD_SCREEN_STATE_ERROR_MSG";

// Host app to extension: stop recording.
inline constexpr const char* kSCRRecordScreenNotiStop = "SCR_RECORD_SCREEN_NOTI_STOP";
// Extension to host app: the recording is saved (posted after state 4).
inline constexpr const char* kSCRRecordScreenNotiRecordSuccess = "SCR_RECORD_SCREEN_NOTI_RECORD_SUCCESS";

enum SCRRecordScreenState : int64_t {
  SCRRecordScreenStateRecording = 1,
  SCRRecordScreenStateFinishing = 2,
  SCRRecordScreenStateFailed = 3,
  SCRRecordScreenStateCompleted = 4,
};

// The state's name for people: "recording", "finishing", "failed",
// "completed", or "unknown".
const char* SCRRecordScreenStateName(int64_t state);
