#pragma once
// Writes one media file from the inputs added to it. Made through the
// platform registry, so tests can put a writer that fails on demand in its
// place.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/NSError.h"
#include "platform/media/AVAssetWriterInput.h"
#include "platform/media/CMTime.h"

class AVAssetWriter {
 public:
  virtual ~AVAssetWriter() = default;

  // A writer for the file at `path` of `fileType`; on failure `error` (the
  // caller's slot) holds the reason and the result is null.
  static std::shared_ptr<AVAssetWriter> assetWriterWithURL(const std::string& path, const std::string& fileType,
                                                           NSErrorRef& error);

  // False when the writer cannot take an input with these settings;
  // `reason` then says why in plain words.
  virtual bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) = 0;
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input) { return canAddInput(input, nullptr); }
  // One track per input, in the order added.
  virtual void addInput(const std::shared_ptr<AVAssetWriterInput>& input) = 0;
  // Creates the file and the encoders; false with `error` set when it cannot.
  virtual bool startWriting() = 0;
  // The file's timeline starts at `time`; earlier samples are not written.
  virtual void startSessionAtSourceTime(CMTime time) = 0;
  // The file's timeline ends at `time`, after the last sample appended: the
  // last frame lasts until then and each sound track reaches it. Before the
  // finish; a writer that cannot end its tracks so ignores it.
  virtual void endSessionAtSourceTime(CMTime time) {}
  // Returns at once. Drains what was appended, completes the file and then
  // runs `handler` exactly once on a thread of the writer's, also when the
  // writer failed or never started. The writer must outlive the call of
  // `handler` and must not be destroyed from inside it.
  virtual void finishWritingWithCompletionHandler(std::function<void()> handler) = 0;
  // Absent unless the writer failed; once set it stays.
  virtual NSErrorRef error() const = 0;
  // Puts what was appended so far into the file and returns once it is
  // there (waiting at most `patience` for the encoders), the file going on
  // as before: what a kill leaves then plays to here, but for what an
  // encoder holds until its next input (the H.264 encoder, one frame). For a
  // host whose samples pause. Does nothing unless writing. Any thread.
  virtual void writeOutAppended(std::chrono::milliseconds patience) {}
};

class AVAssetWriterFactory {
 public:
  virtual ~AVAssetWriterFactory() = default;
  virtual std::shared_ptr<AVAssetWriter> makeWriter(const std::string& path, const std::string& fileType,
                                                    NSErrorRef& error) = 0;
};
