#include "platform/user_notifications/NoticeActions.h"
#include "platform/foundation/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

std::optional<std::string> noticeActionsProgram() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  for (const auto& candidate : {self.parent_path() / "scr-notice-actions",
                                self.parent_path().parent_path() / "libexec/scr-recorder/scr-notice-actions"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

void answerNoticeActions(const std::string& program, uint32_t id, const std::vector<UNNotificationAction>& actions) {
  // scr-notice-actions ID [ACTION PROGRAM ARGUMENT]...
  std::vector<std::string> arguments{program, std::to_string(id)};
  for (const UNNotificationAction& action : actions) {
    arguments.insert(arguments.end(), {action.identifier, action.program, action.argument});
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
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
  if (rc != 0) logWarning(std::string("the notice's actions will not answer: ") + std::strerror(rc));
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
}
