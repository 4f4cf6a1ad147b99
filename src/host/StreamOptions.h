#pragma once
// The command line's live streams: --stream's addresses checked and given
// the key of --stream-key-file, and the keys hidden from the process's
// command line once read.

#include <string>
#include <vector>


// Puts `addresses` into `streams`, each given the key of `keyFile`
// (when given) unless it holds one; empty, or what is wrong (no key in it).
std::string takeStreams(const std::vector<std::string>& addresses, const std::string* keyFile,
                        std::vector<std::string>& streams);

// Overwrites, in the process's own argv, each stream address given on the
// command line with its masked form, so that `ps` shows no key from then on
// (it may have seen it before: --stream-key-file keeps it off altogether).
void hideStreamKeys(int argc, char** argv);
