#include "capture/x11/X11Grab.h"

#include "capture/RowSpans.h"
#include "platform/foundation/StartThread.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Rows of a new frame the X server touches in one request: 3 to 4 ms of
// the server's time at 2560 pixels a row on our machines.
constexpr int kTouchedRows = 96;

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// The bits a pixel takes in the server's images of `depth`.
int bitsPerPixel(xcb_connection_t* c, uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

// Draws `cursor` (premultiplied ARGB, `width` x `height`) over the BGRA
// `pixels` of `frameWidth` x `frameHeight` with its top left at `x`, `y`.
void drawOver(uint8_t* pixels, int stride, int frameWidth, int frameHeight, const uint32_t* cursor, int width,
              int height, int x, int y) {
  for (int row = std::max(0, -y); row < height && y + row < frameHeight; ++row) {
    uint8_t* to = pixels + static_cast<ptrdiff_t>(y + row) * stride;
    for (int column = std::max(0, -x); column < width && x + column < frameWidth; ++column) {
      uint32_t argb = cursor[row * width + column];
      unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = to + (x + column) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        unsigned colour = (argb >> (8 * channel)) & 0xff;
        pixel[channel] = static_cast<uint8_t>(std::min(255u, colour + (pixel[channel] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

}  // namespace

// A frame set aside for grabs: held from its grab until its pixel buffer is
// let go; a frame that is not held is free for the next grab.
struct X11Grab::Frame {
  uint8_t* memory = nullptr;    // shared with the X server; null: the server's reply holds the picture
  uint32_t segment = 0;         // the X server's name for `memory`
  std::atomic<bool> held{false};  // taken by the grabbing thread, freed by whoever lets the picture go
  ~Frame() {
    // The X server lets go of its side when the connection closes.
    if (memory) shmdt(memory);
  }
};

struct X11Grab::Frames {
  std::vector<std::unique_ptr<Frame>> all;
  Frame* take() {
    for (auto& frame : all) {
      if (!frame->held.exchange(true, std::memory_order_acquire)) return frame.get();
    }
    return nullptr;
  }
};

std::unique_ptr<X11Grab> X11Grab::open(const std::string& display, std::optional<uint32_t> window,
                                       const std::string& what, NSErrorRef& error) {
  std::unique_ptr<X11Grab> grab(new X11Grab());
  grab->_what = what;
  xcb_screen_t* screen = nullptr;
  grab->_connection = connectX11(display, &screen);
  xcb_connection_t* c = grab->_connection.get();
  auto fail = [&](const std::string& why) {
    error = NSError::make(SCRMediaErrorDomain, 0, "Cannot capture " + what + ": " + why);
    return nullptr;
  };
  if (xcb_connection_has_error(c)) return fail("the X server does not answer");
  if (!screen) return fail("the display has no such screen");
  grab->_root = screen->root;
  grab->_drawable = window ? *window : grab->_root;
  grab->_isWindow = window.has_value();

  auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, grab->_drawable), nullptr));
  if (!geometry) return fail(window ? "there is no such window" : "the screen cannot be read");
  if (bitsPerPixel(c, geometry->depth) != 32 || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return fail("its pixels are not 32 bits; only such displays can be captured");
  }
  grab->_area = {geometry->width, geometry->height, 0, 0};
  grab->_wholeScreen = !window;
  grab->_screenWidth = screen->width_in_pixels;
  grab->_screenHeight = screen->height_in_pixels;
  if (window) {
    auto place = owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, *window, screen->root, 0, 0), nullptr));
    if (place) {
      grab->_placeX = place->dst_x;
      grab->_placeY = place->dst_y;
    }
  }

  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (fixes && fixes->present) {
    // The server answers cursor requests only once the version is agreed.
    auto version = owned(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    grab->_cursorKnown = version != nullptr;
  }
  // A window's picture is followed about the screen: what was drawn in it is
  // not told (every row is converted).
  if (!window && grab->_cursorKnown) grab->_damage = X11Damage::watch(c, grab->_root);
  return grab;
}

X11Grab::~X11Grab() {
  if (_grower.joinable()) _grower.join();
}

bool X11Grab::prepareFrames(int count, int most, bool cursor, NSErrorRef& error) {
  _framesInUse = count;
  _cursor = cursor;
  _mostFrames = most;
  _frames = std::make_shared<Frames>();
  const xcb_query_extension_reply_t* shared = xcb_get_extension_data(_connection.get(), &xcb_shm_id);
  _sharing = shared && shared->present;
  for (int i = 0; i < count; ++i) {
    auto frame = makeFrame(error);
    if (!frame) return false;
    _frames->all.push_back(std::move(frame));
  }
  return true;
}

std::unique_ptr<X11Grab::Frame> X11Grab::makeFrame(NSErrorRef& error) {
  xcb_connection_t* c = _connection.get();
  auto frame = std::make_unique<Frame>();
  const size_t size = static_cast<size_t>(_area.width) * _area.height * 4;
  if (_sharing) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* memory = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
      error = NSError::make(SCRMediaErrorDomain, 0,
                            "Cannot capture " + _what + ": no shared memory for a frame of " +
                                std::to_string(size >> 20) + " MiB (" + std::strerror(errno) + ")");
      return nullptr;
    }
    frame->segment = xcb_generate_id(c);
    auto refused = owned(xcb_request_check(c, xcb_shm_attach_checked(c, frame->segment, id, 0)));
    // Attached on both sides (or refused): the segment goes once both let go.
    shmctl(id, IPC_RMID, nullptr);
    if (refused) {
      // A server on another machine cannot see our memory: it answers with
      // the picture instead.
      shmdt(memory);
      _sharing = false;
    } else {
      frame->memory = static_cast<uint8_t*>(memory);
      // Each side first touches the pages of a new frame at a cost (50 to
      // 75 ms on our side and 45 to 65 on the server's at 2560x1440): both
      // pay it here, not in a recorded grab. The server is asked strip by
      // strip, so that a grab asked meanwhile waits for one strip at most.
      std::memset(frame->memory, 0, size);
      for (int top = 0; top < _area.height; top += kTouchedRows) {
        int rows = std::min(kTouchedRows, _area.height - top);
        uint32_t offset = static_cast<uint32_t>(top) * _area.width * 4;
        std::free(xcb_shm_get_image_reply(c,
                                          xcb_shm_get_image(c, _drawable, _area.x, _area.y + top, _area.width, rows,
                                                            ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, frame->segment, offset),
                                          nullptr));
      }
    }
  }
  return frame;
}

