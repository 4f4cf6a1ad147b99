// A screen-cast portal backend for the tests: the desktop's side of
// org.freedesktop.impl.portal.ScreenCast, behind the real portal frontend,
// with a PipeWire video stream of a known picture instead of a desktop.
//
//   scr_test_portal NAME [--size WxH] [--fps N] [--format BGRx|RGBx|RGBA|BGRA|xRGB]
//                   [--answer 0|1|2] [--frames N] [--refuse-restore] [--fail-restore]
//                   [--cursor-modes N] [--still-after N] [--window-crop N]
//                   [--fail-starts N] [--exit-at-start] [--pointer N]
//   scr_test_portal --as-frontend bad-type|code-77|no-handle|handle-type [--asleep]
//
// The picture: four quadrants, red, green, blue and white from the top left
// clockwise... (top right green, bottom left blue, bottom right white), and a
// black 64x64 square that moves 8 pixels a frame along the middle. Each
// frame's header carries its time on the monotonic clock.
//
// It tells on stdout what the portal asked of it: "ready", "select types=T
// cursor=C persist=P", then "dialog" or "restored", "start", and "ended"
// after --frames frames, when it stops the stream as a user would stop
// sharing. --answer 1 is a cancelled dialog, 2 a failure. --refuse-restore
// asks again instead of restoring a kept choice; --fail-restore fails the
// selection ("refused") when it was given one, as a desktop may.
// --still-after N sends N frames, then changes the stream to half the size,
// which takes back every buffer, as a desktop does when a monitor's size
// changes, and sends nothing more: the screen is still. It says "resized".
// --pointer N shows a pointer, a 24x24 magenta square pointing from (4, 4)
// in it, at (60, 50) for N frames; then the picture stops changing and the
// pointer moves to (240, 170), which a buffer without a picture tells (as
// GNOME's does when only the pointer moves; it says "pointer moved");
// nothing more comes. The pointer
// goes as the portal was asked: beside the picture (cursor_mode 4:
// SPA_META_Cursor, its image in the first buffer with room for it), drawn in (2) or
// left out (1). Each buffer marks what changed (SPA_META_VideoDamage): the
// square's rows, which the pointer's are not.
// --fail-starts N answers the first N Starts at once with 2, as KDE's
// backend does while it does not know the desktop's screens yet (for a
// moment after it started), saying "no screens". --exit-at-start exits
// when asked to start, without answering, as a backend that crashes does.
// --window-crop N shares a window as GNOME does: buffers of the stream's
// size, black but for the window, whose rectangle each buffer marks
// (SPA_META_VideoCrop), with the rows that changed since the buffer before
// (SPA_META_VideoDamage, in the buffer's rows). The window is the picture
// above at half the stream's size, at (16, height / 4); after N frames it
// grows to three quarters.
//
// --as-frontend stands in for the portal frontend itself, whose answers the
// real one always gets right: it answers CreateSession with a Response that
// has arguments of the wrong types (bad-type), an unknown code (code-77), no
// session handle (no-handle) or a handle that is not a string (handle-type).
// With --asleep it also takes a backend's name and starts as
// xdg-desktop-portal-wlr 0.7 does: it reads the first call while it makes
// calls of its own (here a second later, so that the recorder's first call
// has come), then waits for its socket before it looks at what it read: it
// answers only once something more arrives.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/props.h>
#include <systemd/sd-bus.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The portal's cursor modes, and the pointer of --pointer.
constexpr uint32_t kPointerDrawnIn = 2, kPointerBeside = 4;
constexpr int kPointerSide = 24, kPointerHotspot = 4;
constexpr int kPointerMetaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4;

