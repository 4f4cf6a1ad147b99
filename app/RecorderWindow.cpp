#include "app/RecorderWindow.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/HostContract.h"
#include "platform/foundation/SystemClock.h"
#include "app/FormRows.h"

namespace {

int64_t wallNow() { return static_cast<int64_t>(SystemClock().timeIntervalSince1970()); }

// The settings' lists, in their order on screen.
const char* const kSizes[] = {"The screen's own size", "1080p", "720p", "Another size (WxH)"};
const char* const kSizeValues[] = {"native", "1080p", "720p"};
const char* const kQualities[] = {"Smaller files (1 Mbit/s)", "Standard (2 Mbit/s)", "Better (4 Mbit/s)",
                                  "Best (8 Mbit/s)"};
const int64_t kBitRates[] = {1000000, 2097152, 4000000, 8000000};

// A program beside this one, where it was installed with it; else PATH's.
std::string besideUs(const std::string& program) {
  std::error_code code;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (!code && std::filesystem::exists(self.parent_path() / program)) return (self.parent_path() / program).string();
  return program;
}

std::string sizeText(uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

RecorderWindow::RecorderWindow() {
  set_title("Screen Recorder");
  set_default_size(560, 620);
  set_icon_name("scr-recorder");
  _layout.set_margin(18);
  set_child(_layout);
  buildControls();
  buildSettings();
  buildRecordings();

  _linkChanged.connect(sigc::mem_fun(*this, &RecorderWindow::onLinkChanged));
  _link = std::make_unique<HostLink>([this] { _linkChanged.emit(); });
  Glib::signal_timeout().connect_seconds(sigc::mem_fun(*this, &RecorderWindow::onTick), 1);
  show(_panel.view(wallNow()));
}

RecorderWindow::~RecorderWindow() {
  _outputWatch.disconnect();
  if (_recorderErrors >= 0) ::close(_recorderErrors);
  _link.reset();
}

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

  _layout.append(_options);
}

void RecorderWindow::buildSettings() {
  FormRows rows(_settings);
  _settings.set_margin_top(6);
  _fps.set_range(1, 60);
  _fps.set_increments(1, 10);
  _fps.set_value(30);
  _size.set_model(stringList(kSizes));
  _quality.set_model(stringList(kQualities));
  _quality.set_selected(1);
  // A size typed in is the size wanted.
  _customSize.set_placeholder_text("1280x720");
  _customSize.signal_changed().connect([this] {
    if (!_customSize.get_text().empty()) _size.set_selected(3);
  });
  _outputFolder.set_placeholder_text("the recordings folder");
  rows.add("Frame rate", _fps);
  rows.add("Video size", _size);
  rows.add("Custom size", _customSize);
  rows.add("Quality", _quality);
  rows.add("Output folder", _outputFolder);
  rows.addUnder(_saveSettings);
  _settingsNote.set_wrap(true);
  rows.addWide(named(_settingsNote, "Settings note"));
  _saveSettings.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onSaveSettings));
  _settingsExpander.set_child(_settings);
  nameForScreenReaders(_settingsExpander, "Settings");
  _layout.append(_settingsExpander);
}

void RecorderWindow::showSettings(const HostLink::Settings& settings) {
  _fps.set_value(settings.fps > 0 ? static_cast<double>(settings.fps) : 30);
  _size.set_selected(3);
  for (unsigned i = 0; i < 3; ++i) {
    if (settings.size == kSizeValues[i] || (i == 0 && settings.size.empty())) _size.set_selected(i);
  }
  if (_size.get_selected() == 3) _customSize.set_text(settings.size);
  _quality.set_selected(1);
  for (unsigned i = 0; i < 4; ++i) {
    if (settings.bitRate == kBitRates[i]) _quality.set_selected(i);
  }
  _outputFolder.set_text(settings.outputFolder);
  _outputFolderInUse = settings.outputFolder;
}

void RecorderWindow::onSaveSettings() {
  const unsigned size = _size.get_selected();
  SettingsChange change;
  change.fps = {"Frame rate", std::to_string(static_cast<int>(_fps.get_value()))};
  change.size = {"Video size", size < 3 ? std::string(kSizeValues[size]) : std::string(_customSize.get_text())};
  change.bitRate = {"Quality", std::to_string(kBitRates[std::min(_quality.get_selected(), 3u)])};
  _saveSettings.set_sensitive(false);
  _settingsNote.set_text("Saving");
  _link->saveSettings(std::move(change), _outputFolder.get_text());
}

