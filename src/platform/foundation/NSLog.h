#pragma once
#include <string>

// One line on stderr: a local timestamp, the process name and pid, the text.
void NSLog(const std::string& text);