struct Portal {
  int width = 320, height = 240, fps = 30;
  spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
  uint32_t answer = 0;
  long frames = -1;  // -1: for ever
  long stillAfter = -1;  // -1: never
  bool resized = false;
  bool refuseRestore = false;
  bool failRestore = false;
  uint32_t cursorModes = 3;  // hidden and embedded
  long growAfter = -1;       // -1: the whole buffer is the picture
  uint32_t grants = 0;
  uint32_t cursorMode = 0;  // as SelectSources asked
  long pointerAfter = -1;   // --pointer N; -1: no pointer
  long failStarts = 0;  // Starts that fail as if no screen were known yet
  long failedStarts = 0;
  bool exitAtStart = false;

  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_hook listener{};
  std::atomic<uint32_t> node{SPA_ID_INVALID};
  long sent = 0;
  bool pointerImageSent = false;  // the pointer's image went out, in a buffer with room for it
  bool ended = false;
};

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void paintPicture(spa_video_format format, int width, int height, uint8_t* pixels, int stride, long n);

// The window's rectangle in the buffer for frame `n`, with --window-crop.
spa_region windowArea(const Portal& p, long n) {
  const bool grown = n >= p.growAfter;
  return SPA_REGION(16, p.height / 4, static_cast<uint32_t>(grown ? p.width * 3 / 4 : p.width / 2),
                    static_cast<uint32_t>(grown ? p.height * 3 / 4 : p.height / 2));
}

// Writes the picture of frame `n` into a buffer of `stride` bytes a row:
// the whole buffer, or with --window-crop the window's area of it.
void paint(const Portal& p, uint8_t* pixels, int stride, long n) {
  if (p.growAfter >= 0) {
    const spa_region area = windowArea(p, n);
    std::memset(pixels, 0, static_cast<size_t>(stride) * p.height);
    paintPicture(p.format, static_cast<int>(area.size.width), static_cast<int>(area.size.height),
                 pixels + static_cast<size_t>(area.position.y) * stride + area.position.x * 4, stride, n);
    return;
  }
  paintPicture(p.format, p.width, p.height, pixels, stride, n);
}

void paintPicture(spa_video_format format, int width, int height, uint8_t* pixels, int stride, long n) {
  // Byte offsets of red, green and blue in a pixel of the format.
  int r = 2, g = 1, b = 0;
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, b = 2; break;
    case SPA_VIDEO_FORMAT_xRGB: r = 1, g = 2, b = 3; break;
    default: break;
  }
  int squareX = static_cast<int>((n * 8) % (width - 64)), squareY = height / 2 - 32;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      uint8_t* px = row + x * 4;
      bool top = y < height / 2, left = x < width / 2;
      uint8_t red = (top && left) || (!top && !left) ? 255 : 0;
      uint8_t green = (top && !left) || (!top && !left) ? 255 : 0;
      uint8_t blue = !top ? 255 : 0;
      if (x >= squareX && x < squareX + 64 && y >= squareY && y < squareY + 64) red = green = blue = 0;
      px[0] = px[1] = px[2] = px[3] = 255;
      px[r] = red, px[g] = green, px[b] = blue;
    }
  }
}

// The window's rectangle, and the rows of the buffer that changed: the
// moving square's, or all of the window's when it grew.
void markWindow(const Portal& p, spa_buffer* spa) {
  const spa_region area = windowArea(p, p.sent);
  if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(spa, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    crop->region = area;
  }
  auto* damage = static_cast<spa_meta*>(spa_buffer_find_meta(spa, SPA_META_VideoDamage));
  if (!damage || damage->size < 2 * sizeof(spa_meta_region)) return;
  auto* regions = static_cast<spa_meta_region*>(damage->data);
  const bool grew = p.sent == 0 || p.sent == p.growAfter;
  const int squareTop = area.position.y + static_cast<int>(area.size.height) / 2 - 32;
  regions[0].region = grew ? area : SPA_REGION(area.position.x, squareTop, area.size.width, 64u);
  regions[1].region = SPA_REGION(0, 0, 0u, 0u);  // the end of the list
}

// The buffer's time on the monotonic clock, and its number.
void stamp(const Portal& p, spa_buffer* spa) {
  if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    header->pts = SPA_TIMESPEC_TO_NSEC(&now);
    header->flags = 0;
    header->seq = static_cast<uint64_t>(p.sent);
    header->dts_offset = 0;
  }
}

