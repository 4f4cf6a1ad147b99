#pragma once
// The recorder's window: Record, Pause, Resume and Stop with the state in
// words, what to record, and the saved recordings. A view only: what a
// button may do and what the state means is RecorderPanel's; the store and
// the bus are HostLink's, off this thread. Every control has an accessible
// name, which is how screen readers and the end-to-end test find it.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "app/HostLink.h"
#include "app/RecordOptions.h"
#include "host_apps/RecorderPanel.h"
#include "app/TrayIcon.h"

class RecorderWindow : public Gtk::ApplicationWindow {
 public:
  RecorderWindow();
  ~RecorderWindow() override;
  // The user opened the recorder again.
  void reopen() { _hiddenForRecording ? comeBack() : present(); }
  // Puts the recorder in the desktop's tray too, where it has one, served
  // on the application's connection to the session bus.
  void offerTray(GDBusConnection* bus);

 private:
  void buildControls();
  void buildRecordings();
  void buildSettings();
  void showSettings(const HostLink::Settings& settings);
  void onSaveSettings();
  void show(const RecorderPanel::View& view);
  void showInTray(const RecorderPanel::View& view);
  void quit();
  void showRecordings(const HostLink::Snapshot& snapshot);

  // Shows the window again after it hid for a recording.
  void comeBack();
  void onRecord();
  void onStop();
  void onLinkChanged();
  bool onTick();
  void startRecorder();
  void onRecorderOutput(Glib::IOCondition);
  void onRecorderExited(GPid pid, int status);

  std::string selectedRecording() const;
  void openWith(const std::string& program, const std::string& path);
  void onRecover();

  RecorderPanel _panel;
  Glib::Dispatcher _linkChanged;
  std::unique_ptr<HostLink> _link;
  int _successSignals = 0;
  int64_t _listedAt = -1;

  std::optional<GPid> _recorder;
  int _recorderErrors = -1;
  std::string _recorderOutput;
  sigc::connection _outputWatch;

  Gtk::Box _layout{Gtk::Orientation::VERTICAL, 12};
  Gtk::Label _state, _details, _failure;
  Gtk::Box _buttons{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _record{"Record"}, _pause{"Pause"}, _resume{"Resume"}, _stop{"Stop"};
  RecordOptions _options;
  bool _hiddenForRecording = false, _hidThisRecording = false;
  // Held while the window is hidden: the toolkit lets go of a hidden window,
  // and an application without one would end.
  Glib::RefPtr<Gtk::Application> _heldApplication;
  Gtk::Label _recordingsTitle;
  Gtk::ScrolledWindow _recordingsScroll;
  Gtk::ListBox _recordings;
  Gtk::Box _recordingActions{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _open{"Open"}, _showInFolder{"Show in folder"}, _trash{"Move to trash"}, _recover{"Recover"};
  Gtk::Label _recordingsNote;
  std::vector<std::string> _listed;  // the paths of the rows, in order
  bool _listedOnce = false;

  Gtk::Expander _settingsExpander{"Settings"};
  Gtk::Grid _settings;
  Gtk::SpinButton _fps;
  Gtk::DropDown _size, _quality;
  Gtk::Entry _customSize, _outputFolder;
  Gtk::Button _saveSettings{"Save settings"};
  Gtk::Label _settingsNote;
  bool _settingsShown = false;
  int _settingsSaves = 0;
  std::string _outputFolderInUse;  // as last saved
  GPid _recoverPid = 0;
  std::unique_ptr<TrayIcon> _tray;
};
