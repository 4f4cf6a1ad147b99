#include "platform/broadcast/NSExtensionMain.h"

int main(int argc, char* argv[]) { return NSExtensionMain(argc, argv); }
