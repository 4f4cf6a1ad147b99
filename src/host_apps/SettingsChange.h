#pragma once
// A change of the recording settings as a host app makes it: every value is
// checked, with a message that names the field and what it takes, before
// anything is written. scr-host settings and the recorder's window both
// write through it, so both refuse the same values in the same words.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/NSUserDefaults.h"

struct SettingsChange {
  // Each as typed, with the name the user knows it by ("--fps", "Frame
  // rate"); absent: unchanged.
  struct Field {
    std::string name;
    std::optional<std::string> text;
  };
  Field fps, width, height, bitRate;
  Field size;  // the desktop's video size: native, 720p, 1080p or WxH

  // What to write; absent with `problem` set when a value will not do.
  struct Checked {
    std::vector<std::pair<const char*, int64_t>> numbers;  // key, value
    std::optional<std::string> size;
    bool empty() const { return numbers.empty() && !size; }
  };
  std::optional<Checked> check(std::string& problem) const;

  // Why no recording could take the settings that `store` would hold once
  // `checked` is written (a bit rate above the writer's; a standard size
  // whose shorter side no video can have, on any screen); empty when a
  // recording can. Reads the store for the side that is not changed.
  std::string unrecordable(const Checked& checked, NSUserDefaults& store) const;
};

// Writes `checked` into `store` and flushes it; false when the store did
// not keep them.
bool writeSettings(NSUserDefaults& store, const SettingsChange::Checked& checked);
