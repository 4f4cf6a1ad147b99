#include "platform/user_notifications/NoticeActions.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace {
// How long the helper may take to post the notice: the server's own answer
// is bounded by the helper's call timeout.
constexpr auto kAnswerPatience = std::chrono::seconds(5);
}  // namespace

std::optional<std::string> noticeActionsProgram() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // For a program at /opt/x/bin/app this tries /opt/x/bin/scr-notice-actions, then
  // /opt/x/libexec/scr-recorder/scr-notice-actions.
  for (const auto& candidate : {self.parent_path() / "scr-notice-actions",
                                self.parent_path().parent_path() / "libexec/scr-recorder/scr-notice-actions"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string postWithActions(const std::string& program, const NotifyCall& notice,
                            const std::vector<UNNotificationAction>& actions, std::chrono::milliseconds after,
                            pid_t* helper) {
  // scr-notice-actions [--after MILLISECONDS] NOTICE... -- [ACTION PROGRAM ARGUMENT]...
  std::vector<std::string> arguments{program};
  if (after.count() > 0) arguments.insert(arguments.end(), {"--after", std::to_string(after.count())});
  for (std::string& argument : notice.toArguments()) arguments.push_back(std::move(argument));
  for (const UNNotificationAction& action : actions) {
    arguments.insert(arguments.end(), {action.identifier, action.program, action.argument});
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::string("cannot start its helper: ") + std::strerror(errno);
  UniqueFd reading(answer[0]), writing(answer[1]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, writing.get(), 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: a terminal closing, or the signals meant for this
  // program, leave it be. The signals this program blocks are unblocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  writing.reset();
  if (rc != 0) return std::string("cannot start its helper: ") + std::strerror(rc);
  if (helper) *helper = pid;
  // It answers "shown ID" once the server has ("scheduled" once it found
  // one, for a notice due later), or why not.
  std::string said;
  pollfd wait{reading.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + kAnswerPatience;
  while (said.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      return "its helper did not answer within " + std::to_string(kAnswerPatience.count()) + " s";
    }
    char buffer[256];
    ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  if (said.rfind("shown ", 0) == 0 || said.rfind("scheduled\n", 0) == 0) return {};
  said = said.substr(0, said.find('\n'));
  return said.empty() ? "its helper ended without showing it" : said;
}
