#pragma once
// The keys that work from anywhere while the window's recording runs, as the
// settings dialog shows them: on or off, and the keys to pause or resume,
// to stop and to save the replay (scr-broadcast --keys and its --key-*
// options, in their words: "ctrl+alt+p"), with a note of which way they
// work: grabbed on the X11 display, bound through the desktop portal's
// GlobalShortcuts, or, where neither works, the desktop's own custom
// shortcuts running scr-host; and which key was refused because another
// program holds it. Kept as the window's choices (HostLink::Choices).

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/FormRows.h"
#include "app/HostLink.h"

class ShortcutKeysForm {
 public:
  ShortcutKeysForm();
  // Puts its rows in a form (the settings dialog's Keys page).
  void addTo(FormRows& rows);

  // The options of scr-broadcast for the keys; none when off. With
  // `problem` set (and no options) when a key is not one --keys takes.
  std::vector<std::string> broadcastArguments(std::string& problem) const;
  HostLink::Choices choices() const;
  // Shows the choices kept; a word it does not know leaves its default.
  void show(const HostLink::Choices& choices);
  // What the recorder said of its keys (kKeysWayKey, kKeysProblemKey), for
  // the recording that runs (`recording`) or the last one.
  void showInUse(const std::string& way, const std::string& problem, bool recording);

 private:
  void showNote();

  Gtk::Switch _on;
  Gtk::Entry _pause, _stop, _save;
  Gtk::Label _note;
  std::string _way, _problem;
  bool _recording = false;
};
