/*
 * Feeds a RecorderPanel the events of a recording by hand (the click, the launch, readings of the
 * store, the success signal, the exit) and compares the View it then gives with the expected
 * phase, buttons and words. Times are plain numbers of seconds passed to each call, so a test
 * moves the clock by passing a later one. A panel remembers what it was told before, so the order
 * of the calls within a test is part of what is tested. The tables of steps share one panel from
 * row to row, while the table of endings makes a new panel for each row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/RecorderPanel.h"

namespace {

using Phase = RecorderPanel::Phase;
using Reading = RecorderPanel::Reading;

// What the buttons allow, as "R P U S C": record, pause, resume (unpause),
// stop, change settings; "-" for a button that is off.
std::string buttons(const RecorderPanel::View& view) {
  // Each button keeps its own place in the string, so a mismatch shows at once which one is wrong:
  // "--US-" is a paused recording that can be resumed or stopped. The replay save is not in it;
  // the replay test checks canSaveReplay by itself.
  std::string out;
  out += view.canRecord ? 'R' : '-';
  out += view.canPause ? 'P' : '-';
  out += view.canResume ? 'U' : '-';
  out += view.canStop ? 'S' : '-';
  out += view.canChangeSettings ? 'C' : '-';
  return out;
}

// A reading without a failure text. Tests that need recorderWriting, replay or countdownEndsAt set
// it on the result.
Reading recording(int64_t start, int64_t heartbeat, bool paused = false) {
  return Reading{SCRRecordScreenStateRecording, paused, start, heartbeat, std::nullopt, false};
}

}  // namespace

// A recording of our own from the click to the saved file, as the window
// sees it: each step's phase, buttons and words.
TEST(RecorderPanelTest, OurRecordingGoesFromTheCountdownToSaved) {
  // The steps below capture this panel by reference and build on one another, so a row put in,
  // dropped or moved changes what the later rows see.
  RecorderPanel panel;
  struct Step {
    const char* what;
    // An empty act tells the panel nothing: only the time passed to view() moves on.
    std::function<void()> act;
    int64_t now;
    Phase phase;
    const char* buttons;
    const char* status;
  };
  // The click is at 100, so the completed recording that began at 50 is an earlier one and must
  // not end this one. Paused time is not counted: the pause runs from the heartbeat at 114 to the
  // one at 121, 7 s, so at 122 the status shows 122 - 104 - 7 = 11 s, and at 129 it shows 18 s.
  // The last heartbeat is then 129 - 121 = 8 s old, which is late enough to be told.
  const std::vector<Step> steps = {
      {"at rest", [] {}, 100, Phase::Idle, "R---C", "Ready to record"},
      {"record in 3 s: the recorder starts at once and counts them",
       [&] { EXPECT_TRUE(panel.record(3, 100)); panel.launched(true, 100); }, 100, Phase::CountingDown, "---S-",
       "Recording starts in 3 s"},
      {"a second later", [] {}, 101, Phase::CountingDown, "---S-", "Recording starts in 2 s"},
      {"the countdown ends", [] {}, 103, Phase::Starting, "---S-", "Starting the recording"},
      {"the store still holds the last recording",
       [&] { panel.read({SCRRecordScreenStateCompleted, false, 50, 60, std::nullopt}, 103); }, 103, Phase::Starting,
       "---S-", "Starting the recording"},
      {"the recorder began", [&] { panel.read(recording(104, 104), 104); }, 104, Phase::Recording, "-P-S-",
       "Recording 0:00"},
      {"ten seconds in", [&] { panel.read(recording(104, 114), 114); }, 114, Phase::Recording, "-P-S-",
       "Recording 0:10"},
      {"paused", [&] { panel.read(recording(104, 114, true), 114); }, 120, Phase::Paused, "--US-", "Paused 0:10"},
      {"resumed", [&] { panel.read(recording(104, 121), 121); }, 122, Phase::Recording, "-P-S-", "Recording 0:11"},
      {"the heartbeat is late", [] {}, 129, Phase::Recording, "-P-S-", "Recording 0:18 (last written 8 s ago)"},
      {"stop pressed", [&] { panel.stopPressed(); }, 129, Phase::Recording, "-----",
       "Recording 0:18 (last written 8 s ago), stopping"},
      {"finishing", [&] { panel.read({SCRRecordScreenStateFinishing, false, 104, 130, std::nullopt}, 130); }, 130,
       Phase::Finishing, "-----", "Saving the recording"},
      {"the success signal", [&] { panel.saved(); }, 131, Phase::Saved, "R---C", "Recording saved"},
      {"the recorder exits", [&] { panel.exited(0, ""); }, 131, Phase::Saved, "R---C", "Recording saved"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    RecorderPanel::View view = panel.view(step.now);
    // One side is made a std::string so that the names are compared as text, and a failure prints
    // the phase by name.
    EXPECT_EQ(phaseName(view.phase), std::string(phaseName(step.phase)));
    EXPECT_EQ(buttons(view), step.buttons);
    EXPECT_EQ(view.status, step.status);
    EXPECT_TRUE(view.failure.empty()) << view.failure;
  }
}

// A window to record is clicked first: the status says so, however long the
// user takes, and the countdown follows the recorder's once it has the
// window; a stop meanwhile cancels the pick.
TEST(RecorderPanelTest, AWindowIsPickedBeforeTheCountdown) {
  RecorderPanel panel;
  EXPECT_TRUE(panel.record(3, 100, true));
  panel.launched(true, 100);
  // A count of 3 s from the click would be over at 103; the phase must hold there and at 130,
  // since no window has been picked yet.
  for (int64_t now : {100, 103, 130}) {
    RecorderPanel::View view = panel.view(now);
    EXPECT_EQ(view.phase, Phase::CountingDown) << now;
    EXPECT_EQ(view.status, "Click the window to record (a right click cancels)") << now;
    EXPECT_EQ(buttons(view), "---S-");
  }
  // A countdown of an earlier recording is not this one's.
  Reading earlier{SCRRecordScreenStateCompleted, false, 50, 60, std::nullopt};
  // In milliseconds, unlike the panel's other times: this count ended at 53 s, before the click at
  // 100.
  earlier.countdownEndsAt = 53'000;
  panel.read(earlier, 130);
  EXPECT_EQ(panel.view(130).status, "Click the window to record (a right click cancels)");
  // Picked at 130.4 s: the recording begins at 133.4.
  Reading picked = earlier;
  // What is left is rounded up to whole seconds: 2.4 s at 131 reads as 3, 0.4 s at 133 as 1, and
  // at 134 the count is over. The rest of the reading is still the earlier recording's, so the
  // countdown alone moves the panel on.
  picked.countdownEndsAt = 133'400;
  panel.read(picked, 130);
  EXPECT_EQ(panel.view(131).status, "Recording starts in 3 s");
  EXPECT_EQ(panel.view(133).status, "Recording starts in 1 s");
  EXPECT_EQ(panel.view(134).phase, Phase::Starting);
  Reading begun = recording(134, 134);
  // The countdown's end stays in the reading after the recording began, and must not hide that it
  // is recording.
  begun.countdownEndsAt = 133'400;
  panel.read(begun, 134);
  EXPECT_EQ(panel.view(134).status, "Recording 0:00");

  // An exit with status 0 is not enough for Saved: after a stop during the pick, with no recording
  // read, the panel goes back to Idle.
  RecorderPanel cancelled;
  EXPECT_TRUE(cancelled.record(0, 100, true));
  cancelled.launched(true, 100);
  cancelled.stopPressed();
  cancelled.exited(0, "");
  EXPECT_EQ(cancelled.view(101).phase, Phase::Idle);
}

// How a recording of ours ends, by the recorder's exit status and the store.
TEST(RecorderPanelTest, EachEndIsShownInWords) {
  // `status` is the recorder's exit status; `status_` is the status text the view should show.
  struct Case {
    const char* name;
    Reading last;  // the store when the recorder exits
    int status;
    const char* lastWords;
    Phase phase;
    const char* status_;
    const char* failure;
  };
  // Statuses 3 and 4 still count as saved, with the recorder's last words added to the status. For
  // a failure the store's own reason goes before the last words, as with the full disk; without
  // one the last words are shown, as with the missing display. With neither, the exit status is
  // put in words: 137 is 128 + 9, the usual form for a process ended by signal 9, hence "Killed".
  const Case cases[] = {
      {"saved", {SCRRecordScreenStateCompleted, false, 10, 20, std::nullopt}, 0, "", Phase::Saved, "Recording saved",
       ""},
      {"the desktop stopped sharing", recording(10, 20), 3,
       "the recording ended early: The screen sharing ended: it was stopped on the desktop", Phase::Saved,
       "Recording saved: the recording ended early: The screen sharing ended: it was stopped on the desktop", ""},
      {"not moved where asked", recording(10, 20), 4, "cannot move it to '/ro': it stays in record_screen", Phase::Saved,
       "Recording saved: cannot move it to '/ro': it stays in record_screen", ""},
      {"a full disk", {SCRRecordScreenStateFailed, false, 10, 20, std::string("No space is left on the disk")}, 1,
       "scr-broadcast: the recording failed", Phase::Failed, "The recording failed", "No space is left on the disk"},
      {"no display", {}, 2, "scr-broadcast: cannot open the display ':9'", Phase::Failed, "The recording failed",
       "scr-broadcast: cannot open the display ':9'"},
      {"killed", recording(10, 20), 137, "", Phase::Failed, "The recording failed",
       "The recorder was ended from outside it (Killed). What it recorded can be recovered."},
      {"an exit status it never gives", recording(10, 20), 42, "", Phase::Failed, "The recording failed",
       "The recorder stopped unexpectedly (exit status 42). What it recorded can be recovered."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderPanel panel;
    ASSERT_TRUE(panel.record(0, 10));
    panel.launched(true, 10);
    // The recording is first seen running, so every case ends one that had begun, even the one
    // whose last reading is empty.
    panel.read(recording(10, 10), 10);
    panel.read(c.last, 20);
    panel.exited(c.status, c.lastWords);
    RecorderPanel::View view = panel.view(21);
    EXPECT_EQ(phaseName(view.phase), std::string(phaseName(c.phase)));
    EXPECT_EQ(view.status, c.status_);
    EXPECT_EQ(view.failure, c.failure);
    // Saved or failed, the panel must be ready for the next recording.
    EXPECT_EQ(buttons(view), "R---C");
  }
}

// A replay recording saves pieces on request while it goes on: each success
// signal is a piece, not its end, and the save is offered while it runs.
TEST(RecorderPanelTest, AReplayRecordingGoesOnAfterEachSave) {
  RecorderPanel panel;
  ASSERT_TRUE(panel.record(0, 10));
  panel.launched(true, 10);
  Reading replay = recording(11, 11);
  replay.replay = true;
  struct Step {
    const char* what;
    std::function<void()> act;
    Phase phase;
    bool canSave;
  };
  // The steps change the shared `replay` reading, so its paused flag lasts until a later step
  // clears it. Pressing stop withdraws the save at once, though the phase is still Recording. The
  // pieces saved before do not make the end Saved: the exit leaves the panel Idle.
  const std::vector<Step> steps = {
      {"recording", [&] { panel.read(replay, 12); }, Phase::Recording, true},
      {"a piece saved", [&] { panel.saved(); }, Phase::Recording, true},
      {"paused", [&] { replay.paused = true; panel.read(replay, 13); }, Phase::Paused, true},
      {"another piece, paused", [&] { panel.saved(); }, Phase::Paused, true},
      {"stop pressed", [&] { replay.paused = false; panel.read(replay, 14); panel.stopPressed(); }, Phase::Recording,
       false},
      {"the recorder exits, having saved nothing more", [&] { panel.exited(0, ""); }, Phase::Idle, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(phaseName(panel.view(15).phase), std::string(phaseName(step.phase)));
    EXPECT_EQ(panel.view(15).canSaveReplay, step.canSave);
  }

  SCOPED_TRACE("a recording that keeps one file offers no save, and its success signal is its end");
  RecorderPanel plain;
  ASSERT_TRUE(plain.record(0, 10));
  plain.launched(true, 10);
  plain.read(recording(11, 11), 12);
  EXPECT_FALSE(plain.view(12).canSaveReplay);
  // The signal alone ends it here: no exit has been told, and the last reading still says it is
  // recording.
  plain.saved();
  EXPECT_EQ(plain.view(12).phase, Phase::Saved);
}

// What the store says of recordings the window did not start, and what it
// no longer means.
TEST(RecorderPanelTest, OthersRecordingsAndStaleStatesAreToldApart) {
  {
    SCOPED_TRACE("another host app's recording can be paused and stopped here");
    RecorderPanel panel;
    // The time shown runs to now, not to the last heartbeat: 131 - 100 = 31 s.
    Reading theirs = recording(100, 130);
    theirs.recorderWriting = true;
    panel.read(theirs, 131);
    EXPECT_EQ(buttons(panel.view(131)), "-P-S-");
    EXPECT_EQ(panel.view(131).status, "Recording 0:31");
    EXPECT_FALSE(panel.record(0, 131));
  }
  {
    SCOPED_TRACE("a state that a killed recorder left says nothing records, even with a fresh heartbeat");
    // The heartbeat at 130 is 1 s old in the first round and 70 s in the second. Both must read as
    // Idle because recorderWriting is not set; the panel is new each time, so it has not seen this
    // recording alive.
    for (int64_t now : {131, 200}) {
      RecorderPanel panel;
      panel.read(recording(100, 130), now);
      EXPECT_EQ(panel.view(now).phase, Phase::Idle);
      EXPECT_TRUE(panel.record(0, now));
    }
  }
  {
    SCOPED_TRACE("a recorder that goes silent mid-recording failed");
    RecorderPanel panel;
    Reading theirs = recording(100, 130);
    theirs.recorderWriting = true;
    // This first reading makes the difference: the panel has now seen the recording alive, so the
    // next one, without recorderWriting, is a failure and not a state left behind.
    panel.read(theirs, 131);
    panel.read(recording(100, 130), 140);
    EXPECT_EQ(panel.view(140).phase, Phase::Failed);
    EXPECT_EQ(panel.view(140).failure, "The recorder stopped unexpectedly. What it recorded can be recovered.");
  }
  {
    SCOPED_TRACE("a paused recording writes no heartbeat, but its recorder holds its file");
    RecorderPanel panel;
    Reading theirs = recording(100, 130);
    theirs.recorderWriting = true;
    panel.read(theirs, 131);
    // Read at 200, this heartbeat is 69 s old, yet recorderWriting keeps the recording from
    // counting as failed. The time stands still at 131 - 100 = 31 s.
    Reading paused = recording(100, 131, true);
    paused.recorderWriting = true;
    panel.read(paused, 200);
    EXPECT_EQ(panel.view(200).phase, Phase::Paused);
    EXPECT_EQ(panel.view(200).status, "Paused 0:31");
  }
  {
    SCOPED_TRACE("a countdown stopped records nothing");
    RecorderPanel panel;
    ASSERT_TRUE(panel.record(5, 10));
    panel.launched(true, 10);
    panel.stopPressed();
    // The count of 5 s from 10 ends at 15, so 4 s are left at 11. The stop only adds to the words
    // and turns the buttons off; the phase changes when the recorder exits.
    EXPECT_EQ(panel.view(11).status, "Recording starts in 4 s, stopping");
    EXPECT_EQ(buttons(panel.view(11)), "-----");
    panel.exited(0, "stopped before the recording began; nothing was recorded");
    EXPECT_EQ(panel.view(12).phase, Phase::Idle);
    EXPECT_EQ(buttons(panel.view(12)), "R---C");
  }
  {
    SCOPED_TRACE("a recorder that begins before the window's count ends records at once");
    RecorderPanel panel;
    ASSERT_TRUE(panel.record(3, 10));
    panel.launched(true, 10);
    // The window's own count would run until 13; the store's word that recording began at 12 goes
    // before it.
    panel.read(recording(12, 12), 12);
    EXPECT_EQ(panel.view(12).status, "Recording 0:00");
  }
  {
    SCOPED_TRACE("a recorder that cannot be started");
    RecorderPanel panel;
    ASSERT_TRUE(panel.record(0, 10));
    // The failure is shown straight from the failed launch, with no exit to wait for, and
    // recording can be tried again.
    panel.launched(false, 10, "scr-broadcast was not found");
    EXPECT_EQ(panel.view(10).failure, "scr-broadcast was not found");
    EXPECT_EQ(buttons(panel.view(10)), "R---C");
  }
}
