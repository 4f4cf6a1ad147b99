/*
 * Keeps a list of saved recordings on screen in step with the paths it is given, and acts on the
 * selected one by starting other programs or moving the file to the trash. Rows and `_listed` run
 * in parallel: a row's index is the index of its path, so both change together in showRecordings.
 * The actions don't edit the list themselves; trashing and recovery end in `_changed`, and the
 * rows change when showRecordings is next called with different paths. Results and errors go to
 * the one note under the list, where the latest text replaces the one before.
 */
#include "app/RecordingsList.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/FormRows.h"
#include "app/ProgramPath.h"

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes give "1.5 MiB", and
// anything under about 52 kB gives "0.0 MiB".
std::string fileSizeText(uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

RecordingsList::RecordingsList(std::function<void()> changed)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), _changed(std::move(changed)) {
  _title.set_markup("<b>Saved recordings</b>");
  _title.set_xalign(0);
  append(_title);
  _list.set_selection_mode(Gtk::SelectionMode::SINGLE);
  nameForScreenReaders(_list, "Recordings");
  _scroll.set_child(_list);
  _scroll.set_vexpand(true);
  _scroll.set_min_content_height(160);
  append(_scroll);
  // Two lines always, so that the list keeps its height whatever it says.
  _note.set_wrap(true);
  _note.set_lines(2);
  _note.set_ellipsize(Pango::EllipsizeMode::END);
  _note.set_width_chars(20);
  _note.set_yalign(0);
  // Measures one line in the label's own font, so the reserved height follows the user's text
  // size: a line of 17 pixels reserves 36.
  int width = 0, line = 0;
  _note.create_pango_layout("Ag")->get_pixel_size(width, line);
  Gtk::Box& note = named(_note, "Recordings note");
  note.set_size_request(-1, 2 * line + 2);
  append(note);
  for (Gtk::Button* button : {&_open, &_showInFolder, &_trash, &_recover}) _actions.append(*button);
  append(_actions);
  _recover.set_visible(false);

  _open.signal_clicked().connect([this] {
    if (std::string path = selected(); !path.empty()) openWith("xdg-open", path);
  });
  _showInFolder.signal_clicked().connect([this] {
    if (std::string path = selected(); !path.empty()) {
      openWith("xdg-open", std::filesystem::path(path).parent_path().string());
    }
  });
  _trash.signal_clicked().connect(sigc::mem_fun(*this, &RecordingsList::moveToTrash));
  _list.signal_row_selected().connect([this](Gtk::ListBoxRow*) { noteTheFolder(); });
  _recover.signal_clicked().connect(sigc::mem_fun(*this, &RecordingsList::recover));
}

void RecordingsList::showRecordings(const std::vector<SavedRecording>& recordings, const std::string& folder) {
  std::vector<std::string> paths;
  for (const SavedRecording& recording : recordings) paths.push_back(recording.path);
  // The same paths in the same order leave rows, selection and note alone. `_listedOnce` lets a
  // first, empty list through, since it equals the initial `_listed` but still has to grey the
  // buttons and set the note.
  if (paths == _listed && _listedOnce) return;
  _listedOnce = true;
  // Read before the rows and `_listed` change, as selected() needs both.
  const std::string wasSelected = selected();
  while (Gtk::Widget* row = _list.get_row_at_index(0)) _list.remove(*row);
  for (const SavedRecording& recording : recordings) {
    char length[32] = "unreadable";
    if (recording.facts) std::snprintf(length, sizeof length, "%.1f s", recording.facts->seconds);
    const std::filesystem::path path(recording.path);
    auto* label = Gtk::make_managed<Gtk::Label>(path.filename().string() + "   " + std::string(length) + "   " +
                                                fileSizeText(recording.bytes) + "   in " +
                                                path.parent_path().filename().string());
    label->set_xalign(0);
    label->set_margin(6);
    _list.append(*label);
  }
  // Has to come before select_row below, whose signal runs noteTheFolder, which looks the new row
  // up in `_listed`.
  _listed = std::move(paths);
  for (Gtk::Button* button : {&_open, &_showInFolder, &_trash}) button->set_sensitive(!_listed.empty());
  // The selection stays on its file; where that file went (a recording moved
  // on to the output folder once saved), on the newest.
  auto kept = std::find(_listed.begin(), _listed.end(), wasSelected);
  if (!_listed.empty()) {
    const size_t row = kept == _listed.end() ? 0 : static_cast<size_t>(kept - _listed.begin());
    _list.select_row(*_list.get_row_at_index(static_cast<int>(row)));
  }
  if (_listed.empty()) _note.set_text("No recordings yet in " + folder);
  else noteTheFolder();
  if (_selectRecovered) selectRecovered();
}