// With --pointer: where it is in frame `n`, and whether that frame carries
// it alone.
spa_point pointerAt(const Portal& p, long n) { return n < p.pointerAfter ? SPA_POINT(60, 50) : SPA_POINT(240, 170); }
bool pointerAlone(const Portal& p, long n) { return n == p.pointerAfter && p.cursorMode == kPointerBeside; }

// The pointer drawn into the picture, as a desktop does when asked to.
void embedPointer(const Portal& p, uint8_t* pixels, int stride, long n) {
  const spa_point at = pointerAt(p, n);
  for (int y = 0; y < kPointerSide; ++y) {
    for (int x = 0; x < kPointerSide; ++x) {
      uint8_t* px = pixels + static_cast<size_t>(at.y - kPointerHotspot + y) * stride + (at.x - kPointerHotspot + x) * 4;
      px[0] = px[2] = 255, px[1] = 0;  // magenta in any of the orders
    }
  }
}

// The pointer beside the picture: its place, and its image in the first
// buffer that has room for it (premultiplied RGBA, as GNOME's, which sends
// the image again only once it changed); the square's rows as what changed.
void markPointer(Portal& p, spa_buffer* spa) {
  if (auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(spa, SPA_META_Cursor, kPointerMetaSize))) {
    cursor->id = 1;
    cursor->flags = 0;
    cursor->position = pointerAt(p, p.sent);
    cursor->hotspot = SPA_POINT(kPointerHotspot, kPointerHotspot);
    cursor->bitmap_offset = 0;
    if (!p.pointerImageSent) {
      p.pointerImageSent = true;
      cursor->bitmap_offset = sizeof(spa_meta_cursor);
      auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
      bitmap->format = SPA_VIDEO_FORMAT_RGBA;
      bitmap->size = SPA_RECTANGLE(kPointerSide, kPointerSide);
      bitmap->stride = kPointerSide * 4;
      bitmap->offset = sizeof(spa_meta_bitmap);
      auto* image = SPA_PTROFF(bitmap, bitmap->offset, uint8_t);
      for (int i = 0; i < kPointerSide * kPointerSide; ++i) image[i * 4] = 255, image[i * 4 + 1] = 0, image[i * 4 + 2] = 255, image[i * 4 + 3] = 255;
    }
  }
  auto* damage = static_cast<spa_meta*>(spa_buffer_find_meta(spa, SPA_META_VideoDamage));
  if (!damage || damage->size < 2 * sizeof(spa_meta_region)) return;
  auto* regions = static_cast<spa_meta_region*>(damage->data);
  regions[0].region = p.sent == 0 ? SPA_REGION(0, 0, static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height))
                                  : SPA_REGION(0, p.height / 2 - 32, static_cast<uint32_t>(p.width), 64u);
  regions[1].region = SPA_REGION(0, 0, 0u, 0u);  // the end of the list
}

void onProcess(void* data) {
  auto* p = static_cast<Portal*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
  if (!buffer) return;
  spa_buffer* spa = buffer->buffer;
  spa_data& d = spa->datas[0];
  int stride = SPA_ROUND_UP_N(p->width * 4, 4);
  if (!d.data || d.maxsize < static_cast<uint32_t>(stride * p->height)) {
    std::fprintf(stderr, "scr_test_portal: a buffer of %u bytes, not %d\n", d.maxsize, stride * p->height);
    pw_stream_queue_buffer(p->stream, buffer);
    return;
  }
  if (p->pointerAfter >= 0) {
    const bool alone = pointerAlone(*p, p->sent);
    if (!alone) paint(*p, static_cast<uint8_t*>(d.data), stride, p->sent);
    if (!alone && p->cursorMode == kPointerDrawnIn) embedPointer(*p, static_cast<uint8_t*>(d.data), stride, p->sent);
    markPointer(*p, spa);
    d.chunk->offset = 0;
    d.chunk->size = alone ? 0 : static_cast<uint32_t>(stride * p->height);
    d.chunk->stride = stride;
    d.chunk->flags = alone ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
    stamp(*p, spa);
    if (alone) say("pointer moved");
    pw_stream_queue_buffer(p->stream, buffer);
    ++p->sent;
    return;
  }
  paint(*p, static_cast<uint8_t*>(d.data), stride, p->sent);
  stamp(*p, spa);
  if (p->growAfter >= 0) markWindow(*p, spa);
  d.chunk->offset = 0;
  d.chunk->size = static_cast<uint32_t>(stride * p->height);
  d.chunk->stride = stride;
  pw_stream_queue_buffer(p->stream, buffer);
  ++p->sent;
}

