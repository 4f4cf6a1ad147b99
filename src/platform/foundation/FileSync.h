#pragma once
// Making files and renames durable: what is synced survives a power cut.

#include <string>

// Writes everything readable from the open file `from` into a new file at
// `to` (never replacing one, never through a link, with the mode the umask
// gives a new file), synced; 0, or the errno of the failure, after which the
// partial copy is removed.
int copyToNewFile(int from, const std::string& to);

// Flushes the file at `path` to the disk; false when it cannot.
bool syncFile(const std::string& path);
// Flushes the folder that holds `path`, so that a rename or a new name in it
// is durable; false when it cannot.
bool syncParentFolder(const std::string& path);
