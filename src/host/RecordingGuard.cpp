/*
 * Reduces a recording to a few times and flags, from which warning() works out its words afresh at
 * each call. Sound, pictures and bare times all pass through saw(), which keeps the span seen so
 * far. Since no warning is stored, one about silence goes away as soon as a loud block comes.
 */
#include "host/RecordingGuard.h"

#include <algorithm>

namespace {

// Rounds to the nearest second: 9.6 s reads "10 s".
std::string seconds(int64_t nanoseconds) { return std::to_string((nanoseconds + 500'000'000) / 1'000'000'000) + " s"; }

}  // namespace

void RecordingGuard::saw(int64_t at) {
  if (!_start) _start = at;
  // Times from different sources may come out of order, so an earlier one moves the start back and
  // a late one never lowers `_latest`.
  _start = std::min(*_start, at);
  _latest = std::max(_latest, at);
}

void RecordingGuard::sound(Sound which, int64_t at, double peak) {
  saw(at);
  const int i = static_cast<int>(which);
  _lastBlock[i] = std::max(_lastBlock[i].value_or(at), at);
  if (peak >= kSilence) _lastLoud[i] = std::max(_lastLoud[i].value_or(at), at);
}

void RecordingGuard::picture(int64_t at, const Look& look) {
  saw(at);
  if (!_firstLook) _firstLook = look;
  if (!look.black) _sawLight = true;
  if (look.fingerprint != _firstLook->fingerprint) _sawChange = true;
}

int64_t RecordingGuard::silentFor(Sound which) const {
  const int i = static_cast<int>(which);
  const bool watched = which == Sound::App ? _watched.app : _watched.mic;
  // Needs `_start`, which warning() checks first. A watched source without a block, 12 s in,
  // counts as silent for 10 s; an unwatched one counts as 0.
  if (!_lastBlock[i]) return watched ? std::max<int64_t>(_latest - *_start - kFirstSoundLateness, 0) : 0;
  // Silent since the start until a block is heard.
  return *_lastBlock[i] - _lastLoud[i].value_or(*_start);
}

std::string RecordingGuard::warning() const {
  if (!_start) return "";
  const int64_t after = _watched.afterNanoseconds;
  std::string words;
  auto add = [&words](const std::string& what) { words += (words.empty() ? "" : "; ") + what; };
  for (auto [which, name] : {std::pair{Sound::App, "apps' sound"}, std::pair{Sound::Mic, "the microphone"}}) {
    const int64_t silent = silentFor(which);
    // Names the limit, not the growing silence, so that the words stay the same from call to call.
    if (silent >= after) add(std::string(name) + " has been silent for " + seconds(after));
  }
  // The picture only at the start: once it showed something and changed,
  // a still screen later is the user's own.
  const int64_t recorded = _latest - *_start;
  // Light and change are both needed to settle the picture. One that was never light is reported
  // as black, even though it may not have changed either.
  if (_firstLook && recorded >= after && !(_sawLight && _sawChange)) {
    add(_sawLight ? "the picture has not changed in the first " + seconds(after)
                  : "the picture has been black for the first " + seconds(after));
  }
  return words;
}
