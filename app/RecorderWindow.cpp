#include "app/RecorderWindow.h"

#include "app/FormRows.h"
#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/HostContract.h"
#include "platform/foundation/SystemClock.h"

namespace {

int64_t wallNow() { return static_cast<int64_t>(SystemClock().timeIntervalSince1970()); }

}  // namespace

RecorderWindow::RecorderWindow() {
  set_title("Screen Recorder");
  set_default_size(560, 620);
  set_icon_name("scr-recorder");
  _layout.set_margin(18);
  set_child(_layout);
  buildControls();
  _layout.append(_options);
  _layout.append(_settings);
  _layout.append(_recordings);

  _linkChanged.connect(sigc::mem_fun(*this, &RecorderWindow::onLinkChanged));
  _link = std::make_unique<HostLink>([this] { _linkChanged.emit(); });
  Glib::signal_timeout().connect_seconds(sigc::mem_fun(*this, &RecorderWindow::onTick), 1);
  show(_panel.view(wallNow()));
}

// The link first: its thread hands its news on through the dispatcher.
RecorderWindow::~RecorderWindow() { _link.reset(); }

void RecorderWindow::buildControls() {
  _state.add_css_class("title-1");
  _failure.set_wrap(true);
  _failure.add_css_class("error");
  _layout.append(named(_state, "State"));
  _layout.append(named(_details, "Details"));
  _layout.append(named(_failure, "Failure"));

  for (Gtk::Button* button : {&_record, &_pause, &_resume, &_stop}) _buttons.append(*button);
  _record.add_css_class("suggested-action");
  _stop.add_css_class("destructive-action");
  _layout.append(_buttons);
  _record.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onRecord));
  _stop.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onStop));
  _pause.signal_clicked().connect([this] { _link->post(kPauseNotification); });
  _resume.signal_clicked().connect([this] { _link->post(kResumeNotification); });
}

void RecorderWindow::show(const RecorderPanel::View& view) {
  _state.set_text(view.status);
  _failure.set_text(view.failure);
  _failure.get_parent()->set_visible(!view.failure.empty());
  _record.set_sensitive(view.canRecord);
  _pause.set_sensitive(view.canPause);
  _resume.set_sensitive(view.canResume);
  _stop.set_sensitive(view.canStop);
  _options.set_sensitive(view.canRecord);
  _settings.allowChanges(view.canChangeSettings);
  _pause.set_visible(view.phase != RecorderPanel::Phase::Paused);
  _resume.set_visible(view.phase == RecorderPanel::Phase::Paused);
  hideWhileRecording(view);
  showInTray(view);
}

void RecorderWindow::hideWhileRecording(const RecorderPanel::View& view) {
  // Once a recording: brought back meanwhile (see scr_recorder.cpp), it stays.
  if (view.phase == RecorderPanel::Phase::Recording && _options.hideWhileRecording() && !_hidThisRecording) {
    _hidThisRecording = _hiddenForRecording = true;
    _heldApplication = get_application();
    if (_heldApplication) _heldApplication->hold();
    set_visible(false);
  } else if (view.canRecord) {
    if (_hiddenForRecording) comeBack();
    _hidThisRecording = false;
  }
}

void RecorderWindow::comeBack() {
  _hiddenForRecording = false;
  if (_heldApplication) {
    if (!get_application()) _heldApplication->add_window(*this);
    _heldApplication->release();
    _heldApplication.reset();
  }
  present();
}

void RecorderWindow::offerTray(GDBusConnection* bus) {
  _tray = std::make_unique<TrayIcon>(bus, "Screen Recorder", [this] { reopen(); });
  showInTray(_panel.view(wallNow()));
}

void RecorderWindow::showInTray(const RecorderPanel::View& view) {
  if (!_tray) return;
  const bool paused = view.phase == RecorderPanel::Phase::Paused;
  TrayIcon::Picture picture = TrayIcon::Picture::Ready;
  if (view.phase == RecorderPanel::Phase::Recording) picture = TrayIcon::Picture::Recording;
  if (paused) picture = TrayIcon::Picture::Paused;
  // The window's actions, as its buttons allow them now.
  _tray->show(picture, view.status,
              {{"Record", view.canRecord, true, [this] { onRecord(); }},
               {"Pause", view.canPause, !paused, [this] { _link->post(kPauseNotification); }},
               {"Resume", view.canResume, paused, [this] { _link->post(kResumeNotification); }},
               {"Stop", view.canStop, true, [this] { onStop(); }},
               {"", true, true, {}},
               {"Show the window", true, true, [this] { reopen(); }},
               {"Quit", true, true, [this] { quit(); }}});
}

void RecorderWindow::quit() {
  // A recording of ours stops and is saved as the window goes (see
  // RecorderProcess).
  auto application = _heldApplication ? _heldApplication : get_application();
  if (application) application->quit();
}

void RecorderWindow::onRecord() {
  if (!_panel.record(_options.delaySeconds(), wallNow())) return;
  _link->remember(_options.choices());
  onTick();
}

void RecorderWindow::onStop() {
  const bool counting = _panel.view(wallNow()).phase == RecorderPanel::Phase::CountingDown;
  _panel.stopPressed();
  // Every running recorder hears the request, ours or another host app's.
  if (!counting) _link->post(kSCRRecordScreenNotiStop);
  show(_panel.view(wallNow()));
}

bool RecorderWindow::onTick() {
  const int64_t now = wallNow();
  if (_panel.startIsDue(now)) {
    std::vector<std::string> arguments = _options.broadcastArguments();
    const std::string& outputFolder = _settings.outputFolderInUse();
    // The store may hold any text; the window saves only whole paths.
    if (!outputFolder.empty() && outputFolder.front() != '/') {
      _panel.launched(false, now,
                      "The output folder in the settings, '" + outputFolder +
                          "', is not a whole path starting with /; choose another in the settings");
    } else {
      if (!outputFolder.empty()) arguments.push_back("--output=" + outputFolder);
      _recorder.start(std::move(arguments), now);
    }
  }
  show(_panel.view(now));
  return true;
}

void RecorderWindow::onRecorderEnded() {
  _link->refresh();
  show(_panel.view(wallNow()));
}

void RecorderWindow::onLinkChanged() {
  const HostLink::Snapshot snapshot = _link->latest();
  _panel.read(snapshot.reading, snapshot.readAt);
  if (snapshot.successSignals > _successSignals) {
    _successSignals = snapshot.successSignals;
    _panel.saved();
  }
  const RecorderPanel::View view = _panel.view(wallNow());
  show(view);
  showDetails(snapshot, view);
  _recordings.offerRecovery(snapshot.leftBehind);
  if (snapshot.settings && !_storedSettingsShown) {
    _storedSettingsShown = true;
    _settings.showStored(*snapshot.settings);
    _options.show(snapshot.settings->choices);
  }
  _settings.followSaves(snapshot);
  _recordings.showRecordings(snapshot.recordings, snapshot.recordingsFolder);
}

void RecorderWindow::showDetails(const HostLink::Snapshot& snapshot, const RecorderPanel::View& view) {
  std::string details;
  if (!snapshot.problem.empty()) {
    details = snapshot.problem;
  } else if (view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused) {
    details = fileSizeText(snapshot.recordingBytes) + " written";
  } else if (snapshot.leftBehind && view.canRecord) {
    details = "A recording stopped unexpectedly and was left unsaved: Recover saves what it holds";
  }
  _details.set_text(details);
  _details.get_parent()->set_visible(!details.empty());
}
