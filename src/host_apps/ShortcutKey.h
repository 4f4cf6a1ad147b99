#pragma once
// A key that works from anywhere, as a user writes it for scr-broadcast
// --keys and in the window: "ctrl+alt+r", "super+shift+F9": modifiers
// (ctrl, alt, shift, super) and one key, a letter, a digit or F1 to F12,
// case ignored; a letter or digit needs a modifier. The X11 grab and the
// portal's GlobalShortcuts each put it in their own terms; the window
// checks what is typed with the same words.

#include <optional>
#include <string>

struct ShortcutKey {
  bool ctrl = false, alt = false, shift = false, super = false;
  char character = 0;  // a lowercase letter or a digit; 0 for a function key
  int function = 0;    // 1 to 12 for F1 to F12
};

// Absent, with `problem` saying why, for anything else.
std::optional<ShortcutKey> parseShortcutKey(const std::string& text, std::string& problem);

// --keys' keys when none is chosen.
inline constexpr const char* kDefaultTogglePauseKey = "ctrl+alt+p";
inline constexpr const char* kDefaultStopKey = "ctrl+alt+s";
inline constexpr const char* kDefaultSaveReplayKey = "ctrl+alt+r";
