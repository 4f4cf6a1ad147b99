#pragma once
// A writer factory that makes no writer and gives one error for each: the
// host installs it when the host app's stored settings give a video the
// writer would refuse, so that the extension's start fails on that error
// and records it for the host app (its text, then the failed state) the way
// every failed start does. Any thread.

#include <memory>
#include <string>

#include "platform/media/AVAssetWriter.h"

class RefusedWriterFactory : public AVAssetWriterFactory {
 public:
  explicit RefusedWriterFactory(NSErrorRef why) : _why(std::move(why)) {}

  std::shared_ptr<AVAssetWriter> makeWriter(const std::string&, const std::string&, NSErrorRef& error) override {
    error = _why;
    return nullptr;
  }

 private:
  const NSErrorRef _why;
};
