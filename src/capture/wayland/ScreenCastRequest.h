#pragma once
// What an application asks of the desktop portal's screen cast, and the form
// of the token that keeps the user's choice for the next one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct ScreenCastRequest {
  bool window = false;  // a window instead of a monitor
  bool cursor = true;   // the pointer drawn into the picture, when the portal offers the choice
  std::optional<std::string> restoreToken;  // the user's earlier choice
  std::function<bool()> cancelled;          // a stop while the dialog is up
  // How long the portal may take over a step that can show the desktop's
  // dialog, and over any other.
  std::chrono::seconds dialogTimeout{300}, stepTimeout{30};
};

// Whether `token` can be a restore token: portals give UUIDs, and refuse
// anything else.
bool wellFormedRestoreToken(const std::string& token);
