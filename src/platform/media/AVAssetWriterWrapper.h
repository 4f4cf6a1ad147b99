/*
 * Passes each call unchanged to one shared target writer, which must not be null, so a subclass
 * alters single steps and the target keeps the error state.
 */
#pragma once
// A writer that forwards every call to another: a wrapper derives from it
// and overrides only what it observes or changes.

#include <memory>

#include "platform/media/AVAssetWriter.h"

class AVAssetWriterWrapper : public AVAssetWriter {
 public:
  explicit AVAssetWriterWrapper(std::shared_ptr<AVAssetWriter> target) : _target(std::move(target)) {}
  AVAssetWriter& target() const { return *_target; }

  using AVAssetWriter::canAddInput;
  // Overriding this overload alone would hide the base's one-argument canAddInput; the
  // using-declaration keeps that callable, and it arrives here with a null reason.
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input, std::string* reason) override {
    return _target->canAddInput(input, reason);
  }
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input) override { _target->addInput(input); }
  bool startWriting() override { return _target->startWriting(); }
  void startSessionAtSourceTime(CMTime time) override { _target->startSessionAtSourceTime(time); }
  void endSessionAtSourceTime(CMTime time) override { _target->endSessionAtSourceTime(time); }
  void finishWritingWithCompletionHandler(std::function<void()> handler) override {
    _target->finishWritingWithCompletionHandler(std::move(handler));
  }
  NSErrorRef error() const override { return _target->error(); }
  // The base version does nothing, so without this override the request would end here and never
  // reach the target.
  void writeOutAppended(std::chrono::milliseconds patience) override { _target->writeOutAppended(patience); }

 private:
  std::shared_ptr<AVAssetWriter> _target;
};
