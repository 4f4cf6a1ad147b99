#include "app/RecorderWindow.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "app/FormRows.h"
#include "app/TrayItems.h"
#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/HostContract.h"
#include "host_apps/TimedRecordingName.h"
#include "platform/foundation/SystemClock.h"

namespace {

int64_t wallNow() { return static_cast<int64_t>(SystemClock().timeIntervalSince1970()); }

}  // namespace

RecorderWindow::RecorderWindow() {
  set_title("Screen Recorder");
  // Fits a 1366x768 laptop with room to spare, and an 800x600 screen.
  set_default_size(720, 540);
  set_icon_name("scr-recorder");
  buildHeader();
  _layout.set_margin(12);
  _layout.set_margin_top(6);
  set_child(_layout);
  buildMessages();
  _layout.append(_options);
  buildMeters();
  _layout.append(_recordings);
  buildSettingsDialog();

  _linkChanged.connect(sigc::mem_fun(*this, &RecorderWindow::onLinkChanged));
  _link = std::make_unique<HostLink>([this] { _linkChanged.emit(); });
  Glib::signal_timeout().connect_seconds(sigc::mem_fun(*this, &RecorderWindow::onTick), 1);
  Glib::signal_timeout().connect(sigc::mem_fun(*this, &RecorderWindow::onMeterTick), 100);
  show(_panel.view(wallNow()));
}

// The link first: its thread hands its news on through the dispatcher.
RecorderWindow::~RecorderWindow() { _link.reset(); }

void RecorderWindow::buildHeader() {
  set_titlebar(_header);
  _pauseOrResume.add(_pause);
  _pauseOrResume.add(_resume);
  _header.pack_start(_record);
  _header.pack_start(_pauseOrResume);
  _header.pack_start(_stop);
  _record.add_css_class("suggested-action");
  _stop.add_css_class("destructive-action");
  // The width never follows the words: a longer state ("Recording 0:12
  // (last written 4 s ago), stopping") is cut, and whole in its tooltip.
  _state.set_width_chars(24);
  _state.set_max_width_chars(24);
  _state.set_ellipsize(Pango::EllipsizeMode::END);
  _state.add_css_class("title");
  _header.set_title_widget(named(_state, "State"));
  _header.pack_end(_openSettings);
  // Beside Settings, in room kept for it while hidden: the header bar keeps
  // its title in the middle, so a button that came and went beside Record
  // would move the title, and one that came and went anywhere would
  // change the window's width.
  // An icon, since its words would widen the window past an 800-pixel
  // screen; they are its accessible name and tooltip.
  _saveReplay.set_icon_name("document-save-symbolic");
  nameForScreenReaders(_saveReplay, "Save the last 30 s");
  _saveReplay.set_tooltip_text("Save the last 30 s as a recording; the recording goes on");
  _saveReplayPlace.add(_saveReplay);
  _saveReplayPlace.add(_noSaveReplay);
  _header.pack_end(_saveReplayPlace);

  _record.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onRecord));
  _stop.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onStop));
  _pause.signal_clicked().connect([this] { _link->post(kPauseNotification); });
  _resume.signal_clicked().connect([this] { _link->post(kResumeNotification); });
  _openSettings.signal_clicked().connect([this] { _settingsDialog.present(); });
  _saveReplay.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onSaveReplay));
}

void RecorderWindow::buildMessages() {
  // Two lines each, always there: a message comes and goes without pushing
  // what is under it; the whole of a longer one is in its tooltip.
  for (Gtk::Label* message : {&_details, &_failure}) {
    message->set_wrap(true);
    message->set_lines(2);
    message->set_ellipsize(Pango::EllipsizeMode::END);
    message->set_width_chars(20);
    message->set_max_width_chars(80);
    message->set_yalign(0);
  }
  _failure.add_css_class("error");
  _warning.add_css_class("warning");
  _messages.append(named(_details, "Details"));
  _failureOrWarning.add(named(_failure, "Failure"));
  _failureOrWarning.add(named(_warning, "Warning"));
  _messages.append(_failureOrWarning);
  int width = 0, line = 0;
  _details.create_pango_layout("Ag")->get_pixel_size(width, line);
  _messages.set_size_request(-1, 2 * line + 2);
  _messages.set_vexpand(false);
  _layout.append(_messages);
}

