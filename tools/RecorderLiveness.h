#pragma once
// Whether the state in the shared store belongs to a recorder that is gone:
// it says recording or finishing, its heartbeat is older than a few seconds,
// and no recorder holds a file in the temporary folder (a running recorder
// always holds the lock on the file it writes).

#include <cstdint>
#include <string>

inline constexpr int64_t kSCRStaleHeartbeatSeconds = 5;

// True when a recorder holds a file in `temporaryFolder`.
bool aRecorderIsWriting(const std::string& temporaryFolder);
// True when the store says recording or finishing for a recorder that is gone.
bool recorderStoppedUnexpectedly(const std::string& temporaryFolder);
