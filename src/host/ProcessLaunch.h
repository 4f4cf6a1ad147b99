#pragma once
#include <cstdint>
#include <optional>
#include <string>

// When this process was started, in milliseconds since 1970, from the
// kernel's record of its start (to its clock tick, 10 ms): a request made
// while the program was still loading, before it could listen for it, is
// later than this. Absent where /proc does not tell.
std::optional<int64_t> launchedAtMilliseconds();

// The same from the texts of /proc/self/stat and /proc/uptime, read `now`
// (milliseconds since 1970), with `ticksPerSecond` clock ticks a second.
std::optional<int64_t> launchedAtMilliseconds(const std::string& stat, const std::string& uptime, int64_t now,
                                              long ticksPerSecond);
