#pragma once
// The saved recordings, newest first, as the window lists them, and what
// the user does with the one selected: Open (the desktop's player), Show in
// folder, Move to trash (the desktop's, from which it can be taken back);
// and Recover, offered while a killed recorder's file waits, which runs
// scr-host recover without holding up the window. Each row names its
// folder; a note under the list gives the selected file's whole folder, and
// how the last action went. Accessible
// names: "Recordings", "Recordings note", and the buttons' labels. Runs on
// the window's main loop.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_apps/SavedRecordings.h"

class RecordingsList : public Gtk::Box {
 public:
  // `changed` asks for the list again: a file went to the trash, or a
  // recovery ended.
  explicit RecordingsList(std::function<void()> changed);

  // Lists `recordings`, saved into `folder`; the selection stays on the same file.
  void showRecordings(const std::vector<SavedRecording>& recordings, const std::string& folder);
  // Offers Recover while a killed recorder's file waits.
  void offerRecovery(bool leftBehind) { _recover.set_visible(leftBehind); }

 private:
  std::string selected() const;
  void noteTheFolder();
  void selectRecovered();
  void openWith(const std::string& program, const std::string& path);
  void moveToTrash();
  void recover();

  std::function<void()> _changed;
  Gtk::Label _title;
  Gtk::ScrolledWindow _scroll;
  Gtk::ListBox _list;
  Gtk::Label _note;
  Gtk::Box _actions{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _open{"Open"}, _showInFolder{"Show in folder"}, _trash{"Move to trash"}, _recover{"Recover"};
  std::vector<std::string> _listed;  // the paths of the rows, in order
  bool _listedOnce = false;
  bool _selectRecovered = false;  // a recovery ended: its file, once listed, is selected
  std::vector<std::string> _listedAtRecovery;
};

// A file's size as the window says it: "12.3 MiB".
std::string fileSizeText(uintmax_t bytes);
