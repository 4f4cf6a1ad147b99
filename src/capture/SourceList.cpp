/*
 * Probes X11, the desktop portal and the sound server in turn and prints a section for each. A
 * probe that finds nothing prints a line saying so, and the exit status stays 0.
 */
#include "capture/SourceList.h"

#include <cstdlib>
#include <string>

#include "capture/sound/PulseSources.h"
#include "capture/wayland/ScreenCastPortal.h"
#include "capture/x11/X11Display.h"

int printSourceList(std::FILE* out) {
  const char* current = std::getenv("DISPLAY");
  std::fprintf(out, "X11 displays (--source screen --display DISPLAY):\n");
  auto displays = listX11Displays();
  for (const X11Screen& screen : displays) {
    // DISPLAY may name the screen as well: ":0.0" matches a display listed as ":0" through the
    // second comparison.
    bool isCurrent = current && (screen.display == current || screen.display + ".0" == current);
    std::fprintf(out, "  %-8s %dx%d%s\n", screen.display.c_str(), screen.width, screen.height,
                 isCurrent ? "  ($DISPLAY, the default)" : "");
  }
  if (displays.empty()) std::fprintf(out, "  none found\n");

  std::string why;
  // This asks the portal itself, so the listing can pause here while the bus starts it.
  bool offered = screenCastOffered(why);
  std::fprintf(out, "\nThe desktop portal (--source portal; --source screen on a Wayland session):\n  %s\n",
               offered ? "offers screen casts: the desktop asks which screen or window to share" : why.c_str());

  std::fprintf(out, "\nSound sources (--app-audio pulse:NAME, --mic pulse:NAME):\n");
  auto sources = listPulseSources();
  // Null means that no server answered; an empty list means that one did but has no sources.
  if (!sources) {
    std::fprintf(out, "  no sound server answered (PulseAudio, or PipeWire's pulse server); record without sound "
                      "with --app-audio none --mic none\n");
    return 0;
  }
  for (const PulseSource& source : *sources) {
    std::string notes;
    // The default monitor is tested first, so it gets the fuller note alone.
    if (source.isDefaultMonitor) {
      notes += "  (what apps play on the default output: the default --app-audio)";
    } else if (source.monitor) {
      notes += "  (what apps play: use with --app-audio)";
    }
    if (source.isDefault) notes += "  (the default input: --mic pulse)";
    std::fprintf(out, "  %s\n      %s%s\n", source.name.c_str(), source.description.c_str(), notes.c_str());
  }
  if (sources->empty()) std::fprintf(out, "  none\n");
  return 0;
}
