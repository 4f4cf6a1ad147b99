#pragma once
// The top level of an MP4 file, read through a descriptor. What
// the finish in place and the recovery need to see: which boxes a file
// holds, and where. A box is retyped by writing its four letters at at + 4.

#include <cstdint>
#include <string>
#include <vector>

struct Mp4Box {
  int64_t at = 0;    // of its header, from the file's start
  int64_t size = 0;  // header included
  char type[5] = {0};

  bool is(const char* name) const { return std::string(type) == name; }
  int64_t end() const { return at + size; }
};

// The boxes at the top level of the open file `fd`, in order; the list ends
// before a box that is torn or runs past the end of the file.
std::vector<Mp4Box> topLevelBoxes(int fd);

// True when `parent` holds a box of `type` directly.
bool holdsBox(int fd, const Mp4Box& parent, const char* type);
