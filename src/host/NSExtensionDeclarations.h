#pragma once
// What an extension declares to the broadcast host, the way the phone reads
// it from the extension's settings: each declaration is a static object in
// the extension (src/entry), registered before main runs, and read by the
// host once the broadcast starts. A later declaration of the same kind
// replaces an earlier one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/CGGeometry.h"
#include "platform/media/AVOutputSettings.h"

class RPBroadcastSampleHandler;

// The extension's principal class: the host makes one object of it per
// broadcast.
class NSExtensionPrincipalClass {
 public:
  using Factory = std::function<std::unique_ptr<RPBroadcastSampleHandler>()>;
  explicit NSExtensionPrincipalClass(Factory factory);
  // Empty when the extension declares none.
  static const Factory& registered();
};

// The app group the extension belongs to (its entitlement). The host keeps
// what it remembers for the extension there: the user's screen-sharing choice.
class NSExtensionAppGroup {
 public:
  explicit NSExtensionAppGroup(std::string identifier);
  static const std::string& registered();
};

// The most frames a second the extension keeps, read from its settings when
// the broadcast starts. The host grabs the screen no faster, since each grab
// costs the display server a copy of the screen whether it is kept or not.
// Without one the screen is grabbed 60 times a second.
class NSExtensionPreferredFrameRate {
 public:
  using Reader = std::function<int64_t()>;
  explicit NSExtensionPreferredFrameRate(Reader reader);
  static const Reader& registered();
};

// The video the extension records of a screen of `screenPixels`, read from
// its settings when the broadcast starts; absent when they give a size
// beyond any writer's. The host refuses to start a broadcast whose video the
// writer would refuse, before anything is written.
class NSExtensionVideoSettings {
 public:
  using Reader = std::function<std::optional<AVVideoOutputSettings>(CGSize screenPixels)>;
  explicit NSExtensionVideoSettings(Reader reader);
  static const Reader& registered();
};

// The keys under which the extension reads its recording settings from its
// app group's store, so that the host can answer them for one broadcast
// (--size, --fps, --bitrate) without rewriting what the host app stored.
struct NSExtensionSettingsKeys {
  std::string fps, width, height, bitRate;
  NSExtensionSettingsKeys(std::string fps, std::string width, std::string height, std::string bitRate);
  // Null when the extension declares none.
  static const NSExtensionSettingsKeys* registered();
};
