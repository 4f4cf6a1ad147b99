#pragma once
// The error a source gives when it cannot capture: its text says what is
// wrong and what to do.

#include <string>

#include "platform/foundation/NSError.h"

inline NSErrorRef sourceError(const std::string& text) { return NSError::make(SCRMediaErrorDomain, 0, text); }
