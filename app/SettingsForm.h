#pragma once
// The recording settings as the window's form shows them: frame rate, video
// size (a preset or one typed in), quality, the window's own output
// folder (typed, or picked in the desktop's own folder chooser: the portal's
// dialog on a sandboxed or Wayland desktop), and "Stream to": a server's
// address and the path of the file that holds its key (never the key
// itself, WindowStream.h), with Save settings and a note of what the save said. HostLink
// checks and writes a save (through SettingsChange, as scr-host settings
// does) and answers in its snapshot. Each control's accessible name is its
// row's label. The window shows it in a dialog of its own.

#include <gtkmm.h>

#include <functional>
#include <string>

#include "app/HostLink.h"
#include "host_apps/SettingsChange.h"
#include "host_apps/WindowStream.h"

class SettingsForm : public Gtk::Box {
 public:
  // `save` is given the change and the output folder when Save settings is
  // pressed; the button waits for the answer.
  explicit SettingsForm(std::function<void(SettingsChange, std::string, WindowStream)> save);

  // Shows the stored settings.
  void showStored(const HostLink::Settings& settings);
  // Shows the answer to the latest save, once it has come.
  void followSaves(const HostLink::Snapshot& snapshot);
  // Whether the settings may be changed now (not while a recording is on).
  void allowChanges(bool allowed) { _form.set_sensitive(allowed); }
  // The output folder as last saved, else the desktop's videos folder.
  std::string outputFolderInUse() const;
  // The live stream as last saved; no address: none.
  const WindowStream& streamInUse() const { return _streamInUse; }

 private:
  void onSave();
  void chooseFolder();

  std::function<void(SettingsChange, std::string, WindowStream)> _save;
  Gtk::Grid _form;
  Gtk::SpinButton _fps;
  Gtk::DropDown _size, _quality;
  Gtk::Entry _customSize, _outputFolder, _streamAddress, _streamKeyFile;
  Gtk::Box _folderRow{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _chooseFolder{"Choose…"};
  Glib::RefPtr<Gtk::FileChooserNative> _folderChooser;
  Gtk::Button _saveButton{"Save settings"};
  Gtk::Label _note;
  int _answered = 0;  // saves answered so far
  std::string _outputFolderInUse;
  WindowStream _streamInUse;
};
