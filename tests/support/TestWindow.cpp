// A plain window of one colour for the screen tests: shown on $DISPLAY at a
// given place and size, its id printed on stdout; it stays until killed.
// With --animate its colour changes 60 times a second: a screen that always
// moves, for the benchmarks.
//
//   scr_test_window X Y WIDTH HEIGHT RRGGBB [--animate]

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  bool animate = argc == 7 && std::string(argv[6]) == "--animate";
  if (argc != 6 && !animate) {
    std::fprintf(stderr, "usage: scr_test_window X Y WIDTH HEIGHT RRGGBB [--animate]\n");
    return 2;
  }
  int number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "scr_test_window: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // A 24-bit TrueColor screen takes the colour as the pixel value.
  uint32_t values[] = {static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 16)), 1};
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(std::atoi(argv[1])),
                    static_cast<int16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                    static_cast<uint16_t>(std::atoi(argv[4])), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  // Mapped and drawn before the id is told.
  std::free(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  xcb_clear_area(c, 0, window, 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("0x%x\n", window);
  std::fflush(stdout);
  for (uint32_t frame = 0; animate; ++frame) {
    uint32_t colour = (frame * 0x030507u) & 0xffffffu;
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    xcb_flush(c);
    usleep(1'000'000 / 60);
  }
  for (;;) pause();
}
