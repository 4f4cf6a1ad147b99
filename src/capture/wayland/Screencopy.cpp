/*
 * Copies one output of the compositor into a picture of its own, over a connection that lasts for
 * a single call. copyOutput runs the stages in a fixed order: bind the globals, choose the output
 * by size, ask what buffer a copy needs, make that buffer, request the copy, then take the rows
 * out. The listeners only note what arrives in Connection and its outputs, and each stage waits in
 * dispatchUntil for the note it needs. One deadline is shared by all those waits, so a slow stage
 * leaves less time for the next.
 */
#include "capture/wayland/Screencopy.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "wlr-screencopy-client.h"

namespace {

// How the compositor's shared-memory formats lie in memory.
std::optional<PixelFormat> pixelFormat(uint32_t format) {
  // The names give the channels from the highest byte of a little-endian 32-bit word to the
  // lowest, so memory holds them reversed: ARGB8888 lies as B, G, R, A. An X format shares its
  // alpha twin's layout, the fourth byte being filler.
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      return PixelFormat::BGRA;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      return PixelFormat::RGBA;
    case WL_SHM_FORMAT_RGBA8888:
    case WL_SHM_FORMAT_RGBX8888:
      return PixelFormat::ABGR;
    case WL_SHM_FORMAT_BGRA8888:
    case WL_SHM_FORMAT_BGRX8888:
      return PixelFormat::ARGB;
    default:
      return std::nullopt;
  }
}

struct Output {
  wl_output* proxy = nullptr;
  int width = 0, height = 0;  // the current mode's
  // The odd transforms are the quarter turns, 1 and 3 plain, 5 and 7 flipped, so hasSize tests
  // only the parity: a 1920x1080 mode with transform 1 matches a shared screen of 1080x1920.
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  // Its picture's size: a quarter turn swaps the sides.
  bool hasSize(int w, int h) const { return transform % 2 ? width == h && height == w : width == w && height == h; }
};

// The buffer a copy must be given; `stride` is in bytes. `given` stays false while every format
// offered is one pixelFormat does not know.
struct Offer {
  bool given = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
};

// One connection to the compositor, with what it offers and one copy.
struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  uint32_t managerVersion = 0;
  // Held by pointer because each Output is its listener's data: growth of the vector must not move
  // it.
  std::vector<std::unique_ptr<Output>> outputs;
  zwlr_screencopy_frame_v1* frame = nullptr;
  Offer offer;
  // Set by the frame's events and never cleared, so a Connection serves one copy only.
  bool offersDone = false, ready = false, failed = false;
  uint32_t flags = 0;

  // Proxies go before the display they belong to. Each is checked for null, since setup may have
  // stopped at any stage.
  ~Connection() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    for (auto& output : outputs) wl_output_destroy(output->proxy);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // Dispatches the compositor's events until `done` holds; false when the
  // connection broke or `deadline` passed first.
  bool dispatchUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      // Handlers run here, on the calling thread; an event already queued may satisfy `done`
      // without any wait.
      if (wl_display_dispatch_pending(display) < 0) return false;
      if (done()) break;
      // Nonzero means events are still queued; they must be dispatched before the socket may be
      // read. Once this succeeds, every path has to read or cancel.
      if (wl_display_prepare_read(display) != 0) continue;
      // Our requests must leave before the wait, or the compositor would have nothing to answer.
      // EAGAIN only means the socket is full for now.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{wl_display_get_fd(display), POLLIN, 0};
      // With less than a whole millisecond left, poll is skipped and the zero counts as a timeout.
      const int r = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
      if (r <= 0) {
        wl_display_cancel_read(display);
        // A signal only starts another pass, which works out the time left afresh.
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      // This only queues the events; the next pass dispatches them.
      if (wl_display_read_events(display) < 0) return false;
    }
    return true;
  }

  // Every global seen, and every output's mode.
  bool roundTrip(std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    // The compositor answers a sync after handling all requests sent before it, so once `done` is
    // set the events those requests caused have been dispatched too.
    wl_callback* sync = wl_display_sync(display);
    static const wl_callback_listener kDone = {[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(sync, &kDone, &done);
    const bool ok = dispatchUntil([&] { return done; }, deadline);
    // The listener points at the local `done`, so the callback must be gone before this returns,
    // also after a timeout.
    wl_callback_destroy(sync);
    return ok;
  }
};

const wl_output_listener kOutputEvents = {
    [](void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t transform) {
      static_cast<Output*>(data)->transform = transform;
    },
    [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
      // An output may list several modes; only the current one tells the picture's size.
      if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
      static_cast<Output*>(data)->width = width;
      static_cast<Output*>(data)->height = height;
    },
    [](void*, wl_output*) {},
    [](void*, wl_output*, int32_t) {},
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

const wl_registry_listener kRegistryEvents = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
      auto* c = static_cast<Connection*>(data);
      if (std::strcmp(interface, wl_shm_interface.name) == 0 && !c->shm) {
        c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && !c->manager) {
        // Capped at the newest version whose events kFrameEvents handles; offered also uses it to
        // know which event ends the offers.
        c->managerVersion = std::min<uint32_t>(version, 3);
        c->manager = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, c->managerVersion));
      } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto output = std::make_unique<Output>();
        // Version 2 at most, so the name and description events, which are newer, are not sent.
        output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 2)));
        wl_output_add_listener(output->proxy, &kOutputEvents, output.get());
        c->outputs.push_back(std::move(output));
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

