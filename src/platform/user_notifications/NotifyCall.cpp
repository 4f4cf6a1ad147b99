/*
 * Encodes one desktop notice in two forms: the arguments of a D-Bus Notify message, and a flat
 * list of command-line flags that the parser turns back into the same struct. Optional fields that
 * are absent are left out of both forms. The flag writer and the parser must change together,
 * since the parser rejects a flag it does not know.
 */
#include "platform/user_notifications/NotifyCall.h"

#include <systemd/sd-bus.h>

#include <charconv>

int NotifyCall::appendTo(sd_bus_message* call) const {
  // The 0 is the id of a notice to replace, so the server makes a new one. From here each step
  // runs only while r is not negative, which makes the first failure the one returned.
  int r = sd_bus_message_append(call, "susss", appName.c_str(), 0u, icon.c_str(), summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  // Identifiers and titles alternate in one flat array, so two actions make four strings.
  for (const auto& [identifier, title] : actions) {
    if (r >= 0) r = sd_bus_message_append(call, "ss", identifier.c_str(), title.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0 && soundName) r = sd_bus_message_append(call, "{sv}", "sound-name", "s", soundName->c_str());
  if (r >= 0 && badge) r = sd_bus_message_append(call, "{sv}", "x-scr-badge", "x", *badge);
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "desktop-entry", "s", desktopEntry.c_str());
  // The number of pairs is known only at run time, so this hint is built by hand: entry, variant,
  // then array. The loop after the pairs closes those three, innermost first, and leaves the hints
  // array open.
  if (r >= 0 && userInfo) {
    r = sd_bus_message_open_container(call, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call, "s", "x-scr-user-info");
    if (r >= 0) r = sd_bus_message_open_container(call, 'v', "a{ss}");
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{ss}");
    for (const auto& [key, value] : *userInfo) {
      if (r >= 0) r = sd_bus_message_append(call, "{ss}", key.c_str(), value.c_str());
    }
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(call);
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  // An expiry of -1 leaves the display time to the server.
  if (r >= 0) r = sd_bus_message_append(call, "i", -1);
  return r;
}

std::vector<std::string> NotifyCall::toArguments() const {
  std::vector<std::string> out{"--app", appName, "--icon", icon, "--summary", summary, "--body", body,
                               "--desktop-entry", desktopEntry};
  for (const auto& [identifier, title] : actions) out.insert(out.end(), {"--action", identifier, title});
  if (soundName) out.insert(out.end(), {"--sound", *soundName});
  if (badge) out.insert(out.end(), {"--badge", std::to_string(*badge)});
  if (userInfo) {
    out.push_back("--info");  // even when empty: the hint is there
    for (const auto& [key, value] : *userInfo) out.insert(out.end(), {"--entry", key, value});
  }
  out.push_back("--");
  return out;
}

std::optional<NotifyCall> NotifyCall::fromArguments(const std::vector<std::string>& arguments, size_t& at) {
  NotifyCall call;
  // True when that many values follow the flag: with five arguments and `at` 3, one fits and two
  // do not. Values are taken by position, so a body of "--" does not end the notice.
  auto take = [&](size_t count) { return at + count < arguments.size(); };
  for (; at < arguments.size(); ++at) {
    const std::string& flag = arguments[at];
    if (flag == "--") {
      ++at;
      return call;
    }
    // Must come before any "--entry", which is refused without it; a second "--info" would empty
    // the map.
    if (flag == "--info") {
      call.userInfo.emplace();
    } else if (flag == "--action" && take(2)) {
      call.actions.emplace_back(arguments[at + 1], arguments[at + 2]);
      at += 2;
    } else if (flag == "--entry" && take(2) && call.userInfo) {
      (*call.userInfo)[arguments[at + 1]] = arguments[at + 2];
      at += 2;
    } else if (flag == "--badge" && take(1)) {
      int64_t badge = 0;
      const std::string& text = arguments[++at];
      // The whole text must be a number in range: "12" passes, while "12a" and an empty text are
      // refused.
      auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), badge);
      if (code != std::errc() || end != text.data() + text.size()) return std::nullopt;
      call.badge = badge;
    } else if (take(1) && (flag == "--app" || flag == "--icon" || flag == "--summary" || flag == "--body" ||
                           flag == "--desktop-entry" || flag == "--sound")) {
      const std::string& value = arguments[++at];
      if (flag == "--app") call.appName = value;
      if (flag == "--icon") call.icon = value;
      if (flag == "--summary") call.summary = value;
      if (flag == "--body") call.body = value;
      if (flag == "--desktop-entry") call.desktopEntry = value;
      if (flag == "--sound") call.soundName = value;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;  // no "--"
}