void RecorderWindow::buildMeters() {
  // From -60 dB (nothing to see) to full scale, as sound meters go.
  for (auto [meter, label, name] : {std::tuple{&_appMeter, "Apps' sound", "App sound level"},
                                    std::tuple{&_micMeter, "Microphone", "Microphone level"}}) {
    auto* words = Gtk::make_managed<Gtk::Label>(label);
    words->set_margin_start(meter == &_micMeter ? 12 : 0);
    _meters.append(*words);
    meter->set_min_value(0);
    meter->set_max_value(1);
    meter->set_mode(Gtk::LevelBar::Mode::CONTINUOUS);
    // Green up to the loud part, then the usual warning colours.
    meter->add_offset_value(GTK_LEVEL_BAR_OFFSET_LOW, 0.8);
    meter->add_offset_value(GTK_LEVEL_BAR_OFFSET_HIGH, 0.95);
    meter->add_offset_value(GTK_LEVEL_BAR_OFFSET_FULL, 1.0);
    meter->set_hexpand(true);
    meter->set_valign(Gtk::Align::CENTER);
    nameForScreenReaders(*meter, name);
    _meters.append(*meter);
  }
  _layout.append(_meters);
}

bool RecorderWindow::onMeterTick() {
  const RecorderPanel::Phase phase = _panel.view(wallNow()).phase;
  const bool recorderMeasures = phase == RecorderPanel::Phase::Recording || phase == RecorderPanel::Phase::Paused;
  int levels[2] = {kSilentLevel, kSilentLevel};
  if (recorderMeasures) {
    _monitor.reset();
    // Paused, nothing is written: the meters rest.
    if (phase == RecorderPanel::Phase::Recording) std::copy(std::begin(_recordedLevels), std::end(_recordedLevels), levels);
  } else {
    if (!_monitor) _monitor = std::make_unique<LevelMonitor>();
    const LevelMonitor::Peaks peaks = _monitor->take();
    int i = 0;
    for (double peak : {peaks.app, peaks.mic}) {
      levels[i++] = peak > 0 ? std::max(kSilentLevel, static_cast<int>(std::lround(20 * std::log10(peak)))) : kSilentLevel;
    }
  }
  int i = 0;
  for (Gtk::LevelBar* meter : {&_appMeter, &_micMeter}) {
    const int level = levels[i++];
    meter->set_value(std::clamp((level + 60) / 60.0, 0.0, 1.0));
    meter->set_tooltip_text(level <= kSilentLevel ? "Silent" : std::to_string(level) + " dB");
  }
  return true;
}

void RecorderWindow::showWarning(const RecorderPanel::View& view) {
  const std::string& warning = _recordedWarning;
  const bool recording = view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused;
  // The recording's own trouble first; a refused key is the settings'.
  std::string words = !recording        ? ""
                      : !warning.empty() ? "Check the recording: " + warning
                      : !_keysProblem.empty() ? "Keys: " + _keysProblem + "; choose another in the settings"
                                              : "";
  _warning.set_text(words);
  _warning.set_tooltip_text(words);
  _failureOrWarning.set_visible_child(words.empty() ? static_cast<Gtk::Widget&>(*_failure.get_parent()) :
                                                      *_warning.get_parent());
}