const zwlr_screencopy_frame_v1_listener kFrameEvents = {
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
      auto* c = static_cast<Connection*>(data);
      // The first offer in a format we read.
      if (!c->offer.given && pixelFormat(format)) c->offer = {true, format, width, height, stride};
    },
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<Connection*>(data)->flags = flags; },
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) { static_cast<Connection*>(data)->ready = true; },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Connection*>(data)->failed = true; },
    [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Connection*>(data)->offersDone = true; },
};

// Shared memory the compositor copies into, mapped here too.
struct SharedBuffer {
  int fd = -1;
  void* data = MAP_FAILED;
  size_t bytes = 0;
  wl_buffer* buffer = nullptr;
  // Undoes whatever part of make succeeded.
  ~SharedBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data != MAP_FAILED) ::munmap(data, bytes);
    if (fd >= 0) ::close(fd);
  }
  bool make(wl_shm* shm, const Offer& offer) {
    // A 1920x1080 offer with a stride of 7680 takes 8,294,400 bytes.
    bytes = static_cast<size_t>(offer.stride) * offer.height;
    fd = ::memfd_create("scr-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return false;
    data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return false;
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(bytes));
    buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(offer.width), static_cast<int32_t>(offer.height),
                                       static_cast<int32_t>(offer.stride), offer.format);
    // The buffer keeps the pool's memory alive, so the pool itself is no longer needed.
    wl_shm_pool_destroy(pool);
    return buffer != nullptr;
  }
};

}  // namespace

namespace {

// Connects `c` and reads the compositor's globals and its outputs' modes.
bool connect(Connection& c, std::chrono::steady_clock::time_point deadline, std::string& why) {
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    why = std::string("no Wayland compositor to reach (") + std::strerror(errno) + ")";
    return false;
  }
  c.registry = wl_display_get_registry(c.display);
  // The outputs are bound by this listener during the first round trip, so their modes are sure to
  // have come only after a second.
  wl_registry_add_listener(c.registry, &kRegistryEvents, &c);
  // The globals, then the outputs' modes.
  if (!c.roundTrip(deadline) || !c.roundTrip(deadline)) {
    why = "the compositor did not answer in time";
    return false;
  }
  if (!c.manager || !c.shm) {
    why = "the compositor offers no screencopy";
    return false;
  }
  return true;
}

