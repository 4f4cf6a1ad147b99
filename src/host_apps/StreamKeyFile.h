#pragma once
// --stream-key-file: a live stream's key kept in a file only its user can
// read, so that it stays off the command line (where every user's `ps` sees
// it). The file must be a regular file (not a link) of the user's, which no
// one else may read or write; its first line is the key.
//
// Threads: plain functions.

#include <optional>
#include <string>

// The key, or absent with `problem` saying what is wrong with the file (the
// key itself is never in it).
std::optional<std::string> readStreamKeyFile(const std::string& path, std::string& problem);
