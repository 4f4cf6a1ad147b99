#pragma once
// A connection to the sound server (PulseAudio, or PipeWire's pulse server)
// on a main loop of our own, which the owner's thread turns in bounded
// steps, so that nothing waits on the server without a limit.

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// How long the sound server may take to answer a connection or a question.
inline constexpr std::chrono::milliseconds kPulseAnswerLimit{5000};

class PulseConnection {
 public:
  // Connects as `name` (the server's own address: $PULSE_SERVER or the
  // usual socket; no server is started); null with `why` set when no server
  // answers within `limit`.
  static std::unique_ptr<PulseConnection> open(const char* name, std::chrono::milliseconds limit, std::string& why);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() { return _context; }
  // Turns the loop until `done` says so or `limit` passes; false on the
  // time limit or when the connection fails.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // One turn of the loop, waiting at most `limit` for the server.
  bool turn(std::chrono::milliseconds limit);
  // Why the connection failed, in the server library's words.
  std::string failure() const;

 private:
  PulseConnection() = default;
  pa_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
};
