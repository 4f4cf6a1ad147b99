#pragma once
// The broadcast host behind scr-broadcast: reads the options, makes the one
// handler object of the extension's principal class (NSExtensionDeclarations.h),
// starts the broadcast, delivers samples until it ends, and exits.
//
// Exit status: 0 when the broadcast ended without an error, 1 when it ended
// with one, 2 for a bad command line or a source that cannot be opened, 3
// when the source was lost during the recording (what was recorded is
// saved, and the reason printed).
//
// The user's stop (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, --duration, or
// a source that ends) calls broadcastFinished on
// the main thread and waits for it. Further Ctrl-C while it finishes are
// answered with a note and otherwise ignored, so the file is always completed;
// kill -9 is the only way out, and it leaves the temporary file playable.
int NSExtensionMain(int argc, char** argv);