const spa_pod* formatOffered(const Portal& p, spa_pod_builder* builder) {
  spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height));
  spa_fraction rate = SPA_FRACTION(0, 1), most = SPA_FRACTION(static_cast<uint32_t>(p.fps), 1);
  spa_fraction least = SPA_FRACTION(0, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(p.format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
}

void onTimeout(void* data, uint64_t) {
  auto* p = static_cast<Portal*>(data);
  if (p->ended) return;
  if (p->frames >= 0 && p->sent >= p->frames) {
    // The user stops sharing: the stream goes away.
    p->ended = true;
    pw_stream_disconnect(p->stream);
    say("ended");
    return;
  }
  if (p->pointerAfter >= 0 && p->sent > p->pointerAfter) return;  // still, the pointer moved
  if (p->stillAfter >= 0 && p->sent >= p->stillAfter) {
    if (!p->resized) {
      p->resized = true;
      p->width /= 2, p->height /= 2;
      uint8_t storage[1024];
      spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
      const spa_pod* params[1] = {formatOffered(*p, &builder)};
      pw_stream_update_params(p->stream, params, 1);
      say("resized");
    }
    return;
  }
  pw_stream_trigger_process(p->stream);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* p = static_cast<Portal*>(data);
  if (state == PW_STREAM_STATE_PAUSED && p->node == SPA_ID_INVALID) p->node = pw_stream_get_node_id(p->stream);
  timespec interval{0, 1'000'000'000L / p->fps}, start{0, 1};
  pw_loop* loop = pw_thread_loop_get_loop(p->loop);
  if (state == PW_STREAM_STATE_STREAMING) {
    pw_loop_update_timer(loop, p->timer, &start, &interval, false);
  } else {
    pw_loop_update_timer(loop, p->timer, nullptr, nullptr, false);
  }
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* p = static_cast<Portal*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  int stride = SPA_ROUND_UP_N(p->width * 4, 4);
  const spa_pod* params[5];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(stride * p->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 4, sizeof(spa_meta_region) * 2,
                                                    sizeof(spa_meta_region) * 16)));
  uint32_t count = p->growAfter >= 0 || p->pointerAfter >= 0 ? 4 : 2;
  if (p->pointerAfter >= 0 && p->cursorMode == kPointerBeside) {
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_Int(kPointerMetaSize)));
  }
  pw_stream_update_params(p->stream, params, count);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  return events;
}();

bool startStream(Portal& p) {
  p.loop = pw_thread_loop_new("scr-test-portal", nullptr);
  pw_thread_loop_lock(p.loop);
  pw_loop* loop = pw_thread_loop_get_loop(p.loop);
  p.timer = pw_loop_add_timer(loop, onTimeout, &p);
  p.stream = pw_stream_new_simple(loop, "scr-test-screen",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen",
                                                    nullptr),
                                  &kStreamEvents, &p);
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {formatOffered(p, &builder)};
  int rc = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1);
  pw_thread_loop_unlock(p.loop);
  if (rc < 0) return false;
  pw_thread_loop_start(p.loop);
  for (int i = 0; i < 500 && p.node == SPA_ID_INVALID; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p.node != SPA_ID_INVALID;
}