void X11Grab::growFrames() {
  // A grower that is done is joined, and its frame taken, by the next grab.
  if (_grower.joinable() || static_cast<int>(_frames->all.size()) >= _mostFrames) return;
  _growing.store(true, std::memory_order_release);
  NSErrorRef refused;
  bool started = startThread(_grower, "that makes a frame", [this] {
    NSErrorRef noRoom;
    _grown = makeFrame(noRoom);
    _growing.store(false, std::memory_order_release);
  }, refused);
  if (!started) {
    // No thread for another frame: the recording goes on with those it has.
    _growing.store(false, std::memory_order_release);
    _mostFrames = static_cast<int>(_frames->all.size());
  }
}

void X11Grab::adoptGrownFrame() {
  if (_growing.load(std::memory_order_acquire) || !_grower.joinable()) return;
  _grower.join();
  if (_grown) {
    _frames->all.push_back(std::move(_grown));
  } else {
    // No memory for another frame: the recording goes on with those it has.
    _mostFrames = static_cast<int>(_frames->all.size());
  }
}

X11Grab::Area X11Grab::visiblePart() const {
  // Where the area lies on the screen, and so which part of it the server
  // can give: a window may lie partly off the screen, and a screen may have
  // shrunk under a region.
  int left = _area.x + (_isWindow ? _placeX : 0), top = _area.y + (_isWindow ? _placeY : 0);
  int x0 = std::max(left, 0), y0 = std::max(top, 0);
  int x1 = std::min(left + _area.width, _screenWidth), y1 = std::min(top + _area.height, _screenHeight);
  if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
  return {x1 - x0, y1 - y0, x0 - left, y0 - top};
}

void X11Grab::follow(const X11Grab::TargetAsked& asked, bool& gone) {
  xcb_connection_t* c = _connection.get();
  auto geometry = owned(xcb_get_geometry_reply(c, asked.geometry, nullptr));
  if (_isWindow) {
    auto place = owned(xcb_translate_coordinates_reply(c, asked.place, nullptr));
    auto screen = owned(xcb_get_geometry_reply(c, asked.screen, nullptr));
    gone = !geometry || !place;
    if (gone) return;
    _placeX = place->dst_x;
    _placeY = place->dst_y;
    if (screen) {
      _screenWidth = screen->width;
      _screenHeight = screen->height;
    }
    if (geometry->width != _area.width || geometry->height != _area.height) {
      _resizeTo = Area{geometry->width, geometry->height, 0, 0};
    }
    return;
  }
  gone = false;
  if (!geometry || (geometry->width == _screenWidth && geometry->height == _screenHeight)) return;
  _screenWidth = geometry->width;
  _screenHeight = geometry->height;
  // The whole screen follows its new size; a region keeps its own, and
  // what of it left the screen shows black.
  if (_wholeScreen) _resizeTo = Area{_screenWidth, _screenHeight, 0, 0};
}

