// A pointer for a headless wlroots compositor, which has no input devices:
// adds a virtual pointer to the seat, moves it to X,Y on the output (of
// WIDTHxHEIGHT) and clicks BUTTON (left or right) there, then keeps the
// device until it is ended (a menu the click opened would close with it).
//
//   scr_test_pointer WIDTHxHEIGHT X Y left|right

#include <linux/input-event-codes.h>
#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "virtual-pointer-client.h"

namespace {

wl_seat* seat = nullptr;
zwlr_virtual_pointer_manager_v1* manager = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}
void globalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {global, globalRemoved};

uint32_t now() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Lets the compositor and its clients take in what was sent: the clients
// learn of the new device and bind their pointers before the first event.
void settle(wl_display* display) {
  wl_display_roundtrip(display);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

}  // namespace

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  if (argc != 5 || std::sscanf(argv[1], "%ux%u", &width, &height) != 2 ||
      (std::strcmp(argv[4], "left") != 0 && std::strcmp(argv[4], "right") != 0)) {
    std::fprintf(stderr, "usage: scr_test_pointer WIDTHxHEIGHT X Y left|right\n");
    return 2;
  }
  const unsigned x = static_cast<unsigned>(std::atoi(argv[2])), y = static_cast<unsigned>(std::atoi(argv[3]));
  const uint32_t button = std::strcmp(argv[4], "left") == 0 ? BTN_LEFT : BTN_RIGHT;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "scr_test_pointer: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!seat || !manager) {
    std::fprintf(stderr, "scr_test_pointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  settle(display);
  zwlr_virtual_pointer_v1_motion_absolute(pointer, now(), x, y, width, height);
  zwlr_virtual_pointer_v1_frame(pointer);
  settle(display);
  zwlr_virtual_pointer_v1_button(pointer, now(), button, WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_flush(display);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  zwlr_virtual_pointer_v1_button(pointer, now(), button, WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  std::printf("clicked\n");
  std::fflush(stdout);
  // Until ended, or until the compositor goes.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  pollfd watch = {wl_display_get_fd(display), POLLIN, 0};
  while (true) {
    timespec tick = {0, 200 * 1000 * 1000};
    if (sigtimedwait(&ending, nullptr, &tick) > 0) break;
    if (poll(&watch, 1, 0) > 0 && wl_display_dispatch(display) < 0) break;
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
