/*
 * Writers come from whichever factory the platform registry returns at the time of the call, which
 * also receives `error`; inputs are constructed directly, without a factory.
 */
#include "platform/media/AVAssetWriter.h"

#include "platform/foundation/Platform.h"

std::shared_ptr<AVAssetWriter> AVAssetWriter::assetWriterWithURL(const std::string& path,
                                                                 const std::string& fileType, NSErrorRef& error) {
  return platform::assetWriterFactory().makeWriter(path, fileType, error);
}

std::shared_ptr<AVAssetWriterInput> AVAssetWriterInput::assetWriterInputWithMediaType(
    const std::string& mediaType, const AVOutputSettings& outputSettings) {
  return std::make_shared<AVAssetWriterInput>(mediaType, outputSettings);
}
