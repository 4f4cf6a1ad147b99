#pragma once
// The last seconds of a broadcast, kept in memory as the encoders made them,
// instead of one file: its writers (`writers()`, made by the same encoders
// as a recording's) hand each packet to a ring that holds the newest
// `seconds` of media from a key frame on, plus at most one key-frame
// interval, however long the broadcast runs. A save writes what the ring
// holds as a regular MP4 of the same layout and track names as a recording.
//
// Threads: the encoder threads fill the ring under its lock, which a save
// holds only to take references to the packets (no copy of their data), so
// a save never holds up the intake. save() is for one thread at a time (the
// caller serialises saves); the rest from any thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/NSError.h"
#include "platform/media/AVAssetWriter.h"

class ReplayBuffer {
 public:
  struct Options {
    double seconds = 30;
    // A save starts where the last one ended (at the first key frame from
    // there), so that no two pieces hold the same moment; else they overlap.
    bool keep = false;
    // The writer's finish writes what the ring holds at its own path, as a
    // recording's finish would; else it leaves no file there.
    bool lastPieceAtFinish = false;
  };
  enum class Saved { Piece, NothingNew, Failed };
  // The steps of a save's writing, in order, for the tests that stop it at
  // each: the piece written under no name, synced, linked under its name,
  // its folder synced.
  enum class Step { Write, Sync, Link, SyncFolder };
  using StepCheck = std::function<NSErrorRef(Step)>;

  static std::shared_ptr<ReplayBuffer> make(Options options);
  virtual ~ReplayBuffer() = default;

  virtual AVAssetWriterFactory& writers() = 0;

  // Writes what the ring holds now (from the last piece's end with `keep`)
  // into a file of its own that has no name until it is complete and on the
  // disk, then links it at `path`, or at `nextFree(taken)` for as long as
  // the name is taken, and syncs the folder: a kill at any point leaves the
  // piece there once, whole, or not at all, and nothing else. `path` ends as
  // the name used. Piece: saved; NothingNew: nothing recorded since the last
  // piece (or at all); Failed: `error` says why, the ring is as it was.
  // `check`, for tests, runs before each step; an error it gives fails it.
  virtual Saved save(std::string& path, const std::function<std::string(const std::string&)>& nextFree,
                     NSErrorRef& error, const StepCheck& check = nullptr) = 0;

  // What the ring holds: media seconds and packet bytes.
  virtual double secondsHeld() const = 0;
  virtual int64_t bytesHeld() const = 0;
};
