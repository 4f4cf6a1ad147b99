/*
 * Holds the switch and the three key entries, and turns them into recorder options or into choices
 * to keep. Edits to the switch or the entries lead to showNote, which picks one line to show: a
 * bad key first, then what the recorder reported through showInUse, then what to expect on this
 * display. parseShortcutKey decides which keys are accepted, both while typing and when options
 * are built.
 */
#include "app/ShortcutKeysForm.h"


#include "app/FormRows.h"
#include "host_apps/HostContract.h"
#include "host_apps/ShortcutKey.h"

namespace {

bool onX11() {
  // Compares the name of the display's GObject type, which needs no header of GTK's X11 backend;
  // without a display the answer is false.
  auto display = Gdk::Display::get_default();
  return display && std::string(G_OBJECT_TYPE_NAME(display->gobj())) == "GdkX11Display";
}

const char* const kDesktopsOwn = "the desktop's own custom shortcuts: bind scr-host toggle, scr-host stop and "
                                 "scr-host save-replay in its keyboard settings";

}  // namespace

ShortcutKeysForm::ShortcutKeysForm() {
  _on.set_halign(Gtk::Align::START);
  _on.set_valign(Gtk::Align::CENTER);
  _on.property_active().signal_changed().connect(sigc::mem_fun(*this, &ShortcutKeysForm::showNote));
  for (auto [entry, key] : {std::pair{&_pause, kDefaultTogglePauseKey}, std::pair{&_stop, kDefaultStopKey},
                            std::pair{&_save, kDefaultSaveReplayKey}}) {
    entry->set_text(key);
    entry->set_placeholder_text(key);
    entry->signal_changed().connect(sigc::mem_fun(*this, &ShortcutKeysForm::showNote));
  }
  // One line that never widens the dialog nor makes it taller: a longer
  // note is cut, and whole in its tooltip.
  _note.set_ellipsize(Pango::EllipsizeMode::END);
  _note.set_max_width_chars(60);
  showNote();
}

void ShortcutKeysForm::addTo(FormRows& rows) {
  rows.add("Keys that work from anywhere", _on);
  rows.add("Pause or resume key", _pause);
  rows.add("Stop key", _stop);
  rows.add("Save the replay key", _save);
  rows.addWide(named(_note, "Keys note"));
}

// An empty result means either off or a bad key, so the caller must look at `problem` to tell them
// apart. With ctrl+alt+p as the pause key the list begins --keys, --key-pause=ctrl+alt+p.
std::vector<std::string> ShortcutKeysForm::broadcastArguments(std::string& problem) const {
  if (!_on.get_active()) return {};
  std::vector<std::string> arguments{"--keys"};
  for (auto [entry, option] : {std::pair{&_pause, "--key-pause="}, std::pair{&_stop, "--key-stop="},
                               std::pair{&_save, "--key-save="}}) {
    const std::string key = entry->get_text();
    // One bad key drops the whole list, including options already added, so the recorder is not
    // started with some of the keys.
    if (!parseShortcutKey(key, problem)) {
      problem = "The keys that work from anywhere, in the settings: " + problem;
      return {};
    }
    arguments.push_back(option + key);
  }
  return arguments;
}

HostLink::Choices ShortcutKeysForm::choices() const {
  return {{"keys", _on.get_active() ? "on" : "off"},
          {"key-pause", _pause.get_text()},
          {"key-stop", _stop.get_text()},
          {"key-save", _save.get_text()}};
}

// Each word is checked by itself: a missing or unknown one leaves that control as it is and the
// others are still taken.
void ShortcutKeysForm::show(const HostLink::Choices& choices) {
  auto word = [&](const char* name) {
    auto found = choices.find(name);
    return found == choices.end() ? std::string() : found->second;
  };
  if (word("keys") == "on" || word("keys") == "off") _on.set_active(word("keys") == "on");
  for (auto [entry, name] : {std::pair{&_pause, "key-pause"}, std::pair{&_stop, "key-stop"}, std::pair{&_save, "key-save"}}) {
    std::string problem;
    if (parseShortcutKey(word(name), problem)) entry->set_text(word(name));
  }
}

void ShortcutKeysForm::showInUse(const std::string& way, const std::string& problem, bool recording) {
  // The same report may come again and again; the note is rebuilt only when something in it
  // changed.
  if (way == _way && problem == _problem && recording == _recording) return;
  _way = way;
  _problem = problem;
  _recording = recording;
  showNote();
}

void ShortcutKeysForm::showNote() {
  std::string note;
  std::string problem;
  for (Gtk::Entry* entry : {&_pause, &_stop, &_save}) {
    // The first bad key is the one named; once `problem` is filled the later entries are not
    // parsed.
    if (problem.empty() && !parseShortcutKey(entry->get_text(), problem)) note = problem;
  }
  if (!note.empty()) {
    // What is typed is checked as it is typed.
  } else if (!_way.empty() && (_recording || _on.get_active())) {
    // What the recorder found, which only it can know (who holds a key).
    note = _recording ? "In use: " : "The last recording's: ";
    if (_way == kKeysWayX11) note += "grabbed on the X11 display";
    else if (_way == kKeysWayPortal) note += "bound through the desktop portal's GlobalShortcuts";
    else note += kDesktopsOwn;
    if (!_problem.empty()) note += ". Refused: " + _problem + "; choose another key";
  } else if (!_on.get_active()) {
    note = std::string("Off: use ") + kDesktopsOwn;
  } else if (onX11()) {
    note = "Grabbed on the X11 display while a recording runs";
  } else {
    note = std::string("Asked of the desktop portal's GlobalShortcuts while a recording runs; where it has none, ") +
           kDesktopsOwn;
  }
  _note.set_text(note);
  _note.set_tooltip_text(note);
}