void RecorderWindow::buildSettingsDialog() {
  _settingsDialog.set_title("Settings");
  _settingsDialog.set_transient_for(*this);
  _settingsDialog.set_hide_on_close(true);
  _settingsDialog.set_resizable(false);
  FormRows keyRows(_keysPage);
  _keysPage.set_margin(18);
  _keys.addTo(keyRows);
  _settingsPages.add(_settings, "recording", "Recording");
  _settingsPages.add(_keysPage, "keys", "Keys");
  _settingsSwitcher.set_stack(_settingsPages);
  // Its buttons, by their pages' titles, for screen readers.
  const char* titles[] = {"Recording", "Keys"};
  int page = 0;
  for (Gtk::Widget* button = _settingsSwitcher.get_first_child(); button && page < 2; button = button->get_next_sibling()) {
    nameForScreenReaders(*button, titles[page++]);
  }
  _settingsSwitcher.set_halign(Gtk::Align::CENTER);
  _settingsSwitcher.set_margin_top(12);
  _settingsBox.append(_settingsSwitcher);
  _settingsBox.append(_settingsPages);
  _settingsDialog.set_child(_settingsBox);
}

void RecorderWindow::show(const RecorderPanel::View& view) {
  _state.set_text(view.status);
  _state.set_tooltip_text(view.status);
  _failure.set_text(view.failure);
  _failure.set_tooltip_text(view.failure);
  _record.set_sensitive(view.canRecord);
  _pause.set_sensitive(view.canPause);
  _resume.set_sensitive(view.canResume);
  _stop.set_sensitive(view.canStop);
  _saveReplayPlace.set_visible_child(view.canSaveReplay ? static_cast<Gtk::Widget&>(_saveReplay) : _noSaveReplay);
  _options.set_sensitive(view.canRecord);
  _settings.allowChanges(view.canChangeSettings);
  _keysPage.set_sensitive(view.canChangeSettings);
  _pauseOrResume.set_visible_child(view.phase == RecorderPanel::Phase::Paused ? _resume : _pause);
  showWarning(view);
  moveFocus(view);
  hideWhileRecording(view);
  showInTray(view);
}

void RecorderWindow::moveFocus(const RecorderPanel::View& view) {
  if (_shownPhase == view.phase) return;
  _shownPhase = view.phase;
  Gtk::Widget* focus = get_focus();
  const bool onAButton = !focus || focus == &_record || focus == &_pause || focus == &_resume || focus == &_stop ||
                         focus == &_saveReplay;
  if (!onAButton && focus->get_sensitive()) return;
  using Phase = RecorderPanel::Phase;
  Gtk::Button* next = &_record;
  if (view.phase == Phase::Recording) next = &_pause;
  if (view.phase == Phase::Paused) next = &_resume;
  if (view.phase == Phase::CountingDown || view.phase == Phase::Starting) next = &_stop;
  if (next->get_sensitive()) next->grab_focus();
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
  _tray = std::make_unique<TrayIcon>(bus, "Screen Recorder", [this] { reopen(); },
                                     [this](bool shown) { _options.offerHiding(shown); });
  showInTray(_panel.view(wallNow()));
}

void RecorderWindow::showInTray(const RecorderPanel::View& view) {
  if (!_tray) return;
  TrayIcon::Picture picture = TrayIcon::Picture::Ready;
  if (view.phase == RecorderPanel::Phase::Recording) picture = TrayIcon::Picture::Recording;
  if (view.phase == RecorderPanel::Phase::Paused) picture = TrayIcon::Picture::Paused;
  _tray->show(picture, view.status,
              trayItems(view, {[this] { onRecord(); }, [this] { _link->post(kPauseNotification); },
                               [this] { _link->post(kResumeNotification); }, [this] { onStop(); },
                               [this] { onSaveReplay(); }, [this] { reopen(); }, [this] { quit(); }}));
}

void RecorderWindow::quit() {
  // A recording of ours stops and is saved as the window goes (see
  // RecorderProcess).
  auto application = _heldApplication ? _heldApplication : get_application();
  if (application) application->quit();
}

