/*
 * Builds the form for the next recording and turns its state into scr-broadcast arguments and into
 * words for the store. The lists work by position: the texts, the words and the cases in
 * broadcastArguments() must keep the same order, as entry 2 of the first list is the region in all
 * three. show() puts stored words back into the controls that choices() reads.
 */
#include "app/RecordOptions.h"

#include <algorithm>

#include "app/FormRows.h"

namespace {

// Each list in its order on screen, and as the store keeps it.
const char* const kWhat[] = {"The whole screen", "A window (click it)", "A region of the screen",
                             "What the desktop's portal shares"};
const char* const kWhatWords[] = {"screen", "window", "region", "portal"};
// Positions in kWhat and kWhatWords. The portal has to stay last: it is removed from the list
// where there is no Wayland, and entries after it would move up.
const unsigned kRegion = 2, kPortal = 3;
const char* const kSound[] = {"App sound and microphone, mixed", "App sound and microphone, apart", "App sound only",
                              "Microphone only", "No sound"};
const char* const kSoundWords[] = {"mixed", "apart", "app", "microphone", "none"};
constexpr int kLongestDelay = 10;
// What a replay keeps; the window's "Save the last 30 s" says the same.
constexpr int kReplaySeconds = 30;

template <size_t N>
void selectWord(Gtk::DropDown& list, const char* const (&words)[N], const std::string& word) {
  const unsigned offered = list.get_model()->get_n_items();
  // The list may offer fewer entries than there are words: without the portal it has 3 for 4
  // words, so a stored "portal" selects nothing and the selection stays.
  for (unsigned i = 0; i < N && i < offered; ++i) {
    if (word == words[i]) list.set_selected(i);
  }
}

// The portal's share is Wayland's way; on X11 the screen, a window or a
// region are recorded directly.
bool onWayland() {
  auto display = Gdk::Display::get_default();
  return display && std::string(G_OBJECT_TYPE_NAME(display->gobj())) == "GdkWaylandDisplay";
}

template <size_t N>
const char* wordOf(const Gtk::DropDown& list, const char* const (&words)[N]) {
  // With nothing selected GTK gives a very large position; it is cut to the last word instead of
  // reading past the array.
  return words[std::min<size_t>(list.get_selected(), N - 1)];
}

}  // namespace

RecordOptions::RecordOptions() {
  // Two to a row, so that the recordings keep the height that is left.
  FormRows rows(*this, 2);
  auto what = stringList(kWhat);
  if (!onWayland()) what->remove(kPortal);
  _what.set_model(what);
  _sound.set_model(stringList(kSound));
  _region.set_placeholder_text("1280x720+0+0");
  _region.set_sensitive(false);
  // Also runs when show() or the region overlay changes the selection, so the entry follows the
  // list whoever moves it.
  _what.property_selected().signal_changed().connect([this] { _region.set_sensitive(_what.get_selected() == kRegion); });
  _pointer.set_active(true);
  // Letters typed in leave the last number.
  _delay.set_numeric(true);
  // The range comes before the value: a new spin button goes from 0 to 0 and would cut the 3 down
  // to 0.
  _delay.set_range(0, kLongestDelay);
  _delay.set_increments(1, 5);
  _delay.set_value(3);
  for (Gtk::Widget* list : std::initializer_list<Gtk::Widget*>{&_what, &_sound}) list->set_hexpand(true);
  for (Gtk::Switch* onOff : {&_pointer, &_hideWhileRecording, &_replay}) {
    onOff->set_halign(Gtk::Align::START);
    onOff->set_valign(Gtk::Align::CENTER);
  }
  // The wide lists on the left, beside the narrow controls.
  rows.add("What to record", _what);
  rows.add("Start delay (seconds)", _delay);
  rows.add("Sound", _sound);
  rows.add("Show the pointer", _pointer);
  _region.set_hexpand(true);
  _regionRow.append(_region);
  // Dragged over the screen on X11; on Wayland only the portal's share
  // knows where the screen is.
  if (!onWayland()) _regionRow.append(_selectRegion);
  nameForScreenReaders(_selectRegion, "Select a region");
  _selectRegion.signal_clicked().connect([this] {
    // Kept in a member, since the overlay must outlive this handler; a further press replaces it.
    _overlay = std::make_unique<RegionOverlay>(_region.get_text(), [this](const std::string& region) {
      _region.set_text(region);
      _what.set_selected(kRegion);
    });
    _overlay->present();
  });
  rows.add("Region", _regionRow);
  // add() gave the name to the box around them; the entry needs its own, being the control that
  // takes the text.
  nameForScreenReaders(_region, "Region");
  rows.add("Hide this window while recording", _hideWhileRecording);
  rows.add("Keep only the last 30 s", _replay);
  _replay.set_tooltip_text("Nothing is written until \"Save the last 30 s\" is pressed; each press saves a recording of "
                           "the last 30 seconds, and the recording goes on");
  offerHiding(false);
}

