#pragma once
// A media file played as a broadcast: its video becomes screen frames (BGRA
// at the file's own pixel size), its first audio stream app audio and its
// second, if any, the microphone. Each kind is decoded and delivered on its
// own thread in real time by the file's timestamps, on the host clock. The
// source runs out at the end of the file.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/SampleSource.h"
#include "platform/foundation/NSError.h"

class FileSource : public SampleSource {
 public:
  // Opens `path`; null with `error` set when it cannot be read or holds no video.
  static std::unique_ptr<FileSource> open(const std::string& path, NSErrorRef& error);
  ~FileSource() override;

  // The file's pixel size, at one pixel a point.
  CGSize screenSize() const override;
  double screenScale() const override { return 1; }
  void start(Deliver deliver, Ended ended) override;
  void stop() override;

  struct Reader;  // the demuxer and the streams' decoders

 private:
  explicit FileSource(std::unique_ptr<Reader> reader);

  std::unique_ptr<Reader> _reader;
  std::vector<std::thread> _threads;
};
