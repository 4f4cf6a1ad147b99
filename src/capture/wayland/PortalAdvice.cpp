/*
 * Works out from the installed portal files and the desktop's name why a screen cast cannot start,
 * and words that for the user. installedPortals and currentDesktop read the file system and the
 * environment; the other functions work from their arguments. The result hangs on one match, made
 * without regard to case: a name in the ':'-separated desktop list against a backend's useIn.
 * screenCastBackend picks a backend and reports whether it is the desktop's own, and both message
 * builders branch on that.
 */
#include "capture/wayland/PortalAdvice.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace portal {

namespace {

// Empty parts are dropped, so "GNOME;KDE;" gives two names and ":" gives none. screenCastAdvice
// relies on this to see that no desktop is named.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool sameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The backend a desktop needs, by its name.
std::string backendFor(const std::string& desktop) {
  struct Known {
    const char* desktop;
    const char* package;
  };
  static const Known kKnown[] = {
      {"GNOME", "xdg-desktop-portal-gnome"}, {"KDE", "xdg-desktop-portal-kde"},
      {"sway", "xdg-desktop-portal-wlr"},    {"wlroots", "xdg-desktop-portal-wlr"},
      {"river", "xdg-desktop-portal-wlr"},   {"Wayfire", "xdg-desktop-portal-wlr"},
      {"Hyprland", "xdg-desktop-portal-hyprland"},
  };
  // Takes a single name: a whole list such as "ubuntu:GNOME" matches no row, so a caller with a
  // list splits it first to look up each part.
  for (const Known& known : kKnown) {
    if (sameName(desktop, known.desktop)) return known.package;
  }
  return "";
}

// The first of the desktop's names that `portal` serves; "" when none.
std::string nameServed(const std::string& desktop, const InstalledPortal& portal) {
  // The desktop's order decides, not the portal's: "sway:wlroots" against a UseIn of
  // "wlroots;sway" gives "sway". The name comes back in the desktop's spelling.
  for (const auto& name : split(desktop, ':')) {
    for (const auto& serves : portal.useIn) {
      if (sameName(name, serves)) return name;
    }
  }
  return "";
}

// "GNOME, KDE": the desktops `portal` serves.
std::string desktopsServed(const InstalledPortal& portal) {
  std::string serves;
  for (const auto& name : portal.useIn) serves += (serves.empty() ? "" : ", ") + name;
  return serves;
}

const char* kEveryBackend =
    "xdg-desktop-portal-gnome on GNOME, xdg-desktop-portal-kde on KDE, xdg-desktop-portal-wlr on sway and other "
    "wlroots desktops";

}  // namespace

std::vector<InstalledPortal> installedPortals() {
  const char* dir = std::getenv("XDG_DESKTOP_PORTAL_DIR");
  // A variable that is set but empty counts as unset.
  std::filesystem::path folder = dir && *dir ? dir : "/usr/share/xdg-desktop-portal/portals";
  std::vector<InstalledPortal> found;
  std::error_code failed;
  // With the error code passed, a folder that cannot be opened gives an empty range instead of an
  // exception, and so an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    if (entry.path().extension() != ".portal") continue;
    InstalledPortal portal;
    portal.name = entry.path().stem().string();
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      // rfind from position 0 matches only at the start of the line; 6 and 9 are the lengths of
      // "UseIn=" and "DBusName=". A repeated key replaces the earlier value.
      if (line.rfind("UseIn=", 0) == 0) portal.useIn = split(line.substr(6), ';');
      if (line.rfind("DBusName=", 0) == 0) portal.busName = line.substr(9);
      if (line.rfind("Interfaces=", 0) == 0) {
        portal.screenCast = line.find("org.freedesktop.impl.portal.ScreenCast") != std::string::npos;
      }
    }
    found.push_back(std::move(portal));
  }
  // Directory order is unspecified; sorting makes the first match in screenCastBackend the same on
  // every run.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

std::string currentDesktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop ? desktop : "";
}

const InstalledPortal* screenCastBackend(const std::string& desktop, const std::vector<InstalledPortal>& installed,
                                         bool* own) {
  // The desktop's own backend goes first, in list order. The pointer returned refers into
  // `installed`, so the caller must keep that vector alive and unchanged while using it.
  for (const auto& portal : installed) {
    if (!portal.screenCast || nameServed(desktop, portal).empty()) continue;
    if (own) *own = true;
    return &portal;
  }
  const InstalledPortal* fallback = nullptr;
  for (const auto& portal : installed) {
    // Keeps the smallest name itself, so the fallback does not depend on the list being sorted: of
    // "wlr" and "gnome" it is "gnome".
    if (portal.screenCast && (!fallback || portal.name < fallback->name)) fallback = &portal;
  }
  if (own) *own = false;
  return fallback;
}

std::string screenCastAdvice(const std::string& desktop, const std::vector<InstalledPortal>& installed,
                             const std::string& startFailure) {
  const std::vector<std::string> names = split(desktop, ':');
  if (names.empty()) {
    return "XDG_CURRENT_DESKTOP is not set, so the portal cannot tell which desktop's backend to use; start the "
           "recorder from within your desktop session (or set XDG_CURRENT_DESKTOP, for example to sway)";
  }
  bool own = false;
  // A fallback is not enough here: without `own`, control goes on to the advice to install the
  // right backend.
  if (const InstalledPortal* backend = screenCastBackend(desktop, installed, &own); backend && own) {
    const std::string name = nameServed(desktop, *backend);
    if (!startFailure.empty()) {
      return "the backend " + backend->name + " is installed for your desktop (" + name + ") but failed to start (" +
             startFailure + "); its own messages are in the session's log (`journalctl --user`)";
    }
    return "the backend " + backend->name + " is installed for your desktop (" + name +
           ") but did not take part: it runs only inside that desktop's session (for "
           "xdg-desktop-portal-wlr, with WAYLAND_DISPLAY set); restart the portal with "
           "`systemctl --user restart xdg-desktop-portal`";
  }
  std::string needed;
  // The first name with a known package wins: for "ubuntu:GNOME", "ubuntu" gives nothing and
  // "GNOME" then gives xdg-desktop-portal-gnome.
  for (const auto& name : names) {
    if (needed.empty()) needed = backendFor(name);
  }
  std::string advice = needed.empty() ? std::string("install your desktop's portal backend (") + kEveryBackend + ")"
                                      : "install " + needed + ", your desktop's (" + desktop + ") portal backend";
  std::string others;
  for (const auto& portal : installed) {
    // An own backend has already returned above, so whatever offers screen casts here serves other
    // desktops.
    if (portal.screenCast) others += (others.empty() ? "" : "; ") + portal.name + " (for " + desktopsServed(portal) + ")";
  }
  if (!others.empty()) advice += "; the backends installed serve other desktops: " + others;
  return advice;
}

std::string screenCastBackendNote(const std::string& desktop, const std::vector<InstalledPortal>& installed) {
  bool own = false;
  const InstalledPortal* backend = screenCastBackend(desktop, installed, &own);
  // Null means that no installed backend offers screen casts, whatever the desktop is.
  if (!backend) return "";
  if (own) return "its backend for " + nameServed(desktop, *backend) + ", " + backend->name + ", says why in its log";
  return "no portal backend installed serves this desktop (" + (desktop.empty() ? std::string("XDG_CURRENT_DESKTOP is not set") : desktop) +
         "), so the portal used " + backend->name + ", the backend of " + desktopsServed(*backend) + ", which cannot record it; " +
         (backendFor(desktop).empty() ? std::string("install your desktop's portal backend") : "install " + backendFor(desktop));
}

}  // namespace portal