void RecordOptions::offerHiding(bool offered) {
  // The switch keeps its position while it is insensitive, so choices() still stores the user's
  // wish, while hideWhileRecording() answers false until hiding is offered.
  _hidingOffered = offered;
  _hideWhileRecording.set_sensitive(offered);
  _hideWhileRecording.set_tooltip_text(offered ? "" : "Offered where the desktop's panel shows the recorder's icon, "
                                                      "from which the window comes back");
}

// The first entry of each list adds no option. A region of 1280x720+0+0 without sound or pointer
// gives --region=1280x720+0+0 --app-audio none --mic none --no-cursor.
std::vector<std::string> RecordOptions::broadcastArguments() const {
  std::vector<std::string> arguments;
  switch (_what.get_selected()) {
    case 1: arguments.insert(arguments.end(), {"--window", "select"}); break;
    // Joined with = so that the typed text stays in the same argument as its option, whatever it
    // holds.
    case kRegion: arguments.push_back("--region=" + std::string(_region.get_text())); break;
    case kPortal: arguments.insert(arguments.end(), {"--source", "portal"}); break;
    default: break;
  }
  switch (_sound.get_selected()) {
    case 1: arguments.push_back("--separate-audio"); break;
    case 2: arguments.insert(arguments.end(), {"--mic", "none"}); break;
    case 3: arguments.insert(arguments.end(), {"--app-audio", "none"}); break;
    case 4: arguments.insert(arguments.end(), {"--app-audio", "none", "--mic", "none"}); break;
    default: break;
  }
  if (!_pointer.get_active()) arguments.push_back("--no-cursor");
  if (replay()) arguments.push_back("--replay=" + std::to_string(kReplaySeconds));
  return arguments;
}

HostLink::Choices RecordOptions::choices() const {
  return {{"what", wordOf(_what, kWhatWords)},
          {"region", _region.get_text()},
          {"sound", wordOf(_sound, kSoundWords)},
          {"delay", std::to_string(delaySeconds())},
          {"pointer", _pointer.get_active() ? "on" : "off"},
          {"hide", _hideWhileRecording.get_active() ? "on" : "off"},
          {"replay", _replay.get_active() ? "on" : "off"}};
}

void RecordOptions::show(const HostLink::Choices& choices) {
  auto word = [&](const char* name) {
    auto found = choices.find(name);
    // An absent choice becomes an empty word, which matches no list entry, delay or switch
    // position below.
    return found == choices.end() ? std::string() : found->second;
  };
  selectWord(_what, kWhatWords, word("what"));
  selectWord(_sound, kSoundWords, word("sound"));
  _region.set_text(word("region"));
  // Compares words instead of parsing a number: only "0" to "10" match, and "15" or "abc" leaves
  // the delay as it was.
  for (int seconds = 0; seconds <= kLongestDelay; ++seconds) {
    if (word("delay") == std::to_string(seconds)) _delay.set_value(seconds);
  }
  for (auto [name, onOff] :
       {std::pair{"pointer", &_pointer}, std::pair{"hide", &_hideWhileRecording}, std::pair{"replay", &_replay}}) {
    // Anything but "on" or "off" leaves the switch alone, so the pointer stays shown when nothing
    // was stored.
    if (word(name) == "on" || word(name) == "off") onOff->set_active(word(name) == "on");
  }
}
