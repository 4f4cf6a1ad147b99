#pragma once
// What the next recording records, as the window's form asks it: the whole
// screen, a window, a region or what the portal shares; the sound; the
// start delay; the pointer; whether the window hides while recording;
// whether to keep only the last 30 s, saved on request (a replay). On
// X11 "Select a region" lets the user drag the region (RegionOverlay). It
// gives the matching scr-broadcast options, and keeps and restores the
// user's choices as words (see HostLink::Choices).

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/HostLink.h"
#include "app/RegionOverlay.h"

class RecordOptions : public Gtk::Grid {
 public:
  RecordOptions();

  // The options of scr-broadcast that record what is chosen.
  std::vector<std::string> broadcastArguments() const;
  int64_t delaySeconds() const { return static_cast<int64_t>(_delay.get_value()); }
  // A replay saves pieces under names of their own: its --output is a folder.
  bool replay() const { return _replay.get_active(); }
  // The user clicks the window to record once Record is pressed.
  bool picksWindow() const { return _what.get_selected() == 1; }
  // Hidden, the window is brought back from the tray's icon: offered only
  // while a panel shows it.
  bool hideWhileRecording() const { return _hidingOffered && _hideWhileRecording.get_active(); }
  void offerHiding(bool offered);

  HostLink::Choices choices() const;
  // Shows the choices kept; a word it does not know leaves its default.
  void show(const HostLink::Choices& choices);

 private:
  Gtk::DropDown _what, _sound;
  Gtk::Entry _region;
  Gtk::Box _regionRow{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _selectRegion{"Select…"};
  std::unique_ptr<RegionOverlay> _overlay;
  Gtk::SpinButton _delay;
  // Switches, GNOME's control for an on-off choice that holds at once;
  // screen readers can also flip them (the toolkit gives check boxes no
  // action to do so).
  Gtk::Switch _pointer, _hideWhileRecording, _replay;
  bool _hidingOffered = false;
};
