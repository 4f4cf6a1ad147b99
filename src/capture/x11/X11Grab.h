#pragma once
// Grabs an X11 screen, a part of it or one window into BGRA frames at their
// native size, with the pointer drawn in. Frames come from a fixed set of
// shared-memory buffers (MIT-SHM: the X server copies the picture straight
// into them), or, where the server shares no memory with us (a display
// across the network), from the server's reply.
//
// Threads: one thread grabs; the frames it gives may be let go on any thread,
// also after the grabber is gone. A frame added to the set is made on a
// thread of its own.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/x11/X11Damage.h"
#include "capture/x11/X11Display.h"
#include "platform/foundation/NSError.h"
#include "platform/media/CMSampleBuffer.h"

class X11Grab {
 public:
  struct Area {
    int width = 0, height = 0, x = 0, y = 0;
  };
  // Connects to `display` and takes its screen, or `window` when given. Null
  // with `error` ("Cannot capture WHAT: why") when the display does not
  // answer, the window does not exist or the pixels are not 32 bits.
  static std::unique_ptr<X11Grab> open(const std::string& display, std::optional<uint32_t> window,
                                       const std::string& what, NSErrorRef& error);
  // The size of what is grabbed: the screen or window, or the area it was
  // restricted to.
  int width() const { return _area.width; }
  int height() const { return _area.height; }
  // Grabs only `area` of the screen or window (within its size), from here on.
  void restrictTo(Area area) {
    _area = area;
    _wholeScreen = false;
  }
  ~X11Grab();
  // Sets aside `count` frames, each page touched by us and by the X server
  // (a grab into each), so that none is first touched in the middle of a
  // recording, and lets the set grow to `most`
  // when a grab finds every frame held; false with `error` when the memory
  // cannot be had or shared.
  bool prepareFrames(int count, int most, bool cursor, NSErrorRef& error);

  // The current picture in a frame of its own, held until the pixel buffer
  // is let go. Null when every frame is held (nothing grabbed; a frame is
  // added meanwhile if the set may grow), when the screen refused the grab
  // (while it is resized), or with `error` set when the display closed or
  // the window was destroyed.
  //
  // The capture follows what it records: a window that is resized gives
  // frames of its new size from the next grab on, and so does the whole
  // screen; what lies off the screen (a window moved partly off it, a
  // region the screen shrank under) is black, and so is a window while it
  // cannot be grabbed (unmapped).
  std::shared_ptr<CVPixelBuffer> grab(NSErrorRef& error);

 private:
  struct Frame;
  struct Frames;
  // The requests for the pointer's image and a window's place on the
  // screen, sent with the picture's so that one round trip answers all.
  struct PointerAsked {
    bool asked = false;
    xcb_xfixes_get_cursor_image_cookie_t image{};
    xcb_translate_coordinates_cookie_t place{};
  };
  // The requests for where the target is now, sent with the picture's.
  struct TargetAsked {
    xcb_get_geometry_cookie_t geometry{};  // of the drawable
    xcb_translate_coordinates_cookie_t place{};  // a window's place on the screen
    xcb_get_geometry_cookie_t screen{};    // the screen's, for a window
  };
  X11Grab() = default;
  TargetAsked askTarget();
  // Takes the answers to `asked`: the window's place and size, the screen's
  // size; `gone` when the window was destroyed.
  void follow(const TargetAsked& asked, bool& gone);
  // The part of the area that lies on the screen, in the area's coordinates.
  Area visiblePart() const;
  // Send the request for `part` of the area (at `from` in the drawable),
  // then the pointer's (into `pointer`), and take the picture: into
  // `frame`'s shared memory, or into a reply of its own (copied into a
  // buffer of the whole size when it holds less), which `pixels` then owns
  // along with `owner`. The picture's memory; `failure` what the server
  // said when it refused (the caller frees it).
  uint8_t* grabShared(Frame& frame, const Area& part, const Area& from, PointerAsked& pointer,
                      xcb_generic_error_t*& failure);
  uint8_t* grabReplied(const Area& part, const Area& from, std::shared_ptr<const void> owner, CVPixelBuffer& pixels,
                       PointerAsked& pointer, xcb_generic_error_t*& failure);
  // Moves a part grabbed packed at the start of `memory` to its place in a
  // picture of the area's size, black around it (all black for no part).
  void placeGrabbed(uint8_t* memory, const Area& part) const;
  // Makes frames of the size the target changed to, if it did.
  void resizeFrames();
  PointerAsked askPointer();
  // Takes the answers to `asked`, and draws the pointer over `pixels`
  // unless they are null (the grab failed).
  // The rows it was drawn over, if it was.
  std::optional<RowSpan> drawPointer(const PointerAsked& asked, uint8_t* pixels, int stride);
  // Tells `pixels` (the frame grabbed of `part`) what changed since the grab
  // before: the rows drawn on and those of the pointer, then and now; every
  // row where that is not known (no DAMAGE, a window, an area that moved or
  // lies partly off the screen).
  void noteChanges(CVPixelBuffer& pixels, const Area& part, std::optional<RowSpan> pointer);
  // A new frame, its pages touched; null with `error` when there is no memory for it.
  std::unique_ptr<Frame> makeFrame(NSErrorRef& error);
  // Starts making one more frame on the grower thread, unless one is being
  // made or the set is at its most.
  void growFrames();
  // Takes the frame the grower made into the set, once it is done.
  void adoptGrownFrame();

  std::string _what;
  X11Connection _connection{nullptr, &xcb_disconnect};
  std::unique_ptr<X11Damage> _damage;  // the whole screen's, or a region's of it
  uint64_t _sequence = 0;              // frames told what changed
  std::optional<Area> _lastArea;       // what the grab before took, as a whole
  std::optional<RowSpan> _lastPointer;
  uint32_t _root = 0;
  uint32_t _drawable = 0;
  bool _isWindow = false;
  Area _area;
  bool _wholeScreen = true;         // no region: the area follows the screen's size
  int _screenWidth = 0, _screenHeight = 0;
  int _placeX = 0, _placeY = 0;     // a window's place on the screen
  std::optional<Area> _resizeTo;    // the size the target changed to
  bool _cursor = true;
  bool _cursorKnown = false;  // the server can tell the pointer's image
  bool _sharing = false;      // the server copies into our memory
  int _framesInUse = 0;
  int _mostFrames = 0;
  std::shared_ptr<Frames> _frames;
  std::thread _grower;
  std::atomic<bool> _growing{false};  // the grower is making `_grown`
  std::unique_ptr<Frame> _grown;
};
