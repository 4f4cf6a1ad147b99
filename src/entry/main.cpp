/*
 * Hands the command line to NSExtensionMain and exits with its result.
 */
#include "host/NSExtensionMain.h"

int main(int argc, char* argv[]) { return NSExtensionMain(argc, argv); }
