#pragma once
// The platform's services as one broadcast sees them: each wrapper the host
// puts in a service's slot for the broadcast's lifetime, observing the
// recorder from outside or changing only what the host changes, with the
// originals back when this goes. The recorder never knows the host.
//   - the settings the recorder reads, answered for this broadcast;
//   - the file manager, noting where the recording is moved;
//   - the writer factory, counting what becomes of the video frames;
//   - the notice center, whose notice of a saved recording first moves it
//     where the user asked (--output) and then opens it when clicked;
//   - the cross-process center, which holds the host app's stop request for
//     the broadcast's one way to stop;
//   - with --replay, the replay buffer's writers in the factory's place;
//   - with --stream, the live streams' writers there.
//
// Made on the main thread before any other thread uses the services; gone
// only after the handler and the services' own threads are.

#include <atomic>
#include <functional>
#include <memory>

#include "app_group/SCRAppGroupKeys.h"
#include "host/BroadcastOptions.h"
#include "host/BroadcastSettings.h"
#include "host/CountingAssetWriter.h"
#include "host/HeldStopRequest.h"
#include "host/MoveNotingFileManager.h"
#include "host/OpenableNotices.h"
#include "host/OutputPlacement.h"
#include "host/RecordingStatistics.h"
#include "host/SampleRouting.h"
#include "platform/foundation/Platform.h"
#include "platform/media/LiveStreams.h"
#include "platform/media/ReplayBuffer.h"

struct BroadcastServices {
  // `stopRequested` runs on the bus's delivery thread when the host app asks
  // the recording to stop.
  BroadcastServices(const BroadcastOptions& options, RecordingStatistics& statistics,
                    std::function<void()> stopRequested)
      : replay(options.replaySeconds ? ReplayBuffer::make({*options.replaySeconds, options.replayKeep,
                                                            options.replaySaveOnStop})
                                     : nullptr),
        streams(options.streams.empty() ? nullptr : LiveStreams::make({options.streams, !options.noFile})),
        files(platform::fileManager(), statistics, &endsWithoutFile),
        writers(replay ? replay->writers() : streams ? streams->writers() : platform::assetWriterFactory(), statistics,
                SoundTracks::of(options).firstTrackTitle()),
        output(options.output, statistics),
        notices(platform::userNotificationCenter(), statistics, [this] { output.place(); }, &endsWithoutFile),
        stopRequest(platform::darwinNotifyCenter(), kSCRRecordScreenNotiStop, std::move(stopRequested),
                    &endsWithoutFile) {}

  // A replay broadcast's buffer, whose writers take the place of the
  // platform's (--replay); null otherwise.
  const std::shared_ptr<ReplayBuffer> replay;
  // A broadcast's live streams (--stream), whose writers take the
  // platform's place; null otherwise.
  const std::shared_ptr<LiveStreams> streams;
  // Set when a replay broadcast ends without saving what it holds, or a
  // broadcast that streams without a file (--no-file) ends: its end
  // then moves no file and tells of none (no success signal, no notice).
  std::atomic<bool> endsWithoutFile{false};
  BroadcastSettings settings{platform::userDefaultsProvider()};
  MoveNotingFileManager files;
  CountingAssetWriterFactory writers;
  OutputPlacement output;
  OpenableNotices notices;
  HeldStopRequest stopRequest;

 private:
  platform::ScopedOverride<NSUserDefaultsProvider> _settings{settings};
  platform::ScopedOverride<NSFileManager> _files{files};
  platform::ScopedOverride<AVAssetWriterFactory> _writers{writers};
  platform::ScopedOverride<UNUserNotificationCenter> _notices{notices};
  platform::ScopedOverride<DarwinNotifyCenter> _stopRequest{stopRequest};
};