// Replies (response, {}) to a portal call.
int replyEmpty(sd_bus_message* m, uint32_t response) {
  return sd_bus_reply_method_return(m, "ua{sv}", response, 0);
}

int onCreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return replyEmpty(m, 0);
}

int onSelectSources(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Portal*>(userdata);
  const char *handle, *session, *app;
  sd_bus_message_read(m, "oos", &handle, &session, &app);
  uint32_t types = 0, cursor = 0, persist = 0;
  std::string restored;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key;
    sd_bus_message_read(m, "s", &key);
    if (!std::strcmp(key, "types")) sd_bus_message_read(m, "v", "u", &types);
    else if (!std::strcmp(key, "cursor_mode")) sd_bus_message_read(m, "v", "u", &cursor);
    else if (!std::strcmp(key, "persist_mode")) sd_bus_message_read(m, "v", "u", &persist);
    else if (!std::strcmp(key, "restore_data")) {
      const char *vendor, *grant;
      uint32_t version;
      if (sd_bus_message_read(m, "v", "(suv)", &vendor, &version, "s", &grant) >= 0) restored = grant;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  std::printf("select types=%u cursor=%u persist=%u\n", types, cursor, persist);
  p->cursorMode = cursor;
  if (!restored.empty() && p->failRestore) {
    say("refused");
    return replyEmpty(m, 2);
  }
  say(!restored.empty() && !p->refuseRestore ? "restored" : "dialog");
  return replyEmpty(m, p->answer);
}

int onStart(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Portal*>(userdata);
  say("start");
  if (p->exitAtStart) std::_Exit(4);
  if (p->failedStarts < p->failStarts) {
    ++p->failedStarts;
    say("no screens");
    return replyEmpty(m, 2);
  }
  if (p->answer != 0) return replyEmpty(m, p->answer);
  std::string grant = "grant-" + std::to_string(++p->grants);
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 3, "streams", "a(ua{sv})", 1, p->node.load(), 2, "size", "(ii)",
                                    p->width, p->height, "source_type", "u", 1u, "persist_mode", "u", 2u,
                                    "restore_data", "(suv)", "scr-test", 1u, "s", grant.c_str());
}

