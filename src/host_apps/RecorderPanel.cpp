#include "host_apps/RecorderPanel.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/RecorderLiveness.h"

namespace {

// Said with the state once the heartbeat is this late (a recorder that
// records writes it each second).
constexpr int64_t kLateHeartbeat = 3;

std::string clock(int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// A recording on is recording or paused, as the store says.
RecorderPanel::Phase recordingPhase(const RecorderPanel::Reading& reading) {
  return reading.paused ? RecorderPanel::Phase::Paused : RecorderPanel::Phase::Recording;
}

}  // namespace

const char* phaseName(RecorderPanel::Phase phase) {
  switch (phase) {
    case RecorderPanel::Phase::Idle: return "idle";
    case RecorderPanel::Phase::CountingDown: return "counting down";
    case RecorderPanel::Phase::Starting: return "starting";
    case RecorderPanel::Phase::Recording: return "recording";
    case RecorderPanel::Phase::Paused: return "paused";
    case RecorderPanel::Phase::Finishing: return "finishing";
    case RecorderPanel::Phase::Saved: return "saved";
    case RecorderPanel::Phase::Failed: return "failed";
  }
  return "unknown";
}

bool RecorderPanel::recordingOn() const {
  return _phase != Phase::Idle && _phase != Phase::Saved && _phase != Phase::Failed;
}

bool RecorderPanel::record(int64_t delay, int64_t now, bool picksWindow) {
  if (recordingOn()) return false;
  _phase = Phase::CountingDown;
  _delay = std::max<int64_t>(delay, 0);
  _startAt = now + _delay;
  _picking = picksWindow;
  _failure.clear();
  _note.clear();
  _stopAsked = false;
  return true;
}

void RecorderPanel::launched(bool launched, int64_t now, const std::string& why) {
  if (!beforeTheStart()) return;
  if (!launched) {
    _phase = Phase::Failed;
    _failure = why.empty() ? "The recorder could not be started" : why;
    return;
  }
  _ours = true;
  _launchedAt = now;
}

void RecorderPanel::stopPressed() {
  if (beforeTheStart() && !_ours) {
    _phase = Phase::Idle;
    return;
  }
  _stopAsked = recordingOn();
}

void RecorderPanel::read(const Reading& reading, int64_t now) {
  _reading = reading;
  countPauses(reading, now);
  const bool recordingState = reading.state == SCRRecordScreenStateRecording;
  switch (_phase) {
    case Phase::CountingDown:
    case Phase::Starting:
      // Ours counts down once the store names the end of a countdown no
      // older than its launch (its window picked), by the recorder's clock.
      if (_ours && reading.countdownEndsAt >= _launchedAt * 1000) {
        _picking = false;
        _startAt = (reading.countdownEndsAt + 999) / 1000;
      }
      // Ours has begun once the store names a start no older than its launch.
      if (recordingState && reading.lastStart >= _launchedAt) {
        _pausedSeconds = 0;
        _phase = recordingPhase(reading);
      }
      return;
    case Phase::Idle:
    case Phase::Saved:
    case Phase::Failed:
      // A recording that another host app (or scr-host) started: its
      // recorder holds its file (a recorder killed a moment ago left a
      // fresh heartbeat but holds nothing).
      if ((_ours || reading.recorderWriting) && (recordingState || reading.state == SCRRecordScreenStateFinishing)) {
        _pausedSeconds = 0;
        _failure.clear();
        _note.clear();
        _stopAsked = false;
        if (recordingState) _phase = recordingPhase(reading);
        else _phase = Phase::Finishing;
      }
      return;
    case Phase::Recording:
    case Phase::Paused:
    case Phase::Finishing:
      followRecording(reading, now);
      return;
  }
}

void RecorderPanel::countPauses(const Reading& reading, int64_t now) {
  // Counted here, since the store keeps only whether a pause is on; one seen
  // late began about when the recorder last wrote.
  const bool recordingState = reading.state == SCRRecordScreenStateRecording;
  if (recordingState && reading.paused && _pausedSince == 0) {
    _pausedSince = reading.lastWrite > 0 ? std::min(now, reading.lastWrite) : now;
  }
  if ((!reading.paused || !recordingState) && _pausedSince != 0) {
    _pausedSeconds += now - _pausedSince;
    _pausedSince = 0;
  }
}

void RecorderPanel::followRecording(const Reading& reading, int64_t now) {
  const bool beating = reading.lastWrite > 0 && now - reading.lastWrite <= kSCRStaleHeartbeatSeconds;
  // A recorder that runs holds the file it writes; one that stops writing
  // for a while and holds nothing is gone (a state it left is no recording).
  const bool live = _ours || beating || reading.recorderWriting;
  if (reading.state == SCRRecordScreenStateRecording && live) {
    _phase = recordingPhase(reading);
  } else if (reading.state == SCRRecordScreenStateFinishing && live) {
    _phase = Phase::Finishing;
  } else if (reading.state == SCRRecordScreenStateFailed) {
    _phase = Phase::Failed;
    _failure = reading.error.value_or("The recording failed; the recorder gave no reason");
  } else if (reading.state == SCRRecordScreenStateCompleted && !_ours) {
    // A replay's end saves nothing: its pieces were saved as asked.
    _phase = reading.replay ? Phase::Idle : Phase::Saved;
  } else if (!live) {
    // Its recorder went without a word.
    _phase = Phase::Failed;
    _failure = "The recorder stopped unexpectedly. What it recorded can be recovered.";
  }
  _stopAsked = _stopAsked && recordingOn();
}

void RecorderPanel::saved() {
  if (replayRuns()) return;
  if (_phase == Phase::Starting || _phase == Phase::Recording || _phase == Phase::Paused || _phase == Phase::Finishing) {
    _phase = Phase::Saved;
  }
}

void RecorderPanel::exited(int status, const std::string& lastWords) {
  _ours = false;
  if (status == 0 && beforeTheStart()) {
    // Stopped during its countdown: nothing was recorded.
    _phase = Phase::Idle;
    _stopAsked = false;
    return;
  }
  _stopAsked = false;
  _pausedSince = 0;
  switch (status) {
    case 0:
      _phase = _reading.replay ? Phase::Idle : Phase::Saved;
      return;
    case 3:  // the source went away; what was recorded is saved
    case 4:  // saved, but not where --output asked; its last words say where
      _phase = Phase::Saved;
      _note = lastWords;
      return;
    case 1:
      _phase = Phase::Failed;
      _failure = _reading.state == SCRRecordScreenStateFailed && _reading.error ? *_reading.error : lastWords;
      if (_failure.empty()) _failure = "The recording failed; the recorder gave no reason";
      return;
    case 2:
      _phase = Phase::Failed;
      _failure = lastWords.empty() ? "The recording could not start" : lastWords;
      return;
    default:
      _phase = Phase::Failed;
      // Past 128: the signal that ended it, which a user can make sense of.
      _failure = status > 128 && status < 128 + NSIG
                     ? "The recorder was ended from outside it (" + std::string(::strsignal(status - 128)) + ")"
                     : "The recorder stopped unexpectedly (exit status " + std::to_string(status) + ")";
      _failure += ". What it recorded can be recovered.";
      return;
  }
}

RecorderPanel::View RecorderPanel::view(int64_t now) const {
  View view;
  // The recorder counts the delay; the window shows the count by its clock.
  view.phase = _phase == Phase::CountingDown && now >= _startAt && !_picking ? Phase::Starting : _phase;
  const bool done = !recordingOn();
  view.canRecord = done;
  view.canChangeSettings = done;
  view.canPause = _phase == Phase::Recording && !_stopAsked;
  view.canResume = _phase == Phase::Paused && !_stopAsked;
  view.canStop = (_phase == Phase::CountingDown || _phase == Phase::Starting || _phase == Phase::Recording ||
                  _phase == Phase::Paused) &&
                 !_stopAsked;
  view.canSaveReplay = replayRuns() && !_stopAsked;
  if (_phase == Phase::Recording || _phase == Phase::Paused) {
    const int64_t pausedNow = _pausedSince != 0 ? now - _pausedSince : 0;
    view.elapsed = std::max<int64_t>(0, now - _reading.lastStart - _pausedSeconds - pausedNow);
  }
  switch (view.phase) {
    case Phase::Idle: view.status = "Ready to record"; break;
    case Phase::CountingDown:
      view.status = _picking ? "Click the window to record (a right click cancels)"
                             : "Recording starts in " + std::to_string(std::max<int64_t>(_startAt - now, 0)) + " s";
      if (_stopAsked) view.status += ", stopping";
      break;
    case Phase::Starting: view.status = _stopAsked ? "Stopping" : "Starting the recording"; break;
    case Phase::Recording:
    case Phase::Paused: {
      view.status = std::string(_phase == Phase::Paused ? "Paused" : "Recording") + " " + clock(view.elapsed);
      const int64_t age = now - _reading.lastWrite;
      // A paused recorder writes nothing.
      if (_phase == Phase::Recording && _reading.lastWrite > 0 && age >= kLateHeartbeat) {
        view.status += " (last written " + std::to_string(age) + " s ago)";
      }
      if (!_reading.streams.empty()) view.status += " · " + _reading.streams;
      if (_stopAsked) view.status += ", stopping";
      break;
    }
    case Phase::Finishing: view.status = "Saving the recording"; break;
    case Phase::Saved: view.status = _note.empty() ? "Recording saved" : "Recording saved: " + _note; break;
    case Phase::Failed:
      view.status = "The recording failed";
      view.failure = _failure;
      break;
  }
  return view;
}
