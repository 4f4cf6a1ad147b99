#pragma once
// What to do when the desktop portal offers no screen cast. The portal only
// forwards to a backend of the desktop's own (GNOME's, KDE's, the wlroots
// one for sway and its kin), chosen by the desktop's name in
// XDG_CURRENT_DESKTOP against each installed backend's UseIn list; the
// advice names the piece that is missing.

#include <string>
#include <vector>

namespace portal {

struct InstalledPortal {
  std::string name;                // "wlr", from wlr.portal
  std::vector<std::string> useIn;  // the desktops it serves
  bool screenCast = false;         // whether it offers org.freedesktop.impl.portal.ScreenCast
  std::string busName;             // its name on the session bus, by which the portal calls it
};

// The backends installed where the portal looks for them (its
// XDG_DESKTOP_PORTAL_DIR, else /usr/share/xdg-desktop-portal/portals).
std::vector<InstalledPortal> installedPortals();

// This session's XDG_CURRENT_DESKTOP ("" when unset): one name or several,
// separated by ':'.
std::string currentDesktop();

// The backend the portal uses for screen casts on `desktop`: the one
// installed for it (`own` true), else the one the portal falls back to, the
// first by name that offers screen casts, which is another desktop's. Null
// when none offers screen casts.
const InstalledPortal* screenCastBackend(const std::string& desktop, const std::vector<InstalledPortal>& installed,
                                         bool* own = nullptr);

// The advice for a session on `desktop` whose portal offers no screen cast.
// `startFailure` is what the bus answered when asked to start the
// desktop's own backend ("" when it runs).
std::string screenCastAdvice(const std::string& desktop, const std::vector<InstalledPortal>& installed,
                             const std::string& startFailure = "");

// Which backend the portal uses for screen casts on `desktop`, for a message
// about a cast the desktop ended: the one installed for it, else the one the
// portal falls back to (the first by name that offers screen casts), which
// is another desktop's and cannot record this one. "" when none is installed.
std::string screenCastBackendNote(const std::string& desktop, const std::vector<InstalledPortal>& installed);

}  // namespace portal