void RecorderWindow::buildRecordings() {
  _recordingsTitle.set_markup("<b>Saved recordings</b>");
  _recordingsTitle.set_xalign(0);
  _layout.append(_recordingsTitle);
  _recordings.set_selection_mode(Gtk::SelectionMode::SINGLE);
  nameForScreenReaders(_recordings, "Recordings");
  _recordingsScroll.set_child(_recordings);
  _recordingsScroll.set_vexpand(true);
  _recordingsScroll.set_min_content_height(160);
  _layout.append(_recordingsScroll);
  _recordingsNote.set_wrap(true);
  _layout.append(named(_recordingsNote, "Recordings note"));
  for (Gtk::Button* button : {&_open, &_showInFolder, &_trash, &_recover}) _recordingActions.append(*button);
  _layout.append(_recordingActions);
  _recover.set_visible(false);

  _open.signal_clicked().connect([this] {
    if (std::string path = selectedRecording(); !path.empty()) openWith("xdg-open", path);
  });
  _showInFolder.signal_clicked().connect([this] {
    if (std::string path = selectedRecording(); !path.empty()) {
      openWith("xdg-open", std::filesystem::path(path).parent_path().string());
    }
  });
  _trash.signal_clicked().connect([this] {
    std::string path = selectedRecording();
    if (path.empty()) return;
    try {
      // The desktop's trash, from which the user may take it back.
      Gio::File::create_for_path(path)->trash();
      _recordingsNote.set_text("Moved to the trash: " + std::filesystem::path(path).filename().string());
    } catch (const Glib::Error& error) {
      _recordingsNote.set_text(std::string("Could not move it to the trash: ") + error.what());
    }
    _link->refresh();
  });
  _recover.signal_clicked().connect(sigc::mem_fun(*this, &RecorderWindow::onRecover));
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
  _settings.set_sensitive(view.canChangeSettings);
  _pause.set_visible(view.phase != RecorderPanel::Phase::Paused);
  _resume.set_visible(view.phase == RecorderPanel::Phase::Paused);
  // Out of the picture while it records; back when the recording ends (or
  // when the user opens the recorder again, see scr_recorder.cpp).
  // Once a recording: brought back meanwhile, it stays.
  if (view.phase == RecorderPanel::Phase::Recording && _options.hideWhileRecording() && !_hidThisRecording) {
    _hidThisRecording = _hiddenForRecording = true;
    _heldApplication = get_application();
    if (_heldApplication) _heldApplication->hold();
    set_visible(false);
  } else if (view.canRecord) {
    if (_hiddenForRecording) comeBack();
    _hidThisRecording = false;
  }
  showInTray(view);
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
  // startRecorder).
  auto application = _heldApplication ? _heldApplication : get_application();
  if (application) application->quit();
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
  if (_panel.startIsDue(now)) startRecorder();
  show(_panel.view(now));
  return true;
}

void RecorderWindow::startRecorder() {
  std::vector<std::string> argv{besideUs("scr-broadcast"), "--quiet"};
  for (std::string& argument : _options.broadcastArguments()) argv.push_back(std::move(argument));
  if (!_outputFolderInUse.empty()) argv.insert(argv.end(), {"--output", _outputFolderInUse});
  if (const char* extra = std::getenv("SCR_RECORDER_BROADCAST_OPTIONS")) {
    // For scripts and tests: more options for scr-broadcast, split at spaces.
    std::string options = extra;
    for (size_t at = 0; at < options.size();) {
      size_t end = options.find(' ', at);
      if (end == std::string::npos) end = options.size();
      if (end > at) argv.push_back(options.substr(at, end - at));
      at = end + 1;
    }
  }
  GPid pid = 0;
  int errors = -1;
  // Should the window go (closed, killed), its recorder is asked to stop,
  // as Ctrl-C would: it finishes and saves what it recorded instead of
  // recording on with nobody to stop it.
  const pid_t window = ::getpid();
  auto stopWithTheWindow = [window] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != window) ::raise(SIGTERM);
  };
  try {
    Glib::spawn_async_with_pipes("", argv, Glib::SpawnFlags::DO_NOT_REAP_CHILD | Glib::SpawnFlags::SEARCH_PATH,
                                 stopWithTheWindow, &pid, nullptr, nullptr, &errors);
  } catch (const Glib::Error& error) {
    _panel.launched(false, wallNow(), std::string("The recorder could not be started: ") + error.what());
    return;
  }
  _recorder = pid;
  _recorderErrors = errors;
  _recorderOutput.clear();
  _outputWatch = Glib::signal_io().connect(
      [this](Glib::IOCondition condition) {
        onRecorderOutput(condition);
        return _recorderErrors >= 0;
      },
      errors, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
  Glib::signal_child_watch().connect(sigc::mem_fun(*this, &RecorderWindow::onRecorderExited), pid);
  _panel.launched(true, wallNow());
}

void RecorderWindow::onRecorderOutput(Glib::IOCondition) {
  char buffer[4096];
  ssize_t got = ::read(_recorderErrors, buffer, sizeof buffer);
  if (got <= 0) {
    ::close(_recorderErrors);
    _recorderErrors = -1;
    return;
  }
  _recorderOutput.append(buffer, static_cast<size_t>(got));
  // Only the latest lines matter: the last one is why it ended.
  if (_recorderOutput.size() > 16384) _recorderOutput.erase(0, _recorderOutput.size() - 8192);
}

