#pragma once
// A notice's actions outlive the program that asked for it: a small program
// of ours (scr-notice-actions) posts the notice on a connection of its own,
// waits there for the user's choice (a server sends it only to whoever
// posted the notice) and runs the chosen action's program.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_notifications/NotifyCall.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

// The answering program: beside this program, or in its libexec folder when
// installed; absent when neither has it.
std::optional<std::string> noticeActionsProgram();

// Starts `program` to post `notice` and answer its `actions`, detached (its
// own session, no terminal), so that it outlives this process, and waits a
// few seconds at most for it to say whether the server showed the notice.
// Empty when it did; else what went wrong. With `after` above zero the
// helper posts the notice that much later, on its own, and says so as soon
// as it has found a notification server: the wait ends then, and this
// process need not outlive the delay. `helper` is given its process id
// (a removal before the notice is due ends it).
std::string postWithActions(const std::string& program, const NotifyCall& notice,
                            const std::vector<UNNotificationAction>& actions,
                            std::chrono::milliseconds after = std::chrono::milliseconds(0), pid_t* helper = nullptr);
