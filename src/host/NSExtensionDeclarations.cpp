/*
 * Keeps one process-wide slot for each kind of declaration: a constructor moves its argument into
 * the slot, and the matching registered() returns that same slot by reference. The declaring
 * objects hold no data themselves, except the settings keys, whose slot points at the object. No
 * lock guards the slots, so declaring must be over before another thread reads.
 */
#include "host/NSExtensionDeclarations.h"

namespace {

// Function statics: the declarations are made by other files' static
// objects, whose order of construction is not known.
NSExtensionPrincipalClass::Factory& principalClass() {
  static NSExtensionPrincipalClass::Factory factory;
  return factory;
}

std::string& appGroup() {
  static std::string identifier;
  return identifier;
}

NSExtensionPreferredFrameRate::Reader& preferredFrameRate() {
  static NSExtensionPreferredFrameRate::Reader reader;
  return reader;
}

NSExtensionVideoSettings::Reader& videoSettings() {
  static NSExtensionVideoSettings::Reader reader;
  return reader;
}

// Returns the pointer by reference so that the constructor can replace it.
const NSExtensionSettingsKeys*& settingsKeys() {
  static const NSExtensionSettingsKeys* keys = nullptr;
  return keys;
}

}  // namespace

NSExtensionPrincipalClass::NSExtensionPrincipalClass(Factory factory) { principalClass() = std::move(factory); }

const NSExtensionPrincipalClass::Factory& NSExtensionPrincipalClass::registered() { return principalClass(); }

NSExtensionAppGroup::NSExtensionAppGroup(std::string identifier) { appGroup() = std::move(identifier); }

// An empty string when no group was declared.
const std::string& NSExtensionAppGroup::registered() { return appGroup(); }

NSExtensionPreferredFrameRate::NSExtensionPreferredFrameRate(Reader reader) { preferredFrameRate() = std::move(reader); }

// Test the reader before calling it: an empty std::function throws std::bad_function_call.
const NSExtensionPreferredFrameRate::Reader& NSExtensionPreferredFrameRate::registered() { return preferredFrameRate(); }

NSExtensionVideoSettings::NSExtensionVideoSettings(Reader reader) { videoSettings() = std::move(reader); }

const NSExtensionVideoSettings::Reader& NSExtensionVideoSettings::registered() { return videoSettings(); }

NSExtensionSettingsKeys::NSExtensionSettingsKeys(std::string fps, std::string width, std::string height,
                                                 std::string bitRate)
    : fps(std::move(fps)), width(std::move(width)), height(std::move(height)), bitRate(std::move(bitRate)) {
  // Keeps the address, not a copy: the object must outlive every use of registered().
  settingsKeys() = this;
}

const NSExtensionSettingsKeys* NSExtensionSettingsKeys::registered() { return settingsKeys(); }
