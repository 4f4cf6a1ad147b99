/*
 * Hands out by reference the screen that platform::mainScreen() returns; none is kept here.
 */
#include "platform/broadcast/UIScreen.h"

#include "platform/foundation/Platform.h"

UIScreen& UIScreen::mainScreen() { return platform::mainScreen(); }
