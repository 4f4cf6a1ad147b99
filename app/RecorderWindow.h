#pragma once
// The recorder's window: Record, Pause, Resume and Stop with the state in
// words, what to record (RecordOptions), the settings (SettingsForm) and the
// saved recordings (RecordingsList). Layout and wiring only: what a button
// may do and what the state means is RecorderPanel's; the store and the bus
// are HostLink's, off this thread; the scr-broadcast it starts is
// RecorderProcess's. Every control has an accessible name, which is how
// screen readers and the end-to-end tests find it.

#include <gtkmm.h>

#include <memory>

#include "app/HostLink.h"
#include "app/RecordOptions.h"
#include "app/RecorderProcess.h"
#include "app/RecordingsList.h"
#include "app/SettingsForm.h"
#include "app/TrayIcon.h"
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
  void buildControls();
  void show(const RecorderPanel::View& view);
  // Out of the picture while it records, when the user chose so; back when
  // the recording ends (or when the user opens the recorder again).
  void hideWhileRecording(const RecorderPanel::View& view);
  // Shows the window again after it hid for a recording.
  void comeBack();
  void showInTray(const RecorderPanel::View& view);
  void showDetails(const HostLink::Snapshot& snapshot, const RecorderPanel::View& view);
  void quit();

  void onRecord();
  void onStop();
  bool onTick();
  void onLinkChanged();
  void onRecorderEnded();

  RecorderPanel _panel;
  RecorderProcess _recorder{_panel, [this] { onRecorderEnded(); }};
  Glib::Dispatcher _linkChanged;
  std::unique_ptr<HostLink> _link;
  int _successSignals = 0;

  Gtk::Box _layout{Gtk::Orientation::VERTICAL, 12};
  Gtk::Label _state, _details, _failure;
  Gtk::Box _buttons{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button _record{"Record"}, _pause{"Pause"}, _resume{"Resume"}, _stop{"Stop"};
  RecordOptions _options;
  SettingsForm _settings{[this](SettingsChange change, std::string outputFolder) {
    _link->saveSettings(std::move(change), std::move(outputFolder));
  }};
  bool _storedSettingsShown = false;
  RecordingsList _recordings{[this] { _link->refresh(); }};

  bool _hiddenForRecording = false, _hidThisRecording = false;
  // Held while the window is hidden: the toolkit lets go of a hidden window,
  // and an application without one would end.
  Glib::RefPtr<Gtk::Application> _heldApplication;
  std::unique_ptr<TrayIcon> _tray;
};
