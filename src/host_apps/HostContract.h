#pragma once
// What the desktop's programs add to the recorder's contract, in one place:
// the keys that the broadcast host (scr-broadcast) and the host apps
// (scr-host, the window) keep in the shared store beside the recorder's own
// (app_group/SCRAppGroupKeys.h), the notifications they post, and the
// container's folders as they find them. The recorder itself never reads
// these keys. docs/host-contract.md lists them from this file.

#include <optional>
#include <string>

// The video size of the screen, a region or a window, in VideoSizeChoice's
// words: written by scr-host settings --size and the window, read when a
// broadcast starts.
inline constexpr const char* kVideoSizeKey = "SCR_BROADCAST_VIDEO_SIZE";
// Written by the broadcast host: 1 while the broadcast is paused, else 0.
inline constexpr const char* kPausedKey = "SCR_BROADCAST_PAUSED";
// Written by the broadcast host: the sound blocks (1024 samples, 23 ms) the
// first sound track (apps' sound) and the second (the microphone's) lost,
// 0 when a broadcast starts.
inline constexpr const char* kAppSoundBlocksDroppedKey = "SCR_BROADCAST_APP_AUDIO_BLOCKS_DROPPED";
inline constexpr const char* kMicSoundBlocksDroppedKey = "SCR_BROADCAST_MIC_AUDIO_BLOCKS_DROPPED";
// Written by the broadcast host when a recording begins: 1 when it keeps a
// replay buffer (--replay) and saves at its end only when asked to
// (--replay-save-on-stop), else 0; its state 4 then names no new file.
inline constexpr const char* kEndsWithoutFileKey = "SCR_BROADCAST_ENDS_WITHOUT_FILE";
// Written by scr-host stop before it posts the stop request: when it asked,
// in milliseconds since 1970. A recorder launched just before the request,
// still too young to be on the bus when it was posted, finds it here.
inline constexpr const char* kStopRequestedAtKey = "SCR_BROADCAST_STOP_REQUESTED_AT";
// Written by the broadcast host while it streams live (--stream): a JSON
// array, one object a stream in the order given, with its address masked
// (never its key), "state" (waiting, connecting, live, reconnecting,
// refused, failed, ended), "reason", "bitsPerSecond", "groupsDropped",
// "framesDropped", "connections", "secondsQueued"; [] when a broadcast
// streams nothing.
inline constexpr const char* kLiveStreamsKey = "SCR_BROADCAST_LIVE_STREAMS";
// Written by the broadcast host once its source is open (after the user
// picked a window, with --window select) and its countdown (--delay)
// begins: when the recording begins, in milliseconds since 1970 (now,
// without a delay). A host app counts down from it.
inline constexpr const char* kCountdownEndsAtKey = "SCR_BROADCAST_COUNTDOWN_ENDS_AT";
// Written by the broadcast host while it records, for level meters: the
// loudest sample of apps' sound and of the microphone in the last quarter
// second of what is written, in whole dB of full scale, from -100 (silence,
// or a source not recorded) to 0; -100 again at the end.
inline constexpr const char* kAppSoundLevelKey = "SCR_BROADCAST_APP_AUDIO_LEVEL";
inline constexpr const char* kMicSoundLevelKey = "SCR_BROADCAST_MIC_AUDIO_LEVEL";
inline constexpr int kSilentLevel = -100;
// Written by the broadcast host while it records: what looks wrong with the
// recording, in words (a chosen sound source silent for 10 s, the picture
// black or unchanged for the first 10 s; parts joined by "; "), or empty
// when nothing does; emptied when it no longer holds and at the end. The
// file is recorded as ever.
inline constexpr const char* kRecordingWarningKey = "SCR_BROADCAST_WARNING";

// Written by the broadcast host when a recording begins and once its keys
// that work from anywhere (--keys) are bound: which way they work, in
// kKeysWay* words ("" without --keys), and what went wrong, in words (a key
// another program holds, a portal without GlobalShortcuts; "" when nothing).
inline constexpr const char* kKeysWayKey = "SCR_BROADCAST_KEYS_WAY";
inline constexpr const char* kKeysProblemKey = "SCR_BROADCAST_KEYS_PROBLEM";
inline constexpr const char* kKeysWayX11 = "x11";        // grabbed on the X11 display
inline constexpr const char* kKeysWayPortal = "portal";  // bound through the desktop portal's GlobalShortcuts
inline constexpr const char* kKeysWayDesktop = "desktop";  // neither: the desktop's own shortcuts, with scr-host

// The window's own keys: the folder it saves into through scr-broadcast
// --output, under timed names (empty: the desktop's videos folder), and
// what the user last chose to record, as words, each under the key of its
// choice ("replay": "on" keeps only the last 30 s, saved on request).
inline constexpr const char* kWindowOutputFolderKey = "SCR_RECORDER_WINDOW_OUTPUT_FOLDER";
// The window's live stream (WindowStream.h): the server's address, which
// never holds the key, and the path of the file that does; empty: none.
inline constexpr const char* kWindowStreamAddressKey = "SCR_RECORDER_WINDOW_STREAM_ADDRESS";
inline constexpr const char* kWindowStreamKeyFileKey = "SCR_RECORDER_WINDOW_STREAM_KEY_FILE";
struct WindowChoiceKey {
  const char* choice;
  const char* key;
};
inline constexpr WindowChoiceKey kWindowChoiceKeys[] = {
    {"what", "SCR_RECORDER_WINDOW_WHAT"},   {"region", "SCR_RECORDER_WINDOW_REGION"},
    {"sound", "SCR_RECORDER_WINDOW_SOUND"}, {"delay", "SCR_RECORDER_WINDOW_DELAY"},
    {"pointer", "SCR_RECORDER_WINDOW_POINTER"}, {"hide", "SCR_RECORDER_WINDOW_HIDE"},
    {"replay", "SCR_RECORDER_WINDOW_REPLAY"}, {"keys", "SCR_RECORDER_WINDOW_KEYS"},
    {"key-pause", "SCR_RECORDER_WINDOW_KEY_PAUSE"}, {"key-stop", "SCR_RECORDER_WINDOW_KEY_STOP"},
    {"key-save", "SCR_RECORDER_WINDOW_KEY_SAVE"}};

// Host app to the broadcast host: pause, resume, or do whichever is not the
// case (one command for a keyboard shortcut).
inline constexpr const char* kPauseNotification = "SCR_BROADCAST_NOTI_PAUSE";
inline constexpr const char* kResumeNotification = "SCR_BROADCAST_NOTI_RESUME";
inline constexpr const char* kTogglePauseNotification = "SCR_BROADCAST_NOTI_TOGGLE";
// Host app to a replay broadcast (scr-broadcast --replay): save what it holds
// as a recording; it goes on recording.
inline constexpr const char* kSaveReplayNotification = "SCR_BROADCAST_NOTI_SAVE_REPLAY";

// The app group container's folders, as a host app finds them through
// SCRAppGroupManager; each absent when the container is unavailable.
// Saved recordings:
std::optional<std::string> recordingsFolder();
// Recordings being written, and those a killed recorder left:
std::optional<std::string> temporaryFolder();
// The shared store's database and its journal:
std::optional<std::string> storeFolder();