int onClose(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int getUnsigned(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  auto* p = static_cast<Portal*>(userdata);
  uint32_t value = !std::strcmp(property, "AvailableSourceTypes") ? 3u
                   : !std::strcmp(property, "AvailableCursorModes") ? p->cursorModes
                                                                     : 4u;
  return sd_bus_message_append(reply, "u", value);
}

const sd_bus_vtable kScreenCast[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", onCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", onSelectSources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", onStart, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kClosable[] = {SD_BUS_VTABLE_START(0),
                                   SD_BUS_METHOD("Close", "", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
                                   SD_BUS_VTABLE_END};

// The frontend's stand-in: CreateSession's reply, then a Response as asked.
std::string frontendAnswer;

int onFrontendCreateSession(sd_bus_message* m, void*, sd_bus_error*) {
  std::string token;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key;
    sd_bus_message_read(m, "s", &key);
    const char* value = nullptr;
    if (!std::strcmp(key, "handle_token") && sd_bus_message_read(m, "v", "s", &value) >= 0) token = value;
    else sd_bus_message_skip(m, "v");
    sd_bus_message_exit_container(m);
  }
  std::string sender = sd_bus_message_get_sender(m) + 1;
  for (char& c : sender) c = c == '.' ? '_' : c;
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  sd_bus_reply_method_return(m, "o", path.c_str());
  sd_bus* bus = sd_bus_message_get_bus(m);
  const char* request = "org.freedesktop.portal.Request";
  if (frontendAnswer == "bad-type") return sd_bus_emit_signal(bus, path.c_str(), request, "Response", "s", "no");
  if (frontendAnswer == "code-77") return sd_bus_emit_signal(bus, path.c_str(), request, "Response", "ua{sv}", 77u, 0);
  if (frontendAnswer == "no-handle") return sd_bus_emit_signal(bus, path.c_str(), request, "Response", "ua{sv}", 0u, 0);
  return sd_bus_emit_signal(bus, path.c_str(), request, "Response", "ua{sv}", 0u, 1, "session_handle", "u", 5u);
}

const sd_bus_vtable kFrontend[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", onFrontendCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", getUnsigned, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

spa_video_format parseFormat(const std::string& name) {
  if (name == "RGBx") return SPA_VIDEO_FORMAT_RGBx;
  if (name == "RGBA") return SPA_VIDEO_FORMAT_RGBA;
  if (name == "BGRA") return SPA_VIDEO_FORMAT_BGRA;
  if (name == "xRGB") return SPA_VIDEO_FORMAT_xRGB;
  if (name == "YUY2") return SPA_VIDEO_FORMAT_YUY2;  // one the recorder does not take
  return SPA_VIDEO_FORMAT_BGRx;
}

// Takes `name` on the bus and answers calls until the bus goes.
int serve(sd_bus* bus, const char* name) {
  if (sd_bus_request_name(bus, name, 0) < 0) return 1;
  say("ready");
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
}

// As serve, starting as a backend that misses its first call.
int serveAsleep(sd_bus* bus) {
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.impl.portal.desktop.scrtest", 0) < 0) {
    return 1;
  }
  say("ready");
  struct timespec second = {1, 0};
  nanosleep(&second, nullptr);
  char** names = nullptr;
  sd_bus_list_names(bus, &names, nullptr);  // reads the waiting call into the queue
  for (char** name = names; names && *name; ++name) free(*name);
  free(names);
  pollfd socket = {sd_bus_get_fd(bus), POLLIN, 0};
  for (;;) {
    if (poll(&socket, 1, -1) < 0) return 1;
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scr_test_portal NAME [options]\n");
    return 2;
  }
  Portal p;
  if (std::string(argv[1]) == "--as-frontend" && argc > 2) {
    frontendAnswer = argv[2];
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast",
                             kFrontend, &p);
    if (argc > 3 && std::string(argv[3]) == "--asleep") return serveAsleep(bus);
    return serve(bus, "org.freedesktop.portal.Desktop");
  }
  for (int i = 2; i + 1 < argc; ++i) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--size") std::sscanf(value.c_str(), "%dx%d", &p.width, &p.height), ++i;
    else if (option == "--fps") p.fps = std::atoi(value.c_str()), ++i;
    else if (option == "--format") p.format = parseFormat(value), ++i;
    else if (option == "--answer") p.answer = static_cast<uint32_t>(std::atoi(value.c_str())), ++i;
    else if (option == "--frames") p.frames = std::atol(value.c_str()), ++i;
    else if (option == "--still-after") p.stillAfter = std::atol(value.c_str()), ++i;
    else if (option == "--window-crop") p.growAfter = std::atol(value.c_str()), ++i;
    else if (option == "--cursor-modes") p.cursorModes = static_cast<uint32_t>(std::atoi(value.c_str())), ++i;
    else if (option == "--fail-starts") p.failStarts = std::atol(value.c_str()), ++i;
    else if (option == "--pointer") p.pointerAfter = std::atol(value.c_str()), ++i;
  }
  for (int i = 2; i < argc; ++i) {
    p.refuseRestore = p.refuseRestore || std::string(argv[i]) == "--refuse-restore";
    p.failRestore = p.failRestore || std::string(argv[i]) == "--fail-restore";
    p.exitAtStart = p.exitAtStart || std::string(argv[i]) == "--exit-at-start";
  }

  pw_init(&argc, &argv);
  if (!startStream(p)) {
    std::fprintf(stderr, "scr_test_portal: no PipeWire stream\n");
    return 1;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.impl.portal.ScreenCast",
                           kScreenCast, &p);
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/request",
                             "org.freedesktop.impl.portal.Request", kClosable, nullptr, nullptr);
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/session",
                             "org.freedesktop.impl.portal.Session", kClosable, nullptr, nullptr);
  return serve(bus, argv[1]);
}
