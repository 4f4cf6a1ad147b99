/*
 * Turns a finished fragmented recording into a regular MP4, by one of two routes.
 * finishAsRegularMp4 first tries to put an index into the room reserved in the file; if that
 * leaves the file untouched, rewriteAsRegular copies it to a sibling file and renames that over
 * the recording. A failed copy still counts as success as long as the fragmented file yields a
 * video frame.
 */
#include "platform/media/ffmpeg/Mp4Finish.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/FileSync.h"
#include "platform/foundation/Log.h"
#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/IndexOnlyCopy.h"
#include "platform/media/ffmpeg/Mp4IndexRoom.h"
#include "platform/media/ffmpeg/PacketCopy.h"

namespace {

IndexInPlace finishInPlace(const std::string& path, int64_t roomAt, int64_t inPlaceFrom,
                           const std::vector<int64_t>& priming, NSErrorRef& error, FileWrites& writes) {
  struct stat info {};
  // No reserved room, an unreadable size or a file below the threshold all lead quietly to the
  // copy. With a threshold of 33554432 bytes, a file of exactly that size is still tried in place.
  if (roomAt < 0 || ::stat(path.c_str(), &info) != 0 || info.st_size < inPlaceFrom) return IndexInPlace::Untouched;
  std::string index;
  NSErrorRef why;
  IndexInPlace outcome = regularIndexFor(path, priming, index, why) ? putIndexInPlace(path, roomAt, index, why, 4, writes)
                                                                     : IndexInPlace::Untouched;
  // After Untouched the copy may yet succeed, so the reason is logged at most and never put in
  // `error`.
  if (outcome == IndexInPlace::Failed) error = why;
  // A room too small for a very long recording's index is no fault.
  if (outcome == IndexInPlace::Untouched && index.size() <= static_cast<size_t>(kIndexRoomBytes)) {
    logWarning("finishing the recording by copying it: " + describe(why));
  }
  return outcome;
}

// A regular MP4 for every player; should that fail, the fragmented file is
// complete and playable, so it stays as the recording.
bool rewriteAsRegular(const std::string& path, const std::vector<int64_t>& priming,
                      std::optional<FileLock>& replacedBy, NSErrorRef& error) {
  // Next to the recording, so that the rename stays within one file system and replaces it in a
  // single step.
  std::string regular = path + ".regular";
  NSErrorRef remuxError;
  std::optional<FileLock> regularLock;
  if (remuxToRegularMp4(path, regular, priming, remuxError)) {
    // Locked under its temporary name, so that the lock is already held when the file appears at
    // `path`.
    regularLock = FileLock::lock(regular, remuxError);
    // On the disk before it takes the recording's place.
    if (regularLock && !regularLock->sync()) remuxError = NSError::fromErrno(errno, "Cannot sync", regular);
    // Reached with an error when the copy worked but the lock or the sync did not.
    if (remuxError) ::unlink(regular.c_str());
  }
  if (remuxError) {
    // The fragmented file stays the recording, but only if it plays.
    if (!decodesAVideoFrame(path)) {
      return failWith(error, NSError::make(SCRMediaErrorDomain, 0,
                                           "The recording file '" + path + "' is damaged: no video frame can be read "
                                           "back from it (" + describe(remuxError) + ")"));
    }
    logWarning("keeping the recording fragmented: " + describe(remuxError));
  } else if (::rename(regular.c_str(), path.c_str()) != 0) {
    // Still a success: the rename changed nothing, so the fragmented file remains at `path`.
    logWarning("keeping the recording fragmented: " + describe(NSError::fromErrno(errno, "Cannot replace", path)));
    ::unlink(regular.c_str());
  } else {
    // Set only once the new file is in place; the caller must hold on to it for the lock to last.
    replacedBy = std::move(regularLock);
    // The rename changes the folder's entry, which needs a sync of its own to survive a power cut.
    syncParentFolder(path);
  }
  return true;
}

}  // namespace

bool finishAsRegularMp4(const std::string& path, int64_t indexRoomAt, int64_t inPlaceFrom,
                        const std::vector<int64_t>& primingSamples, std::optional<FileLock>& replacedBy,
                        NSErrorRef& error, FileWrites& inPlaceWrites) {
  IndexInPlace inPlace = finishInPlace(path, indexRoomAt, inPlaceFrom, primingSamples, error, inPlaceWrites);
  // Failed ends the finish with `error` set; only Untouched goes on to the copy.
  if (inPlace == IndexInPlace::Failed) return false;
  return inPlace == IndexInPlace::Done || rewriteAsRegular(path, primingSamples, replacedBy, error);
}

bool remuxToRegularMp4(const std::string& source, const std::string& destination,
                       const std::vector<int64_t>& primingSamples, NSErrorRef& error) {
  InputContextPtr input = openRecording(source, nullptr, error);
  if (input && copyToRegularMp4(input.get(), source, destination, primingSamples, nullptr, false, nullptr, error)) {
    return true;
  }
  ::unlink(destination.c_str());
  // Whether opening or copying failed, nothing is left at `destination`, not even a file that was
  // there before.
  return false;
}