void RecorderWindow::onRecord() {
  const int64_t now = wallNow();
  const int64_t delay = _options.delaySeconds();
  if (!_panel.record(delay, now, _options.picksWindow())) return;
  _link->remember(choices());
  // Started now, it counts the delay down itself and records the moment the
  // count ends (the window's tick would start it up to a second late).
  std::vector<std::string> arguments = _options.broadcastArguments();
  if (delay > 0) arguments.push_back("--delay=" + std::to_string(delay));
  std::string keysProblem;
  for (std::string& key : _keys.broadcastArguments(keysProblem)) arguments.push_back(std::move(key));
  if (!keysProblem.empty()) {
    _panel.launched(false, now, keysProblem);
    show(_panel.view(now));
    return;
  }
  // Saved under the time it begins, in a folder made if missing; should it
  // not be made, the recorder says so. The store may hold any text; the
  // window saves only into whole paths.
  const std::string outputFolder = _settings.outputFolderInUse();
  if (outputFolder.empty() || outputFolder.front() != '/') {
    _panel.launched(false, now,
                    "The output folder in the settings, '" + outputFolder +
                        "', is not a whole path starting with /; choose another in the settings");
    show(_panel.view(now));
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(outputFolder, ignored);
  const std::time_t begins = static_cast<std::time_t>(now + delay);
  std::tm local{};
  localtime_r(&begins, &local);
  // Each value joined to its option, so that none is read as an option. A
  // replay names each piece it saves itself, in the folder.
  arguments.push_back("--output=" + (_options.replay() ? outputFolder : timedRecordingPath(outputFolder, local)));
  // A live stream beside the recording (not with a replay, which streams nothing).
  if (!_options.replay()) {
    for (std::string& option : windowStreamArguments(_settings.streamInUse())) arguments.push_back(std::move(option));
  }
  _recorder.start(std::move(arguments), now);
  show(_panel.view(now));
}

HostLink::Choices RecorderWindow::choices() const {
  HostLink::Choices all = _options.choices();
  all.merge(_keys.choices());
  return all;
}

void RecorderWindow::onStop() {
  const RecorderPanel::Phase phase = _panel.view(wallNow()).phase;
  const bool beforeTheStart = phase == RecorderPanel::Phase::CountingDown || phase == RecorderPanel::Phase::Starting;
  _panel.stopPressed();
  // Ours, still counting down, stops at its signal; once recording, every
  // running recorder hears the request, ours or another host app's.
  if (beforeTheStart) _recorder.stop();
  else _link->post(kSCRRecordScreenNotiStop);
  show(_panel.view(wallNow()));
}

void RecorderWindow::onSaveReplay() {
  // Heard by the replay recorder, which saves and goes on; the piece comes
  // with the success signal, which lists it.
  if (_panel.view(wallNow()).canSaveReplay) _link->post(kSaveReplayNotification);
}

bool RecorderWindow::onTick() {
  show(_panel.view(wallNow()));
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
  _recordedLevels[0] = snapshot.appLevel;
  _recordedLevels[1] = snapshot.micLevel;
  _recordedWarning = snapshot.warning;
  const bool recording = view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused;
  _keys.showInUse(snapshot.keysWay, snapshot.keysProblem, recording);
  _keysProblem = snapshot.keysProblem;
  showWarning(view);
  _recordings.offerRecovery(snapshot.leftBehind);
  if (snapshot.settings && !_storedSettingsShown) {
    _storedSettingsShown = true;
    _settings.showStored(*snapshot.settings);
    _options.show(snapshot.settings->choices);
    _keys.show(snapshot.settings->choices);
  }
  _settings.followSaves(snapshot);
  _recordings.showRecordings(snapshot.recordings, _settings.outputFolderInUse());
}

void RecorderWindow::showDetails(const HostLink::Snapshot& snapshot, const RecorderPanel::View& view) {
  std::string details;
  if (!snapshot.problem.empty()) {
    details = snapshot.problem;
  } else if ((view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused) &&
             snapshot.reading.replay) {
    // A replay writes nothing until a save.
    details = "Kept in memory; nothing is written until a save";
  } else if (view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused) {
    details = fileSizeText(snapshot.recordingBytes) + " written";
  } else if (snapshot.leftBehind && view.canRecord) {
    details = "A recording stopped unexpectedly and was left unsaved: Recover saves what it holds";
  }
  _details.set_text(details);
  _details.set_tooltip_text(details);
}
