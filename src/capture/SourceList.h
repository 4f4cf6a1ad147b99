#pragma once
// scr-broadcast --list-sources: what the screen source can record here.

#include <cstdio>

// Prints the X11 displays with their sizes and the PulseAudio sources (sink
// monitors marked) to `out`; always 0, for the exit status.
int printSourceList(std::FILE* out);
