#pragma once
// Keys that work from anywhere on an X11 display: each is grabbed on the root
// window, so that the display gives its presses to us whichever window has
// the focus. A key that another program holds already is refused by the
// display; that key is left out with a warning that says what to do, and
// the others work.
//
// Threads: made and destroyed on one thread; the presses are read on a
// thread of the grab's own, which runs each key's `pressed` there.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/NSError.h"

struct X11Key {
  uint16_t modifiers = 0;  // XCB_MOD_MASK_* (Shift, Control, Mod1 = Alt, Mod4 = Super)
  uint32_t keysym = 0;
};

// A key in parseShortcutKey's words (host_apps/ShortcutKey.h), as the X11
// display knows it. Absent, with `problem` saying why, for anything else.
std::optional<X11Key> parseX11Key(const std::string& text, std::string& problem);

class X11KeyGrab {
 public:
  struct Binding {
    std::string name;  // as the user gave it, for the messages
    X11Key key;
    std::function<void()> pressed;
  };

  // Grabs each binding's key on `display` (empty: $DISPLAY). Absent, with
  // `error` set, when the display cannot be reached; a key another program
  // holds is left out with a warning, and `refused` gets its name.
  static std::unique_ptr<X11KeyGrab> grab(const std::string& display, std::vector<Binding> bindings,
                                          std::vector<std::string>& refused, NSErrorRef& error);
  ~X11KeyGrab();
  X11KeyGrab(const X11KeyGrab&) = delete;
  X11KeyGrab& operator=(const X11KeyGrab&) = delete;

 private:
  struct Grabbed;
  X11KeyGrab(void* connection, std::vector<Grabbed> grabbed);
  void run();

  void* const _connection;  // xcb_connection_t, kept out of this header
  std::vector<Grabbed> _grabbed;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};
