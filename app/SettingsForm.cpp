/*
 * Moves the recording settings between HostLink and the controls. showStored fills the controls
 * from the stored settings, onSave packs them into a SettingsChange, a folder and a stream for the
 * callback, and followSaves shows the answer when a snapshot carries a new one. From onSave until
 * that answer the save button is off. What is typed and what is in use are kept apart:
 * _outputFolderInUse and _streamInUse change in showStored and followSaves, not by typing.
 */
#include "app/SettingsForm.h"

#include <algorithm>

#include "app/FormRows.h"
#include "app/VideosFolder.h"

namespace {

// The lists, in their order on screen; the last size is the one typed in.
const char* const kSizes[] = {"The screen's own size", "1080p", "720p", "Another size (WxH)"};
// In step with kSizes by index but one shorter: index 3, kTypedSize, has no fixed value and stands
// for the text of _customSize. A new preset goes before it in both lists, and kTypedSize must move
// with it.
const char* const kSizeValues[] = {"native", "1080p", "720p"};
constexpr unsigned kTypedSize = 3;
const char* const kQualities[] = {"Smaller files (1 Mbit/s)", "Standard (2 Mbit/s)", "Better (4 Mbit/s)",
                                  "Best (8 Mbit/s)"};
// In step with kQualities by index, so the two lists must be changed together; kStandardQuality is
// an index into both.
const int64_t kBitRates[] = {1000000, 2097152, 4000000, 8000000};
constexpr unsigned kStandardQuality = 1;

}  // namespace

SettingsForm::SettingsForm(std::function<void(SettingsChange, std::string, WindowStream)> save)
    : Gtk::Box(Gtk::Orientation::VERTICAL), _save(std::move(save)) {
  FormRows rows(_form);
  _form.set_margin(18);
  _fps.set_numeric(true);  // letters typed in leave the last number
  _fps.set_range(1, 60);
  _fps.set_increments(1, 10);
  _fps.set_value(30);
  _size.set_model(stringList(kSizes));
  _quality.set_model(stringList(kQualities));
  _quality.set_selected(kStandardQuality);
  // A size typed in is the size wanted.
  _customSize.set_placeholder_text("1280x720");
  _customSize.signal_changed().connect([this] {
    // Emptying the entry leaves the chosen size as it is. Text set by code comes through here too,
    // so filling the entry also selects the typed size.
    if (!_customSize.get_text().empty()) _size.set_selected(kTypedSize);
  });
  _outputFolder.set_placeholder_text(videosFolder());
  rows.add("Frame rate", _fps);
  rows.add("Video size", _size);
  rows.add("Custom size", _customSize);
  rows.add("Quality", _quality);
  _outputFolder.set_hexpand(true);
  _folderRow.append(_outputFolder);
  _folderRow.append(_chooseFolder);
  rows.add("Output folder", _folderRow);
  nameForScreenReaders(_outputFolder, "Output folder");
  nameForScreenReaders(_chooseFolder, "Choose the output folder");
  _chooseFolder.signal_clicked().connect(sigc::mem_fun(*this, &SettingsForm::chooseFolder));
  _streamAddress.set_placeholder_text("rtmp://server/app or srt://server:port (empty: no stream)");
  _streamAddress.set_tooltip_text("Streams live while recording; the key goes in the key file, not here");
  _streamKeyFile.set_placeholder_text("/home/you/.stream-key (a file only you can read)");
  rows.add("Stream to", _streamAddress);
  rows.add("Stream key file", _streamKeyFile);
  rows.addUnder(_saveButton);
  _note.set_wrap(true);
  _note.set_max_width_chars(48);  // a long answer wraps rather than widening the dialog
  rows.addWide(named(_note, "Settings note"));
  _saveButton.signal_clicked().connect(sigc::mem_fun(*this, &SettingsForm::onSave));
  append(_form);
}

// An empty stored folder means the desktop's videos folder, the one the entry shows as its
// placeholder.
std::string SettingsForm::outputFolderInUse() const {
  return _outputFolderInUse.empty() ? videosFolder() : _outputFolderInUse;
}

