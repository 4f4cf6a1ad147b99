#pragma once
// The recorder's window: Record, Pause (Resume in its place while paused),
// Stop and the state in words in the header bar (and "Save the last 30 s"
// while a replay recording runs), a strip of messages under
// it, what to record (RecordOptions), and the saved recordings
// (RecordingsList) in the height that is left; the settings (SettingsForm)
// open in a dialog of their own. Nothing in the header bar or the strip
// changes size with what it says, so that a button stays under the pointer
// and the window keeps its size. Layout and wiring only: what a button
// may do and what the state means is RecorderPanel's; the store and the bus
// are HostLink's, off this thread; the scr-broadcast it starts is
// RecorderProcess's. Level meters for apps' sound and the microphone sit
// under what to record, and a warning that the recording looks wrong
// (silent, black) takes the failure's line while it records. Every control has an accessible name, which is how
// screen readers and the end-to-end tests find it.

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "app/HostLink.h"
#include "app/LevelMonitor.h"
#include "app/RecordOptions.h"
#include "app/RecorderProcess.h"
#include "app/RecordingsList.h"
#include "app/SettingsForm.h"
#include "app/ShortcutKeysForm.h"
#include "app/TrayIcon.h"
#include "host_apps/HostContract.h"
#include "host_apps/RecorderPanel.h"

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
  void buildHeader();
  void buildMessages();
  void buildMeters();
  // The meters: what the recorder measures while it records, else the
  // window's own light capture (LevelMonitor), open only then.
  bool onMeterTick();
  void showWarning(const RecorderPanel::View& view);
  void buildSettingsDialog();
  void show(const RecorderPanel::View& view);
  // A new phase moves the keyboard's focus from a button that can no longer
  // be pressed to the one that now makes sense (Pause after Record).
  void moveFocus(const RecorderPanel::View& view);
  // Out of the picture while it records, when the user chose so; back when
  // the recording ends (or when the user opens the recorder again).
  void hideWhileRecording(const RecorderPanel::View& view);
  // Shows the window again after it hid for a recording.
  void comeBack();
  void showInTray(const RecorderPanel::View& view);
  void showDetails(const HostLink::Snapshot& snapshot, const RecorderPanel::View& view);
  void quit();
  // Every choice the window keeps: what to record and the keys.
  HostLink::Choices choices() const;

  void onRecord();
  void onStop();
  void onSaveReplay();
  bool onTick();
  void onLinkChanged();
  void onRecorderEnded();

  RecorderPanel _panel;
  RecorderProcess _recorder{_panel, [this] { onRecorderEnded(); }};
  Glib::Dispatcher _linkChanged;
  std::unique_ptr<HostLink> _link;
  int _successSignals = 0;

  Gtk::HeaderBar _header;
  Gtk::Label _state;
  Gtk::Button _record{"Record"}, _pause{"Pause"}, _resume{"Resume"}, _stop{"Stop"};
  Gtk::Stack _pauseOrResume;  // one place, the size of the wider
  Gtk::Button _openSettings{"Settings"};
  Gtk::Button _saveReplay;  // an icon, named for screen readers
  Gtk::Stack _saveReplayPlace;  // the button, or room kept for it
  Gtk::Box _noSaveReplay;
  std::optional<RecorderPanel::Phase> _shownPhase;

  Gtk::Box _layout{Gtk::Orientation::VERTICAL, 12};
  Gtk::Box _messages{Gtk::Orientation::VERTICAL};
  Gtk::Label _details, _failure, _warning;
  Gtk::Stack _failureOrWarning;  // one line's place: a failure ends a recording, a warning comes during one
  Gtk::Box _meters{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::LevelBar _appMeter, _micMeter;
  std::unique_ptr<LevelMonitor> _monitor;
  int _recordedLevels[2] = {kSilentLevel, kSilentLevel};  // the recorder's, from the last snapshot
  std::string _recordedWarning;
  RecordOptions _options;
  Gtk::Window _settingsDialog;
  ShortcutKeysForm _keys;
  SettingsForm _settings{[this](SettingsChange change, std::string outputFolder, WindowStream stream) {
    _link->saveSettings(std::move(change), std::move(outputFolder), std::move(stream));
    _link->remember(choices());
  }};
  // The dialog's pages: the recording's settings, and the keys (a page of
  // their own keeps the dialog short enough to leave the header bar in sight).
  Gtk::Box _settingsBox{Gtk::Orientation::VERTICAL};
  Gtk::StackSwitcher _settingsSwitcher;
  Gtk::Stack _settingsPages;
  Gtk::Grid _keysPage;
  std::string _keysProblem;  // while it records: a key refused
  bool _storedSettingsShown = false;
  RecordingsList _recordings{[this] { _link->refresh(); }};

  bool _hiddenForRecording = false, _hidThisRecording = false;
  // Held while the window is hidden: the toolkit lets go of a hidden window,
  // and an application without one would end.
  Glib::RefPtr<Gtk::Application> _heldApplication;
  std::unique_ptr<TrayIcon> _tray;
};