X11Grab::TargetAsked X11Grab::askTarget() {
  xcb_connection_t* c = _connection.get();
  TargetAsked asked;
  asked.geometry = xcb_get_geometry(c, _drawable);
  if (_isWindow) {
    asked.place = xcb_translate_coordinates(c, _drawable, _root, 0, 0);
    asked.screen = xcb_get_geometry(c, _root);
  }
  return asked;
}

void X11Grab::resizeFrames() {
  if (!_resizeTo) return;
  _area = *_resizeTo;
  _resizeTo.reset();
  // The frames of the old size go once the writer lets them go; the grower's
  // frame, if any, is of the old size too.
  if (_grower.joinable()) _grower.join();
  _grown.reset();
  NSErrorRef noRoom;
  if (!prepareFrames(_framesInUse, _mostFrames, _cursor, noRoom)) {
    // No memory for frames of the new size: none are grabbed until there is.
    _frames = std::make_shared<Frames>();
  }
}

std::shared_ptr<CVPixelBuffer> X11Grab::grab(NSErrorRef& error) {
  resizeFrames();
  adoptGrownFrame();
  Frame* frame = _frames->take();
  if (!frame) {
    // The writer holds every frame: this grab is left out. Another frame is
    // made on a thread of its own, since touching its pages takes longer
    // than the time between grabs, and grabs go on with the frames the
    // writer lets go meanwhile.
    growFrames();
    return nullptr;
  }
  // Lets the frame go with the picture: the frames stay while any picture does.
  std::shared_ptr<const void> owner(frame, [frames = _frames](const void* taken) {
    static_cast<Frame*>(const_cast<void*>(taken))->held.store(false, std::memory_order_release);
  });
  auto pixels = std::make_shared<CVPixelBuffer>();
  pixels->format = PixelFormat::BGRA;
  pixels->width = _area.width;
  pixels->height = _area.height;
  pixels->strides[0] = _area.width * 4;

  // One round trip answers the picture, where the target is now, and the pointer.
  const Area part = visiblePart();
  // The same part in the drawable's coordinates: a window's own, the root's for the screen.
  const Area from{part.width, part.height, part.x + (_isWindow ? 0 : _area.x), part.y + (_isWindow ? 0 : _area.y)};
  TargetAsked target = askTarget();
  if (_damage) _damage->ask();
  xcb_generic_error_t* failure = nullptr;
  PointerAsked pointer;
  uint8_t* picture = nullptr;
  if (frame->memory) {
    picture = grabShared(*frame, part, from, pointer, failure);
    pixels->owner = owner;
  } else {
    picture = grabReplied(part, from, owner, *pixels, pointer, failure);
  }
  bool gone = false;
  follow(target, gone);
  std::optional<RowSpan> pointerRows = drawPointer(pointer, picture, pixels->strides[0]);
  if (_damage) noteChanges(*pixels, part, pointerRows);
  const bool refused = failure != nullptr;
  std::free(failure);
  if (xcb_connection_has_error(_connection.get()) || gone) {
    std::string why = gone ? "the window was closed" : "the X server closed the connection";
    error = NSError::make(SCRMediaErrorDomain, 0, "The capture of " + _what + " ended: " + why);
    return nullptr;
  }
  // A window that cannot be grabbed (unmapped, or moved between two grabs)
  // shows black meanwhile; a screen that refuses a grab (while it is
  // resized) leaves that frame out.
  if (refused && !_isWindow) return nullptr;
  pixels->planes[0] = picture;
  return pixels;
}

uint8_t* X11Grab::grabShared(Frame& frame, const Area& part, const Area& from, PointerAsked& pointer,
                             xcb_generic_error_t*& failure) {
  xcb_connection_t* c = _connection.get();
  xcb_shm_get_image_cookie_t asked{};
  if (part.width > 0) {
    asked = xcb_shm_get_image(c, _drawable, from.x, from.y, part.width, part.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              frame.segment, 0);
  }
  pointer = askPointer();
  bool got = part.width > 0 && owned(xcb_shm_get_image_reply(c, asked, &failure)) != nullptr;
  placeGrabbed(frame.memory, got ? part : Area{});
  return frame.memory;
}