// The one output of the shared screen's size, or null with `why`.
Output* sharedOutput(Connection& c, CGSize size, std::string& why) {
  const int width = static_cast<int>(std::lround(size.width)), height = static_cast<int>(std::lround(size.height));
  Output* chosen = nullptr;
  for (auto& output : c.outputs) {
    if (!output->hasSize(width, height)) continue;
    // Size is all there is to tell outputs apart, so a second match is refused rather than risk a
    // picture of the wrong screen.
    if (chosen) {
      why = "the compositor has several outputs of the shared screen's size";
      return nullptr;
    }
    chosen = output.get();
  }
  if (!chosen) why = "no output of the compositor has the shared screen's size";
  return chosen;
}

// The buffer the compositor offers for a copy of `output`, once it is told.
bool offered(Connection& c, Output& output, bool cursor, std::chrono::steady_clock::time_point deadline,
             std::string& why) {
  // This only asks for a description of the buffer; nothing is copied until copyOutput sends the
  // copy request.
  c.frame = zwlr_screencopy_manager_v1_capture_output(c.manager, cursor ? 1 : 0, output.proxy);
  zwlr_screencopy_frame_v1_add_listener(c.frame, &kFrameEvents, &c);
  // Before version 3 the offer is the first and only event before the copy.
  if (!c.dispatchUntil([&] { return c.failed || (c.managerVersion >= 3 ? c.offersDone : c.offer.given); }, deadline) ||
      c.failed || !c.offer.given) {
    why = c.failed ? "the compositor refused the copy" : "the compositor offered no buffer in a format the recorder reads";
    return false;
  }
  // picture reads width * 4 bytes from each row, so a shorter stride would run past the row's end.
  // The limit on the width, tested first, keeps that product within 32 bits.
  const Offer& offer = c.offer;
  if (offer.width == 0 || offer.height == 0 || offer.width > 16384 || offer.height > 16384 ||
      offer.stride < offer.width * 4) {
    why = "the compositor offered a buffer of a size the recorder does not take";
    return false;
  }
  return true;
}

// The copied rows as a picture of our own, the right way up.
std::shared_ptr<CVPixelBuffer> picture(const Offer& offer, const SharedBuffer& shared, bool upsideDown,
                                       std::string& why) {
  // The format has a value here, because the listener keeps an offer only when pixelFormat knows
  // it.
  auto pixels = CVPixelBuffer::make(*pixelFormat(offer.format), static_cast<int>(offer.width), static_cast<int>(offer.height));
  if (!pixels) {
    why = "no memory for the copy";
    return nullptr;
  }
  // Row by row, since the two strides may differ. For an upside-down copy of 1080 rows, row 0
  // comes from row 1079.
  for (int row = 0; row < pixels->height; ++row) {
    const int from = upsideDown ? pixels->height - 1 - row : row;
    std::memcpy(pixels->planes[0] + static_cast<size_t>(row) * pixels->strides[0],
                static_cast<const uint8_t*>(shared.data) + static_cast<size_t>(from) * offer.stride, offer.width * 4u);
  }
  return pixels;
}

}  // namespace

std::shared_ptr<CVPixelBuffer> copyOutput(CGSize size, bool cursor, std::chrono::milliseconds timeout, std::string& why) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Connection c;
  if (!connect(c, deadline, why)) return nullptr;
  Output* output = sharedOutput(c, size, why);
  if (!output || !offered(c, *output, cursor, deadline, why)) return nullptr;
  // Declared after `c`, so it is destroyed first, while the display its wl_buffer belongs to is
  // still connected.
  SharedBuffer shared;
  if (!shared.make(c.shm, c.offer)) {
    why = std::string("no shared memory for the copy (") + std::strerror(errno) + ")";
    return nullptr;
  }
  zwlr_screencopy_frame_v1_copy(c.frame, shared.buffer);
  if (!c.dispatchUntil([&] { return c.ready || c.failed; }, deadline) || !c.ready) {
    why = c.failed ? "the compositor failed the copy" : "the copy did not come in time";
    return nullptr;
  }
  // The flags are sent before the ready event, so they are known by now.
  return picture(c.offer, shared, c.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT, why);
}
