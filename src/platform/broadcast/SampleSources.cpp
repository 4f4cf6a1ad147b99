/*
 * Picks the source of a broadcast's samples: a "file:" option opens the path after those five
 * characters, and anything else gives a TestSource.
 */
#include "platform/broadcast/SampleSources.h"

#include "platform/broadcast/FileSource.h"
#include "platform/broadcast/TestSource.h"

std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, NSErrorRef& error) {
  const std::string& source = options.source;
  if (source.rfind("file:", 0) == 0) return FileSource::open(source.substr(5), error);
  return std::make_unique<TestSource>(CGSize{options.screenWidth, options.screenHeight}, options.screenScale);
}
