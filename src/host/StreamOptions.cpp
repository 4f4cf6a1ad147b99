/*
 * Checks and completes the stream addresses for the caller, and masks them in place in argv.
 */
#include "host/StreamOptions.h"

#include <cstring>
#include <optional>

#include "host_apps/StreamKeyFile.h"
#include "platform/media/StreamAddress.h"

std::string takeStreams(const std::vector<std::string>& addresses, const std::string* keyFile,
                        std::vector<std::string>& streams) {
  // All are checked before one is added, so a bad address leaves `streams` as it was.
  for (const std::string& address : addresses) {
    if (!streamProtocolOf(address)) {
      return "--stream needs an rtmp://, rtmps:// or srt:// address, not '" + maskedStreamAddress(address) + "'";
    }
  }
  std::optional<std::string> key;
  if (keyFile) {
    std::string problem;
    key = readStreamKeyFile(*keyFile, problem);
    if (!key) return problem;
    if (addresses.empty()) return "--stream-key-file goes with --stream";
  }
  bool keyUsed = false;
  for (const std::string& address : addresses) {
    if (key && !hasStreamKey(address)) {
      streams.push_back(withStreamKey(address, *key));
      keyUsed = true;
    } else {
      streams.push_back(address);
    }
  }
  // Only reached with at least one address, since an empty list was turned away above.
  if (key && !keyUsed) return "--stream-key-file: every --stream holds a key of its own already";
  return {};
}

void hideStreamKeys(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    char* address = arg;
    // Past the 9 characters of "--stream=" lies the address; an address given as an argument of
    // its own is tested whole.
    if (std::strncmp(arg, "--stream=", 9) == 0) address = arg + 9;
    if (!streamProtocolOf(address)) continue;
    const std::string masked = maskedStreamAddress(address);
    const size_t room = std::strlen(address);
    // The masked form where it fits; the rest of the argument blanked.
    std::memset(address, ' ', room);
    // Never longer than the old text, so the terminating null stays: a 20-byte mask over 30 bytes
    // leaves 10 blanks, and a longer mask is cut.
    std::memcpy(address, masked.data(), std::min(room, masked.size()));
  }
}
