#pragma once
// Whether the state in the shared store belongs to a recorder that is gone:
// it says recording or finishing, its heartbeat is older than a few seconds,
// and no recorder holds a file in the temporary folder (a running recorder
// always holds the lock on the file it writes).

#include <cstdint>
#include <string>

inline constexpr int64_t kSCRStaleHeartbeatSeconds = 5;

// How many files in `temporaryFolder` recorders hold: the recorders running.
int recordersWriting(const std::string& temporaryFolder);
inline bool aRecorderIsWriting(const std::string& temporaryFolder) { return recordersWriting(temporaryFolder) > 0; }
// True when the store says recording or finishing for a recorder that is gone.
bool recorderStoppedUnexpectedly(const std::string& temporaryFolder);
