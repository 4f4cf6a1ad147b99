/*
 * Turns notifications and terminal keys into calls of `_apply` on the main queue. The constructor
 * registers one observer for each notification name and, in a foreground terminal, changes the
 * input mode and starts the key thread. Both sources meet in request(), on whatever thread they
 * arrive. The destructor goes backwards through the same state: observers first, then the thread,
 * then the terminal's mode.
 */
#include "host/PauseControls.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/MainQueue.h"
#include "platform/foundation/StartThread.h"
#include "platform/notify/CFNotificationCenter.h"

PauseControls::PauseControls(std::function<void(Request)> apply) : _apply(std::move(apply)) {
  for (const char* name : {kPauseNotification, kResumeNotification, kTogglePauseNotification, kSaveReplayNotification}) {
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, &PauseControls::onNotification,
                                    name, nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
  }
  termios now{};
  // Only in the terminal's foreground: a recorder started in the background
  // (`scr-broadcast &`) would be stopped by the terminal for touching it.
  if (!::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() || ::tcgetattr(STDIN_FILENO, &now) != 0) {
    return;
  }
  // One key at a time, not echoed; Ctrl-C still stops the recording.
  termios keys = now;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With the line mode off, a read waits for one byte and has no timer, so a key arrives as it is
  // pressed.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return;
  // Set only once the mode has really changed, so that the destructor restores nothing it did not
  // alter.
  _terminal = now;
  NSErrorRef refused;
  startThread(_keys, "that reads the terminal's keys", [this] { readKeys(); }, refused);
}

PauseControls::~PauseControls() {
  for (const char* name : {kPauseNotification, kResumeNotification, kTogglePauseNotification, kSaveReplayNotification}) {
    CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, name, nullptr);
  }
  _stopping = true;
  // Not joinable when the constructor returned early. The join comes before the mode is restored,
  // so that no key is read in the old mode.
  if (_keys.joinable()) _keys.join();
  if (_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &*_terminal);
}

void PauseControls::onNotification(CFNotificationCenterRef, void* observer, CFStringRef name, const void*,
                                   CFDictionaryRef) {
  auto* controls = static_cast<PauseControls*>(observer);
  if (std::strcmp(name, kPauseNotification) == 0) controls->request(Request::Pause);
  if (std::strcmp(name, kResumeNotification) == 0) controls->request(Request::Resume);
  if (std::strcmp(name, kTogglePauseNotification) == 0) controls->request(Request::Toggle);
  if (std::strcmp(name, kSaveReplayNotification) == 0) controls->request(Request::SaveReplay);
}

void PauseControls::readKeys() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (!_stopping) {
    // The 100 ms limit lets the loop look at `_stopping` while no key comes; an interrupted poll
    // goes round again too.
    if (::poll(&input, 1, 100) <= 0) continue;
    char key = 0;
    if (::read(STDIN_FILENO, &key, 1) != 1) return;  // the terminal went away
    if (key == ' ') request(Request::Toggle);
    if (key == 's' || key == 'S') request(Request::SaveReplay);
  }
}

void PauseControls::request(Request what) {
  MainQueue::main().async([this, what] { _apply(what); });
}