// Tried both when the recovery ends and after each rebuilt list. With A, B listed at the click and
// still listed at the end, it returns and stays pending; once R, A, B arrives, it selects R.
void RecordingsList::selectRecovered() {
  // The recovered file is the newest, once the list has it (which may come
  // before or after scr-host's end is heard).
  if (_listed.empty() || _listed == _listedAtRecovery) return;
  _selectRecovered = false;
  _list.select_row(*_list.get_row_at_index(0));
  // Set after select_row, whose signal may write the folder into the same note.
  _note.set_text("Recovered: " + std::filesystem::path(_listed[0]).filename().string());
}

void RecordingsList::noteTheFolder() {
  if (std::string path = selected(); !path.empty()) {
    _note.set_text("In " + std::filesystem::path(path).parent_path().string());
  }
}

// Gives an empty string when no row is selected, which callers take as nothing to do.
std::string RecordingsList::selected() const {
  const Gtk::ListBoxRow* row = _list.get_selected_row();
  if (!row) return {};
  const int index = row->get_index();
  return index >= 0 && static_cast<size_t>(index) < _listed.size() ? _listed[static_cast<size_t>(index)] : std::string();
}

// The path is passed as one argument without a shell, so spaces in it are harmless. Only a failure
// to start is reported here.
void RecordingsList::openWith(const std::string& program, const std::string& path) {
  try {
    Glib::spawn_async("", std::vector<std::string>{program, path}, Glib::SpawnFlags::SEARCH_PATH);
  } catch (const Glib::Error& error) {
    _note.set_text("Could not open " + path + ": " + std::string(error.what()));
  }
}

void RecordingsList::moveToTrash() {
  std::string path = selected();
  if (path.empty()) return;
  try {
    Gio::File::create_for_path(path)->trash();
    _note.set_text("Moved to the trash: " + std::filesystem::path(path).filename().string());
  } catch (const Glib::Error& error) {
    _note.set_text(std::string("Could not move it to the trash: ") + error.what());
  }
  _changed();
}

void RecordingsList::recover() {
  GPid pid = 0;
  try {
    // A long recording takes a moment to recover: the window waits for the
    // end of scr-host's recovery instead of doing it on its own thread.
    Glib::spawn_async("", std::vector<std::string>{programBesideUs("scr-host"), "recover"},
                      Glib::SpawnFlags::SEARCH_PATH | Glib::SpawnFlags::DO_NOT_REAP_CHILD, {}, &pid);
  } catch (const Glib::Error& error) {
    _note.set_text(std::string("Could not recover: ") + error.what());
    return;
  }
  // Stays greyed until the child ends, so this button can't start a second recovery meanwhile.
  _recover.set_sensitive(false);
  _listedAtRecovery = _listed;
  _note.set_text("Recovering what the recorder left");
  Glib::signal_child_watch().connect(
      [this](GPid pid, int status) {
        Glib::spawn_close_pid(pid);
        _recover.set_sensitive(true);
        // An end by a signal counts as a failure too, not only a nonzero exit status.
        const bool recovered = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        _note.set_text(recovered ? "Recovered" : "Some of it could not be recovered");
        _selectRecovered = recovered;
        if (recovered) selectRecovered();
        _changed();
      },
      pid);
}
