// What the recorder tells a user whose desktop portal offers no screen cast:
// the piece that is missing for their desktop.

#include <gtest/gtest.h>

#include "capture/wayland/PortalAdvice.h"
#include "capture/wayland/ScreenCastRequest.h"

namespace {

TEST(PortalAdviceTest, NamesWhatTheDesktopLacks) {
  const portal::InstalledPortal wlr{"wlr", {"wlroots", "sway", "Wayfire", "river"}, true, "org.freedesktop.impl.portal.desktop.wlr"};
  const portal::InstalledPortal gtk{"gtk", {"gnome", "*"}, false, "org.freedesktop.impl.portal.desktop.gtk"};  // no screen cast in it
  struct Case {
    std::string desktop;
    std::vector<portal::InstalledPortal> installed;
    std::string says;
    std::string startFailure = "";  // what the bus said when asked to start the desktop's backend
  };
  const Case cases[] = {
      {"", {wlr}, "XDG_CURRENT_DESKTOP is not set"},
      {"GNOME", {}, "install xdg-desktop-portal-gnome, your desktop's (GNOME) portal backend"},
      {"KDE", {gtk}, "install xdg-desktop-portal-kde"},
      // Installed, but for other desktops than this one.
      {"GNOME", {wlr, gtk},
       "install xdg-desktop-portal-gnome, your desktop's (GNOME) portal backend; the backends installed serve "
       "other desktops: wlr (for wlroots, sway, Wayfire, river)"},
      // Installed for this desktop, yet it took no part.
      {"sway", {wlr}, "the backend wlr is installed for your desktop (sway) but did not take part"},
      // Installed for this desktop, and it failed to start: what the bus said.
      {"ubuntu:sway", {gtk, wlr},
       "the backend wlr is installed for your desktop (sway) but failed to start (Process "
       "org.freedesktop.impl.portal.desktop.wlr exited with status 1); its own messages are in the session's log",
       "Process org.freedesktop.impl.portal.desktop.wlr exited with status 1"},
      {"ubuntu:GNOME", {}, "install xdg-desktop-portal-gnome"},
      {"Unknown", {}, "install your desktop's portal backend (xdg-desktop-portal-gnome on GNOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    std::string advice = portal::screenCastAdvice(c.desktop, c.installed, c.startFailure);
    EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
  }
}

// A cast the desktop ended names the backend that ended it, and says when
// the portal fell back to another desktop's (as on weston, which none serves).
TEST(PortalAdviceTest, AnEndedCastNamesTheBackendThePortalUsed) {
  const portal::InstalledPortal gnome{"gnome", {"gnome"}, true, "org.freedesktop.impl.portal.desktop.gnome"};
  const portal::InstalledPortal gtk{"gtk", {"gnome"}, false, "org.freedesktop.impl.portal.desktop.gtk"};
  const portal::InstalledPortal kde{"kde", {"KDE"}, true, "org.freedesktop.impl.portal.desktop.kde"};
  const portal::InstalledPortal wlr{"wlr", {"wlroots", "sway"}, true, "org.freedesktop.impl.portal.desktop.wlr"};
  struct Case {
    std::string desktop;
    std::vector<portal::InstalledPortal> installed;
    std::string says;
  };
  const Case cases[] = {
      {"GNOME", {gnome, gtk, kde, wlr}, "its backend for GNOME, gnome, says why in its log"},
      {"ubuntu:GNOME", {gnome, gtk}, "its backend for GNOME, gnome,"},
      {"sway", {gnome, kde, wlr}, "its backend for sway, wlr,"},
      {"weston", {gtk, kde, gnome, wlr},
       "no portal backend installed serves this desktop (weston), so the portal used gnome, the backend of gnome, "
       "which cannot record it; install your desktop's portal backend"},
      {"Hyprland", {wlr}, "so the portal used wlr, the backend of wlroots, sway, which cannot record it; install "
                          "xdg-desktop-portal-hyprland"},
      {"GNOME", {gtk}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    const std::string note = portal::screenCastBackendNote(c.desktop, c.installed);
    if (c.says.empty()) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_NE(note.find(c.says), std::string::npos) << note;
    }
  }
}

TEST(PortalAdviceTest, OnlyAUuidIsTakenForAKeptChoice) {
  EXPECT_TRUE(wellFormedRestoreToken("0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e77"));
  EXPECT_TRUE(wellFormedRestoreToken("0F8E3C52-4BD6-4E41-9A57-3D1C2B0A9E77"));
  for (const char* token : {"", "not-a-token", "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e7", "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e777",
                            "0f8e3c52x4bd6-4e41-9a57-3d1c2b0a9e77", "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9eZZ",
                            "\xff\xfe\x80"}) {
    EXPECT_FALSE(wellFormedRestoreToken(token)) << token;
  }
}

}  // namespace
