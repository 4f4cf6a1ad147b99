/*
 * Lays the command line's choices and the kept video size over the settings the extension reads,
 * and finds out beforehand whether the writer would take the resulting video. The refusal check
 * calls the extension's registered reader, so it judges the answers in force at that moment.
 * refusedWithoutStoredSettings relies on this: it changes the answers, asks videoRefusal and then
 * puts them back.
 */
#include "host/RecordingSettings.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "host/NSExtensionDeclarations.h"
#include "host/SampleSources.h"
#include "host_apps/HostContract.h"
#include "host_apps/VideoSizeChoice.h"
#include "platform/foundation/NSUserDefaults.h"
#include "platform/media/WriterLimits.h"

void answerRecordingSettings(const BroadcastOptions& options, CGSize pixels, NSUserDefaults* store,
                             BroadcastSettings& settings) {
  // --size comes first, then the kept size, then the default choice; the last two apply to the
  // desktop's sources only.
  std::optional<VideoSizeChoice> size = options.size;
  if (!size && recordsTheDesktop(options)) {
    size = VideoSizeChoice{};
    std::string problem;
    if (auto kept = store ? store->stringForKey(kVideoSizeKey) : std::nullopt) {
      // A kept value that does not parse leaves the default in place, and `problem` is not passed
      // on.
      if (auto choice = parseVideoSize(*kept, problem)) size = choice;
    }
  }
  const NSExtensionSettingsKeys* keys = NSExtensionSettingsKeys::registered();
  if (!keys) return;
  if (size) {
    int side = size->standardSide(static_cast<int>(std::lround(std::min(pixels.width, pixels.height))));
    // Both keys get the same side, so the shorter of the two is that side whichever the extension
    // takes.
    settings.answer(keys->width, side);
    settings.answer(keys->height, side);
  }
  if (options.fps) settings.answer(keys->fps, *options.fps);
  if (options.bitRate) settings.answer(keys->bitRate, *options.bitRate);
}

bool refusedWithoutStoredSettings(const BroadcastOptions& options, CGSize pixels, NSUserDefaults* store,
                                  BroadcastSettings& settings) {
  const NSExtensionSettingsKeys* keys = NSExtensionSettingsKeys::registered();
  // With no keys registered there is no stored setting to blame.
  if (!keys) return true;
  const std::string* stored[] = {&keys->fps, &keys->width, &keys->height, &keys->bitRate};
  // 0 reads as an absent key: the extension applies its default.
  for (const std::string* key : stored) settings.answer(*key, 0);
  // The null store leaves out the kept video size, and what the user typed replaces the zeros.
  answerRecordingSettings(options, pixels, nullptr, settings);
  const bool refused = !videoRefusal(pixels).empty();
  // The zeros have to go first: the call below answers only what was chosen, so without --fps the
  // rate would stay at 0.
  for (const std::string* key : stored) settings.withdraw(*key);
  answerRecordingSettings(options, pixels, store, settings);
  return refused;
}

std::string videoRefusal(CGSize pixels) {
  const NSExtensionVideoSettings::Reader& videoSettings = NSExtensionVideoSettings::registered();
  if (!videoSettings) return {};
  std::optional<AVVideoOutputSettings> video = videoSettings(pixels);
  // The reader gives no video when the size is too large; otherwise an empty reason means that the
  // writer takes it.
  std::string why = video ? videoSettingsRefusal(*video) : "the video size is too large to record";
  if (why.empty()) return {};
  std::string text = "cannot record this " + std::to_string(std::llround(pixels.width)) + "x" +
                     std::to_string(std::llround(pixels.height)) + " picture with the settings";
  if (const NSExtensionSettingsKeys* keys = NSExtensionSettingsKeys::registered()) {
    text += " (the standard size from " + keys->width + " and " + keys->height + ", the bit rate from " +
            keys->bitRate + ", or --size and --bitrate)";
  }
  text += ": " + why;
  if (video) {
    text += " (the video would be " + std::to_string(video->width) + "x" + std::to_string(video->height) + ")";
  }
  // The advice is chosen by the words of the reason, so rewording the bit rate's refusal would
  // lead to the advice about size below.
  if (why.find("bit rate") != std::string::npos) {
    return text + ". Set a bit rate from 1 to " + std::to_string(kWriterMaxVideoBitRate) +
           " (scr-host settings --bitrate 2097152)";
  }
  double shorter = std::min(pixels.width, pixels.height), longer = std::max(pixels.width, pixels.height);
  // The longer side meets the limit first, so the shorter one is scaled from it and rounded down
  // to a multiple of 4. With a limit of 4096, a 3440x1440 picture would give 1714 and so 1712.
  int64_t most = static_cast<int64_t>(std::floor(kWriterMaxVideoSide * shorter / longer)) / 4 * 4;
  if (most < 4) {
    return text + ". A picture this far from square cannot be recorded at any video size; record a part of the " +
           "screen with other proportions (--region)";
  }
  // The example command stays within `most` and suggests no more than 720. Its height is 16/9 of
  // the width, again a multiple of 4: 720 gives 1280, and 500 gives 888.
  return text + ". On this picture the standard size's shorter side must be at most " + std::to_string(most) +
         " (scr-host settings --width " + std::to_string(std::min<int64_t>(most, 720)) + " --height " +
         std::to_string(std::min<int64_t>(most, 720) * 16 / 9 / 4 * 4) + ")";
}
