#pragma once
// A notice's actions outlive the program that posted it: a small program of
// ours (scr-notice-actions) waits on the session bus for the user's choice on
// the notice and runs the chosen action's program.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_notifications/UNUserNotificationCenter.h"

// The answering program: beside this program, or in its libexec folder when
// installed; absent when neither has it.
std::optional<std::string> noticeActionsProgram();

// Starts `program` for notice `id`, detached (its own session, no terminal,
// stdio on /dev/null), so that it outlives this process.
void answerNoticeActions(const std::string& program, uint32_t id, const std::vector<UNNotificationAction>& actions);