uint8_t* X11Grab::grabReplied(const Area& part, const Area& from, std::shared_ptr<const void> owner,
                              CVPixelBuffer& pixels, PointerAsked& pointer, xcb_generic_error_t*& failure) {
  xcb_connection_t* c = _connection.get();
  xcb_get_image_cookie_t asked{};
  if (part.width > 0) {
    asked = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, _drawable, from.x, from.y, part.width, part.height, ~0u);
  }
  pointer = askPointer();
  auto image = part.width > 0 ? owned(xcb_get_image_reply(c, asked, &failure)) : owned<xcb_get_image_reply_t>(nullptr);
  bool got = image && xcb_get_image_data_length(image.get()) >= part.width * 4 * part.height;
  if (got && part.width == _area.width && part.height == _area.height) {
    // The reply is the picture's memory; the frame only counts it.
    uint8_t* picture = xcb_get_image_data(image.get());
    pixels.owner = std::shared_ptr<const void>(image.release(),
                                               [owner](const void* data) { std::free(const_cast<void*>(data)); });
    return picture;
  }
  // The reply holds a part or nothing: the picture is a buffer of the
  // whole size with the part in its place.
  auto buffer = std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(pixels.strides[0]) * _area.height]);
  if (got) std::memcpy(buffer.get(), xcb_get_image_data(image.get()), static_cast<size_t>(part.width) * 4 * part.height);
  placeGrabbed(buffer.get(), got ? part : Area{});
  pixels.owner = std::shared_ptr<const void>(buffer.get(), [buffer, owner](const void*) {});
  return buffer.get();
}

void X11Grab::placeGrabbed(uint8_t* memory, const Area& part) const {
  const size_t stride = static_cast<size_t>(_area.width) * 4;
  if (part.width == _area.width && part.height == _area.height) return;  // the whole picture, in place
  // The part came packed at the start; its rows move to their places, the
  // last first, since each lies at or after where it came from.
  for (int row = part.height - 1; row >= 0; --row) {
    uint8_t* to = memory + (part.y + row) * stride + static_cast<size_t>(part.x) * 4;
    const uint8_t* from = memory + static_cast<size_t>(row) * part.width * 4;
    std::memmove(to, from, static_cast<size_t>(part.width) * 4);
    std::memset(memory + (part.y + row) * stride, 0, static_cast<size_t>(part.x) * 4);
    std::memset(to + static_cast<size_t>(part.width) * 4, 0, stride - static_cast<size_t>(part.x + part.width) * 4);
  }
  std::memset(memory, 0, static_cast<size_t>(part.y) * stride);
  std::memset(memory + static_cast<size_t>(part.y + part.height) * stride, 0,
              static_cast<size_t>(_area.height - part.y - part.height) * stride);
}

X11Grab::PointerAsked X11Grab::askPointer() {
  PointerAsked asked;
  if (!_cursor || !_cursorKnown) return asked;
  xcb_connection_t* c = _connection.get();
  asked.asked = true;
  asked.image = xcb_xfixes_get_cursor_image(c);
  // The pointer's place is on the screen; a window's picture starts where the window is.
  if (_isWindow) asked.place = xcb_translate_coordinates(c, _drawable, _root, 0, 0);
  return asked;
}

void X11Grab::noteChanges(CVPixelBuffer& pixels, const Area& part, std::optional<RowSpan> pointer) {
  std::optional<std::vector<RowSpan>> drawn = _damage->drawnRows();
  const bool whole = part.width == _area.width && part.height == _area.height;
  const bool same = _lastArea && _lastArea->x == _area.x && _lastArea->y == _area.y &&
                    _lastArea->width == _area.width && _lastArea->height == _area.height;
  pixels.sequence = ++_sequence;
  if (drawn && whole && same) {
    std::vector<RowSpan> rows;
    for (const RowSpan& span : *drawn) {
      RowSpan inArea{std::max(span.top - _area.y, 0), std::min(span.bottom - _area.y, _area.height)};
      if (inArea.top < inArea.bottom) rows.push_back(inArea);
    }
    if (pointer) rows.push_back(*pointer);
    if (_lastPointer) rows.push_back(*_lastPointer);
    pixels.changedRows = mergedRowSpans(std::move(rows));
  } else {
    pixels.changedRows = {{0, _area.height}};
  }
  _lastArea = whole ? std::optional<Area>(_area) : std::nullopt;
  _lastPointer = pointer;
}

std::optional<RowSpan> X11Grab::drawPointer(const PointerAsked& asked, uint8_t* pixels, int stride) {
  if (!asked.asked) return std::nullopt;
  xcb_connection_t* c = _connection.get();
  auto cursor = owned(xcb_xfixes_get_cursor_image_reply(c, asked.image, nullptr));
  int originX = _area.x, originY = _area.y;
  if (_isWindow) {
    auto place = owned(xcb_translate_coordinates_reply(c, asked.place, nullptr));
    if (!place) return std::nullopt;
    originX += place->dst_x;
    originY += place->dst_y;
  }
  if (!cursor || !pixels) return std::nullopt;
  const int top = cursor->y - cursor->yhot - originY;
  drawOver(pixels, stride, _area.width, _area.height, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()),
           cursor->width, cursor->height, cursor->x - cursor->xhot - originX, top);
  RowSpan rows{std::max(top, 0), std::min(top + static_cast<int>(cursor->height), _area.height)};
  if (rows.top >= rows.bottom) return std::nullopt;
  return rows;
}
