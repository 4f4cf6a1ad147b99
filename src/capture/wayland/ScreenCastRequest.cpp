/*
 * Checks a restore token's form alone, position by position: 36 characters, dashes at indexes 8,
 * 13, 18 and 23, hexadecimal digits elsewhere.
 */
#include "capture/wayland/ScreenCastRequest.h"

#include <cctype>

bool wellFormedRestoreToken(const std::string& token) {
  // 8-4-4-4-12 hexadecimal digits, as portals make them.
  if (token.size() != 36) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}
