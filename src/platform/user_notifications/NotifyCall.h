#pragma once
// One Notify call to the freedesktop notification server, as our notices
// fill it, and its form as the arguments of the program that posts a notice
// with actions (scr-notice-actions): a server sends a notice's signals to
// the connection that posted it, so the one that waits for the user's
// choice must be the one that posts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sd_bus_message;

struct NotifyCall {
  std::string appName, icon, summary, body;
  std::vector<std::pair<std::string, std::string>> actions;  // identifier, title
  std::optional<std::string> soundName;
  std::optional<int64_t> badge;
  std::string desktopEntry;
  std::optional<std::map<std::string, std::string>> userInfo;

  // Appends the call's arguments to `message`, a Notify method call; below
  // 0 as sd-bus fails.
  int appendTo(sd_bus_message* message) const;

  // As a program's arguments, and back. fromArguments reads from `at` up to
  // "--" (and past it), or gives absent for what it does not take.
  std::vector<std::string> toArguments() const;
  static std::optional<NotifyCall> fromArguments(const std::vector<std::string>& arguments, size_t& at);
};
