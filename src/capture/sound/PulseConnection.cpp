/*
 * Drives a PulseAudio context by hand on the calling thread. open() creates loop and context, then
 * uses runUntil() to wait for readiness; runUntil() repeats turn(), and reply callbacks run inside
 * those turns. No thread runs in the background, so nothing arrives unless someone turns the loop.
 */
#include "capture/sound/PulseConnection.h"

#include <pulse/error.h>

std::unique_ptr<PulseConnection> PulseConnection::open(const char* name, std::chrono::milliseconds limit,
                                                       std::string& why) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->_loop = pa_mainloop_new();
  if (!connection->_loop) {
    why = "out of memory";
    return nullptr;
  }
  connection->_context = pa_context_new(pa_mainloop_get_api(connection->_loop), name);
  pa_context* context = connection->_context;
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    why = context ? connection->failure() : "out of memory";
    return nullptr;
  }
  bool ready = connection->runUntil([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, limit);
  if (!ready) {
    why = pa_context_get_state(context) == PA_CONTEXT_FAILED ? connection->failure() : "no answer";
    return nullptr;
  }
  return connection;
}

// Also cleans up after a failed open(), so either pointer may be null. The context goes first
// because it works through the loop's API.
PulseConnection::~PulseConnection() {
  if (_context) {
    pa_context_disconnect(_context);
    pa_context_unref(_context);
  }
  if (_loop) pa_mainloop_free(_loop);
}

bool PulseConnection::turn(std::chrono::milliseconds limit) {
  // PulseAudio takes microseconds here: 50 ms becomes 50000.
  if (pa_mainloop_prepare(_loop, static_cast<int>(limit.count() * 1000)) < 0) return false;
  if (pa_mainloop_poll(_loop) < 0) return false;
  return pa_mainloop_dispatch(_loop) >= 0;
}

bool PulseConnection::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before the deadline, so a condition that already holds succeeds even with a limit of
  // zero.
  while (!done()) {
    pa_context_state_t state = pa_context_get_state(_context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under 1 ms truncates to zero and counts as expired.
    if (left.count() <= 0 || !turn(std::min(left, std::chrono::milliseconds(50)))) return false;
  }
  return true;
}

std::string PulseConnection::failure() const { return pa_strerror(pa_context_errno(_context)); }
