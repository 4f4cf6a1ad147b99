#include "host/NSExtensionMain.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "capture/SourceList.h"
#include "host/Broadcast.h"
#include "host/BroadcastOptions.h"
#include "host/NSExtensionDeclarations.h"
#include "host/StopSignals.h"

namespace {

// What the whole process keeps to while it records. Before any thread is
// made, since threads inherit the blocked signals.
void prepareTheProcess() {
  // Only the watcher sees the stop signals.
  StopSignals::blockInEveryThread();
  // A reader of stderr that went away must not end a recording: a failed
  // write of a message is only a lost message.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) must fail the write, which the writer
  // reports and survives, rather than kill the process with the file
  // unfinished.
  signal(SIGXFSZ, SIG_IGN);
  // The H.264 encoder asks for huge pages for its frames, and each 2 MiB page
  // is backed in full where a frame fills only part of it: about 4 MiB of a
  // recording's memory held for nothing. Small pages cost no measurable time.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

}  // namespace

int NSExtensionMain(int argc, char** argv) {
  int exitCode = 0;
  std::optional<BroadcastOptions> options = parseBroadcastOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  if (!NSExtensionPrincipalClass::registered()) {
    std::fprintf(stderr, "scr-broadcast: the extension declares no principal class\n");
    return 1;
  }
  prepareTheProcess();
  if (options->listSources) return printSourceList(stdout);
  Broadcast broadcast(std::move(*options));
  return broadcast.run();
}
