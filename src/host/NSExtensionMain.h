#pragma once
// The broadcast host behind scr-broadcast: reads the options, makes the one
// handler object of the extension's principal class (NSExtensionDeclarations.h),
// runs the broadcast (Broadcast.h, which also gives the exit statuses), and
// exits.
//
// Every stop (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, scr-host stop,
// --duration, a source that ends) stops the source and then finishes the
// recording on the main thread, which waits for it. Further Ctrl-C while it
// finishes are answered with a note and otherwise ignored, so the file is
// always completed; kill -9 is the only way out, and it leaves the temporary
// file playable.

int NSExtensionMain(int argc, char** argv);
