#pragma once
#include <string>

// One line through the log seam (Log.h): a local timestamp, the process name
// and pid, the text.
void NSLog(const std::string& text);