void RecorderWindow::onRecorderExited(GPid pid, int status) {
  Glib::spawn_close_pid(pid);
  // What it still had to say first.
  while (_recorderErrors >= 0) onRecorderOutput(Glib::IOCondition::IO_IN);
  _outputWatch.disconnect();
  std::string lastWords = _recorderOutput;
  while (!lastWords.empty() && (lastWords.back() == '\n' || lastWords.back() == '\r')) lastWords.pop_back();
  if (size_t at = lastWords.find_last_of("\r\n"); at != std::string::npos) lastWords.erase(0, at + 1);
  // Said by the window, not by a program the user never ran by name.
  if (lastWords.rfind("scr-broadcast: ", 0) == 0) lastWords.erase(0, 15);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  _recorder.reset();
  _panel.exited(code, lastWords);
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
  std::string details;
  if (!snapshot.problem.empty()) {
    details = snapshot.problem;
  } else if (view.phase == RecorderPanel::Phase::Recording || view.phase == RecorderPanel::Phase::Paused) {
    details = sizeText(snapshot.recordingBytes) + " written";
  } else if (snapshot.leftBehind && view.canRecord) {
    details = "A recording stopped unexpectedly and was left unsaved: Recover saves what it holds";
  }
  _details.set_text(details);
  _details.get_parent()->set_visible(!details.empty());
  _recover.set_visible(snapshot.leftBehind);
  if (snapshot.settings && !_settingsShown) {
    _settingsShown = true;
    showSettings(*snapshot.settings);
    _options.show(snapshot.settings->choices);
  }
  if (snapshot.settingsSaves > _settingsSaves) {
    _settingsSaves = snapshot.settingsSaves;
    _settingsNote.set_text(snapshot.settingsMessage);
    _saveSettings.set_sensitive(true);
    if (snapshot.settings) _outputFolderInUse = snapshot.settings->outputFolder;
  }
  showRecordings(snapshot);
}

void RecorderWindow::showRecordings(const HostLink::Snapshot& snapshot) {
  std::vector<std::string> paths;
  for (const SavedRecording& recording : snapshot.recordings) paths.push_back(recording.path);
  if (paths == _listed && _listedOnce) return;
  _listedOnce = true;
  const std::string selected = selectedRecording();
  while (Gtk::Widget* row = _recordings.get_row_at_index(0)) _recordings.remove(*row);
  for (const SavedRecording& recording : snapshot.recordings) {
    char length[32] = "unreadable";
    if (recording.facts) std::snprintf(length, sizeof length, "%.1f s", recording.facts->seconds);
    auto* label = Gtk::make_managed<Gtk::Label>(std::filesystem::path(recording.path).filename().string() + "   " +
                                                std::string(length) + "   " + sizeText(recording.bytes));
    label->set_xalign(0);
    label->set_margin(6);
    _recordings.append(*label);
  }
  _listed = std::move(paths);
  for (Gtk::Button* button : {&_open, &_showInFolder, &_trash}) button->set_sensitive(!_listed.empty());
  for (size_t i = 0; i < _listed.size(); ++i) {
    if (_listed[i] == selected || (selected.empty() && i == 0)) _recordings.select_row(*_recordings.get_row_at_index(static_cast<int>(i)));
  }
  _recordingsNote.set_text(_listed.empty() ? "No recordings yet in " + snapshot.recordingsFolder
                                           : "In " + snapshot.recordingsFolder);
}

std::string RecorderWindow::selectedRecording() const {
  const Gtk::ListBoxRow* row = _recordings.get_selected_row();
  if (!row) return {};
  const int index = row->get_index();
  return index >= 0 && static_cast<size_t>(index) < _listed.size() ? _listed[static_cast<size_t>(index)] : std::string();
}

void RecorderWindow::openWith(const std::string& program, const std::string& path) {
  try {
    Glib::spawn_async("", std::vector<std::string>{program, path}, Glib::SpawnFlags::SEARCH_PATH);
  } catch (const Glib::Error& error) {
    _recordingsNote.set_text("Could not open " + path + ": " + std::string(error.what()));
  }
}

void RecorderWindow::onRecover() {
  try {
    // scr-host's recovery; it takes a moment for a long recording, so not
    // on this thread's time: it runs while the window waits for its end.
    Glib::spawn_async("", std::vector<std::string>{besideUs("scr-host"), "recover"},
                      Glib::SpawnFlags::SEARCH_PATH | Glib::SpawnFlags::DO_NOT_REAP_CHILD, {}, &_recoverPid);
  } catch (const Glib::Error& error) {
    _recordingsNote.set_text(std::string("Could not recover: ") + error.what());
    return;
  }
  _recover.set_sensitive(false);
  _recordingsNote.set_text("Recovering what the recorder left");
  Glib::signal_child_watch().connect(
      [this](GPid pid, int status) {
        Glib::spawn_close_pid(pid);
        _recover.set_sensitive(true);
        _recordingsNote.set_text(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "Recovered"
                                                                              : "Some of it could not be recovered");
        _link->refresh();
      },
      _recoverPid);
}
