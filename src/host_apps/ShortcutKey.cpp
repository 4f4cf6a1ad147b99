/*
 * Lowercases the typed text, takes modifiers off its front one '+' at a time, and reads what is
 * left as the key. The first part that does not fit ends the parse, with `problem` quoting the
 * text as it was typed.
 */
#include "host_apps/ShortcutKey.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

std::optional<ShortcutKey> parseShortcutKey(const std::string& text, std::string& problem) {
  ShortcutKey key;
  std::string rest = text;
  std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::tolower(c); });
  // "ctrl+alt+r" takes two turns and leaves "r". "ctrl++" is refused on the second turn, where the
  // modifier is empty.
  for (;;) {
    size_t plus = rest.find('+');
    if (plus == std::string::npos) break;
    const std::string modifier = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (modifier == "ctrl" || modifier == "control") key.ctrl = true;
    else if (modifier == "alt") key.alt = true;
    else if (modifier == "shift") key.shift = true;
    else if (modifier == "super") key.super = true;
    else {
      problem = "'" + text + "': '" + modifier + "' is not a modifier (ctrl, alt, shift, super)";
      return std::nullopt;
    }
  }
  if (rest.size() == 1 && (std::isalpha(static_cast<unsigned char>(rest[0])) || std::isdigit(static_cast<unsigned char>(rest[0])))) {
    key.character = rest[0];
  } else if (rest.size() >= 2 && rest.size() <= 3 && rest[0] == 'f' &&
             rest.find_first_not_of("0123456789", 1) == std::string::npos && std::atoi(rest.c_str() + 1) >= 1 &&
             std::atoi(rest.c_str() + 1) <= 12) {
    // At most two digits reach atoi, so it cannot overflow; "f05" gives 5 and "f13" is refused.
    key.function = std::atoi(rest.c_str() + 1);
  } else {
    problem = "'" + text + "': the key must be a letter, a digit or F1 to F12, such as ctrl+alt+r";
    return std::nullopt;
  }
  // A function key leaves `character` at 0 and so may stand alone.
  if (!key.ctrl && !key.alt && !key.shift && !key.super && key.character) {
    problem = "'" + text + "': a letter or digit needs a modifier, or it could not be typed anywhere else";
    return std::nullopt;
  }
  return key;
}