void SettingsForm::showStored(const HostLink::Settings& settings) {
  _fps.set_value(settings.fps > 0 ? static_cast<double>(settings.fps) : 30);
  // Starts from the typed size and lets a matching preset replace it: "720p" selects index 2, an
  // empty size selects index 0, and "1280x720" matches none, so it stays typed and goes into the
  // entry below.
  _size.set_selected(kTypedSize);
  for (unsigned i = 0; i < kTypedSize; ++i) {
    if (settings.size == kSizeValues[i] || (i == 0 && settings.size.empty())) _size.set_selected(i);
  }
  if (_size.get_selected() == kTypedSize) _customSize.set_text(settings.size);
  // A stored bit rate that is not in the list is shown as Standard.
  _quality.set_selected(kStandardQuality);
  for (unsigned i = 0; i < std::size(kBitRates); ++i) {
    if (settings.bitRate == kBitRates[i]) _quality.set_selected(i);
  }
  _outputFolder.set_text(settings.outputFolder);
  _outputFolderInUse = settings.outputFolder;
  _streamAddress.set_text(settings.stream.address);
  _streamKeyFile.set_text(settings.stream.keyFile);
  _streamInUse = settings.stream;
}

void SettingsForm::followSaves(const HostLink::Snapshot& snapshot) {
  // Snapshots may repeat the same count of saves; only a higher one is a new answer, so an old
  // message does not overwrite "Saving" or turn the button on early.
  if (snapshot.settingsSaves <= _answered) return;
  _answered = snapshot.settingsSaves;
  _note.set_text(snapshot.settingsMessage);
  _saveButton.set_sensitive(true);
  // A snapshot without settings leaves the values in use as they were.
  if (snapshot.settings) {
    _outputFolderInUse = snapshot.settings->outputFolder;
    _streamInUse = snapshot.settings->stream;
  }
}

void SettingsForm::chooseFolder() {
  auto* window = dynamic_cast<Gtk::Window*>(get_root());
  if (!window) return;
  // Kept in a member because show() returns at once: the dialog must outlive this method until its
  // response comes.
  _folderChooser = Gtk::FileChooserNative::create("Output folder", *window, Gtk::FileChooser::Action::SELECT_FOLDER,
                                                  "Choose", "Cancel");
  _folderChooser->set_modal(true);
  const std::string shown = outputFolderInUse();
  // The dialog opens at the folder last saved, not at one typed since, and only if it still
  // exists.
  if (Glib::file_test(shown, Glib::FileTest::IS_DIR)) _folderChooser->set_current_folder(Gio::File::create_for_path(shown));
  _folderChooser->signal_response().connect([this](int response) {
    if (response == Gtk::ResponseType::ACCEPT) {
      // A chosen place without a local path is passed over, and the entry keeps its text.
      if (auto folder = _folderChooser->get_file(); folder && !folder->get_path().empty()) {
        _outputFolder.set_text(folder->get_path());
      }
    }
  });
  _folderChooser->show();
}

void SettingsForm::onSave() {
  const unsigned size = _size.get_selected();
  // With nothing selected, GTK gives a very large index; the limit keeps the lookup inside
  // kBitRates. For the size, any index from kTypedSize up means the typed text.
  const size_t quality = std::min<size_t>(_quality.get_selected(), std::size(kBitRates) - 1);
  SettingsChange change;
  change.fps = {"Frame rate", std::to_string(static_cast<int>(_fps.get_value()))};
  change.size = {"Video size", size < kTypedSize ? std::string(kSizeValues[size]) : std::string(_customSize.get_text())};
  change.bitRate = {"Quality", std::to_string(kBitRates[quality])};
  // Turned off before the callback runs, so that one save is answered before the next can be
  // pressed; followSaves turns it on again.
  _saveButton.set_sensitive(false);
  _note.set_text("Saving");
  _save(std::move(change), _outputFolder.get_text(), WindowStream{_streamAddress.get_text(), _streamKeyFile.get_text()});
}
