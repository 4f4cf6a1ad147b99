#pragma once
// Making files and renames durable: what is synced survives a power cut.

#include <string>

// Flushes the file at `path` to the disk; false when it cannot.
bool syncFile(const std::string& path);
// Flushes the folder that holds `path`, so that a rename or a new name in it
// is durable; false when it cannot.
bool syncParentFolder(const std::string& path);
