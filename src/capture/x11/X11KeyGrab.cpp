/*
 * Grabs shortcut keys on an X11 root window and runs a callback when one is pressed. parseX11Key
 * turns a key's text into modifier bits and a keysym; X11KeyGrab::grab turns the keysym into this
 * keyboard's keycodes and asks the server for each one. The bindings that were granted then move,
 * with the connection, into an object whose thread in run() matches presses against them. The list
 * is complete before that thread starts and does not change afterwards, so it is read without a
 * lock; the stop flag is atomic.
 */
#include "capture/x11/X11KeyGrab.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "capture/x11/X11Display.h"
#include "host_apps/ShortcutKey.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StartThread.h"

namespace {

// Caps Lock and Num Lock must not turn a shortcut off: each key is grabbed
// with and without them, and they are ignored in a press.
constexpr uint16_t kGrabLockMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t kLocksIgnoredInAPress = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

// The keycodes of the display's keyboard that give `keysym` (on any level).
std::vector<xcb_keycode_t> keycodesGiving(xcb_connection_t* connection, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_keycode_t first = setup->min_keycode, last = setup->max_keycode;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
      xcb_get_keyboard_mapping_reply(connection,
                                     xcb_get_keyboard_mapping(connection, first, static_cast<uint8_t>(last - first + 1)),
                                     nullptr),
      &std::free);
  std::vector<xcb_keycode_t> found;
  if (!mapping) return found;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  // The counter is an int because an 8-bit keycode would wrap at 255 and the loop would not end
  // when the last code is 255.
  for (int code = first; code <= last; ++code) {
    for (int level = 0; level < perCode; ++level) {
      // The table is flat, one row of `perCode` keysyms for each keycode: with first 8 and 7 per
      // code, keycode 38 starts at (38 - 8) * 7 = 210.
      if (keysyms[(code - first) * perCode + level] == keysym) {
        found.push_back(static_cast<xcb_keycode_t>(code));
        break;
      }
    }
  }
  return found;
}

}  // namespace

// A character, when there is one, is itself the keysym; otherwise the function number counts from
// 1, so F5 gives 0xffbe + 4 = 0xffc2.
std::optional<X11Key> parseX11Key(const std::string& text, std::string& problem) {
  std::optional<ShortcutKey> parsed = parseShortcutKey(text, problem);
  if (!parsed) return std::nullopt;
  X11Key key;
  if (parsed->ctrl) key.modifiers |= XCB_MOD_MASK_CONTROL;
  if (parsed->alt) key.modifiers |= XCB_MOD_MASK_1;
  if (parsed->shift) key.modifiers |= XCB_MOD_MASK_SHIFT;
  if (parsed->super) key.modifiers |= XCB_MOD_MASK_4;
  // Latin-1 keysyms are the characters; XK_F1 on for the function keys.
  key.keysym = parsed->character ? static_cast<uint32_t>(parsed->character)
                                 : 0xffbe + static_cast<uint32_t>(parsed->function - 1);
  return key;
}

// What run() compares a press with. `modifiers` is kept without the lock bits, since those are
// taken out of the press too.
struct X11KeyGrab::Grabbed {
  std::vector<xcb_keycode_t> keycodes;
  uint16_t modifiers;
  std::function<void()> pressed;
};

std::unique_ptr<X11KeyGrab> X11KeyGrab::grab(const std::string& display, std::vector<Binding> bindings,
                                             std::vector<std::string>& refused, NSErrorRef& error) {
  xcb_screen_t* screen = nullptr;
  const char* fromEnvironment = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : fromEnvironment ? fromEnvironment : "";
  X11Connection connection = connectX11(name, &screen);
  if (xcb_connection_has_error(connection.get()) || !screen) {
    error = NSError::make("X11", 0, "Cannot reach the X11 display '" + name + "' for its keys");
    return nullptr;
  }
  std::vector<Grabbed> grabbed;
  for (Binding& binding : bindings) {
    std::vector<xcb_keycode_t> codes = keycodesGiving(connection.get(), binding.key.keysym);
    // A key this keyboard lacks skips the grabbing and leaves by the same path as a refused one;
    // only the warning differs.
    bool taken = codes.empty();
    std::vector<std::pair<xcb_keycode_t, uint16_t>> done;
    for (xcb_keycode_t code : codes) {
      for (uint16_t lock : kGrabLockMasks) {
        const uint16_t modifiers = binding.key.modifiers | lock;
        // The check waits for the server's answer, so a refusal is known here, before the next
        // combination is tried, and does not turn up later among the events.
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> failure(
            xcb_request_check(connection.get(), xcb_grab_key_checked(connection.get(), 1, screen->root, modifiers, code,
                                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            &std::free);
        if (failure) {
          taken = true;
          break;
        }
        done.emplace_back(code, modifiers);
      }
      if (taken) break;
    }
    if (taken) {
      // None of it, so that the key stays whole for the program that has it.
      for (auto [code, modifiers] : done) xcb_ungrab_key(connection.get(), code, screen->root, modifiers);
      // xcb only queues the ungrabs; the flush sends them now.
      xcb_flush(connection.get());
      refused.push_back(binding.name);
      logWarning(codes.empty() ? "the key " + binding.name + " is not on this keyboard; it is left out"
                               : "another program holds the key " + binding.name +
                                     "; it is left out (choose another, or bind the scr-host command to it in the "
                                     "desktop's own keyboard shortcuts)");
      continue;
    }
    grabbed.push_back({std::move(codes), binding.key.modifiers, std::move(binding.pressed)});
  }
  // From here the object owns the connection, and its destructor closes it, also when the thread
  // cannot be started.
  std::unique_ptr<X11KeyGrab> keys(new X11KeyGrab(connection.release(), std::move(grabbed)));
  NSErrorRef refusedThread;
  if (!startThread(keys->_thread, "that reads the shortcut keys", [raw = keys.get()] { raw->run(); }, refusedThread)) {
    error = refusedThread;
    return nullptr;
  }
  return keys;
}

X11KeyGrab::X11KeyGrab(void* connection, std::vector<Grabbed> grabbed)
    : _connection(connection), _grabbed(std::move(grabbed)) {}

// The thread uses the connection until it is joined, so closing comes last. The join can take the
// 100 ms of a poll, plus any `pressed` still running. A `pressed` must not destroy this object
// itself, as the thread would then join itself.
X11KeyGrab::~X11KeyGrab() {
  _stopping = true;
  if (_thread.joinable()) _thread.join();
  // The grabs end with the connection.
  xcb_disconnect(static_cast<xcb_connection_t*>(_connection));
}

void X11KeyGrab::run() {
  auto* connection = static_cast<xcb_connection_t*>(_connection);
  pollfd input{xcb_get_file_descriptor(connection), POLLIN, 0};
  while (!_stopping && !xcb_connection_has_error(connection)) {
    // Events are drained before the wait: xcb may have read some into its own queue already, while
    // it waited for the grabs' answers, and poll() would not report those.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // The low eight bits are the modifiers; pointer buttons lie above them. Control + Alt with
        // Num Lock on is 0x1c and becomes 0x0c, which equals the binding's own mask.
        const uint16_t modifiers = press->state & static_cast<uint16_t>(~kLocksIgnoredInAPress) & 0xff;
        // The loop goes on after a match, so two bindings of the same key both run.
        for (const Grabbed& key : _grabbed) {
          if (modifiers == key.modifiers &&
              std::find(key.keycodes.begin(), key.keycodes.end(), press->detail) != key.keycodes.end()) {
            key.pressed();
          }
        }
      }
      std::free(event);
    }
    ::poll(&input, 1, 100);
  }
}
