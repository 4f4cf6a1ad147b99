#pragma once
#include <string>

// A new random UUID in its string form: 36 characters, upper-case hex digits
// in groups of 8-4-4-4-12 (version 4).
std::string NSUUIDString();
