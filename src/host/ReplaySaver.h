#pragma once
// The saves of a replay broadcast: a request (scr-host save-replay, the S
// key) starts one on the saver's thread; a request while one runs is refused
// with a message, so saves never queue up behind a slow disk. Each piece goes
// into `folder` under the day's next free recording name, and is then told
// as a finished recording is: the success signal, then the notice. The
// recorder's state is not touched: the broadcast goes on.
//
// Threads: request() from any thread; the saves on the saver's own thread,
// which stop() joins after the save under way, if any.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/media/ReplayBuffer.h"

class ReplaySaver {
 public:
  // `folder`: where the pieces go; `saved` runs on the saver's thread after
  // each piece (its path), before the signal and the notice.
  ReplaySaver(std::shared_ptr<ReplayBuffer> buffer, std::string folder,
              std::function<void(const std::string& path)> saved = nullptr);
  ~ReplaySaver();
  ReplaySaver(const ReplaySaver&) = delete;
  ReplaySaver& operator=(const ReplaySaver&) = delete;

  // False, with a message, when a save is under way or the saver stopped.
  bool request();
  // Lets the save under way end and takes no more requests; the destructor
  // does it too.
  void stop();

  // Every request, counted by what became of it, in one line.
  std::string summary() const;

 private:
  void run();
  void saveOnce();

  const std::shared_ptr<ReplayBuffer> _buffer;
  const std::string _folder;
  const std::function<void(const std::string&)> _onSaved;
  std::atomic<bool> _busy{false};  // set by the request that starts a save, cleared when it ends
  // What became of the requests; read by summary() from any thread.
  std::atomic<int64_t> _saved{0}, _nothingNew{0}, _failed{0}, _refused{0};
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _asked = false;     // guarded by _mutex
  bool _stopping = false;  // guarded by _mutex
  std::thread _thread;
};
