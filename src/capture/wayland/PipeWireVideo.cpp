#include "capture/wayland/PipeWireVideo.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "capture/SourceError.h"
#include "capture/HostClock.h"
#include "capture/RowSpans.h"
#include "capture/wayland/CursorMeta.h"
#include "capture/wayland/PointerFrames.h"
#include "capture/wayland/VideoCrop.h"
#include "platform/media/WriterLimits.h"

namespace {

// A frame stamped further than this from now is on another clock; it is
// stamped on arrival instead.
constexpr int64_t kMostClockDifference = 1'000'000'000;
constexpr auto kNegotiation = std::chrono::seconds(5);
constexpr int kMostDamagedAreas = 16;  // a compositor merges more into the last
// The pointer's image: room for the largest a compositor draws (GNOME's go
// to 384 pixels a side).
constexpr int kUsualPointerSide = 64, kMostPointerSide = 1024;
constexpr const char* kStartPipeWire =
    "PipeWire and its session manager must run in your session (start them with `systemctl --user start pipewire "
    "wireplumber`), and the desktop's portal backend must be one that streams through PipeWire";

// The compositor's 32-bit formats and how the writer reads them; the unused
// byte of an x format is read as alpha and then dropped.
struct Accepted {
  spa_video_format spa;
  PixelFormat pixels;
};
constexpr Accepted kAccepted[] = {
    {SPA_VIDEO_FORMAT_BGRx, PixelFormat::BGRA}, {SPA_VIDEO_FORMAT_BGRA, PixelFormat::BGRA},
    {SPA_VIDEO_FORMAT_RGBx, PixelFormat::RGBA}, {SPA_VIDEO_FORMAT_RGBA, PixelFormat::RGBA},
    {SPA_VIDEO_FORMAT_xRGB, PixelFormat::ARGB}, {SPA_VIDEO_FORMAT_ARGB, PixelFormat::ARGB},
    {SPA_VIDEO_FORMAT_xBGR, PixelFormat::ABGR}, {SPA_VIDEO_FORMAT_ABGR, PixelFormat::ABGR},
};

void initPipeWire() {
  static bool done = (pw_init(nullptr, nullptr), true);
  (void)done;
}

}  // namespace

struct PipeWireVideo::Stream {
  uint32_t node = 0;
  bool drawsPointer = false;  // the compositor sends the pointer beside the picture, and it is drawn here
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_hook streamListener{}, coreListener{}, registryListener{};

  // Guarded by `mutex`:
  std::mutex mutex;
  std::condition_variable changed;
  bool negotiated = false;
  std::string failure;  // why the stream cannot go on
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::BGRA;
  Frame frame;
  Ended ended;
  LetGo letGo;
  std::shared_ptr<CVPixelBuffer> beforeStart;  // the latest frame while nobody took frames
  std::optional<CGSize> firstSize;             // the first frame's, once it came
  bool endTold = false;

  // On PipeWire's thread, or with its loop locked:
  std::set<pw_buffer*> lent;  // buffers whose pixels are frames still held
  uint64_t taken = 0;         // buffers taken from the stream, counted from 1
  std::optional<PictureArea> lastCrop;  // of the buffer before
  // With the pointer drawn here: where it is, the frames it is drawn into,
  // and the latest picture (lent, cropped), which a buffer that carries
  // only the pointer's move shows again; the frame that last showed it, and
  // where its corner lies in the compositor's buffer.
  Pointer pointer;
  PointerFrames pointerFrames;
  std::shared_ptr<CVPixelBuffer> lastPicture;
  uint64_t lastPictureShown = 0;
  int lastOriginX = 0, lastOriginY = 0;

  // A buffer lent as a frame's pixels goes back to the compositor when the
  // frame's last holder lets go of it, on whatever thread that is.
  struct Lease {
    Lease(Stream* stream, pw_buffer* buffer) : stream(stream), buffer(buffer) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      pw_thread_loop_lock(stream->loop);
      if (stream->lent.erase(buffer) > 0) pw_stream_queue_buffer(stream->stream, buffer);
      pw_thread_loop_unlock(stream->loop);
    }
    Stream* const stream;
    pw_buffer* const buffer;
  };

  void end(const std::string& reason) {
    Ended tell;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (failure.empty()) failure = reason;
      changed.notify_all();
      if (ended && !endTold) {
        endTold = true;
        tell = ended;
      }
    }
    if (tell) tell(sourceError(reason));
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    const Accepted* accepted = nullptr;
    for (const Accepted& a : kAccepted) accepted = a.spa == info.format ? &a : accepted;
    if (!accepted) return;
    if (std::string refusal = sourcePictureRefusal(info.size.width, info.size.height); !refusal.empty()) {
      self->end("The desktop shares a picture of " + refusal);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->width = static_cast<int>(info.size.width);
      self->height = static_cast<int>(info.size.height);
      self->format = accepted->pixels;
    }
    // Shared memory that we map; and each buffer's time.
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[5];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(3, 2, 4), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The areas that changed since the frame before, where the compositor tells.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMostDamagedAreas, sizeof(spa_meta_region),
                                 sizeof(spa_meta_region) * kMostDamagedAreas)));
    // The part of the buffer that holds the picture: a shared window, on a
    // desktop that sends it in buffers of the monitor's size.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    uint32_t count = 4;
    // The pointer beside the picture: its place and image.
    if (self->drawsPointer) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(kUsualPointerSide), cursorMetaSize(1), cursorMetaSize(kMostPointerSide))));
    }
    pw_stream_update_params(self->stream, params, count);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Stream*>(data);
    if (state == PW_STREAM_STATE_STREAMING) {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->negotiated = true;
      self->changed.notify_all();
    } else if (state == PW_STREAM_STATE_ERROR) {
      self->end(std::string("The screen's PipeWire stream failed: ") + (error ? error : "no reason given"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->end("The screen sharing ended: the stream was closed");
    }
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Stream*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (!buffer) return;
    const uint64_t sequence = ++self->taken;
    spa_buffer* spa = buffer->buffer;
    const bool pointerMoved = self->drawsPointer && readCursorMeta(spa, self->pointer);
    const int64_t time = timeOf(spa);
    std::shared_ptr<CVPixelBuffer> pixels = self->lend(buffer);
    if (!pixels) {
      pw_stream_queue_buffer(self->stream, buffer);
      // A buffer without a picture may tell that the pointer alone moved.
      if (pointerMoved && self->lastPicture) self->pointerMovedOver(sequence, time);
      return;
    }
    std::optional<std::vector<RowSpan>> changed = changedRows(spa, pixels->height);
    const std::optional<PictureArea> crop = cropOf(spa, pixels->width, pixels->height);
    // What changed is told against the buffer before: a crop that moved
    // changed all of it.
    if (changed && crop == self->lastCrop) {
      pixels->sequence = sequence;
      pixels->changedRows = std::move(*changed);
    }
    self->lastCrop = crop;
    if (crop) cropPixels(*pixels, *crop);
    if (self->drawsPointer) {
      self->lastPicture = std::make_shared<CVPixelBuffer>(*pixels);
      self->lastPictureShown = sequence;
      self->lastOriginX = crop ? crop->x : 0;
      self->lastOriginY = crop ? crop->y : 0;
      pixels = self->pointerFrames.frame(std::move(pixels), self->pointer, self->lastOriginX, self->lastOriginY);
      if (!pixels) return;  // every frame with the pointer is still held: this one is left out
    }
    self->give(std::move(pixels), time);
  }

  // The latest picture again as frame `sequence`, with the pointer where it
  // is now.
  void pointerMovedOver(uint64_t sequence, int64_t time) {
    auto again = std::make_shared<CVPixelBuffer>(*lastPicture);
    // Nothing of the picture changed since the frame before, when that
    // showed the same picture.
    again->sequence = lastPictureShown + 1 == sequence ? sequence : 0;
    again->changedRows.clear();
    lastPictureShown = sequence;
    if (auto pixels = pointerFrames.frame(std::move(again), pointer, lastOriginX, lastOriginY)) give(std::move(pixels), time);
  }

  // The frame's time: the compositor's, when it is on our clock.
  static int64_t timeOf(spa_buffer* spa) {
    const int64_t now = HostClock::nowNanoseconds();
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && header->pts > 0 && std::llabs(header->pts - now) < kMostClockDifference) return header->pts;
    return now;
  }

  // Hands a frame on, or keeps it for the start.
  void give(std::shared_ptr<CVPixelBuffer> pixels, int64_t time) {
    Frame deliver;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!firstSize) {
        firstSize = CGSize{static_cast<double>(pixels->width), static_cast<double>(pixels->height)};
        changed.notify_all();
      }
      deliver = frame;
      if (!deliver) {
        // The compositor's first frame comes as soon as the stream flows,
        // before the recording starts, and the next only once the screen
        // changes: it is kept for the start.
        beforeStart = std::move(pixels);
        return;
      }
    }
    deliver(std::move(pixels), time);
  }

  // The buffer's pixels as a frame, lent: the buffer goes back once the
  // frame is let go. Null for a buffer without a whole picture.
  std::shared_ptr<CVPixelBuffer> lend(pw_buffer* buffer) {
    const spa_data& d = buffer->buffer->datas[0];
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::BGRA;
    {
      std::lock_guard<std::mutex> guard(mutex);
      width = this->width;
      height = this->height;
      format = this->format;
    }
    const bool whole = d.data && d.chunk && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && d.chunk->size > 0;
    const int stride = whole ? (d.chunk->stride > 0 ? d.chunk->stride : width * 4) : 0;
    if (!whole || width <= 0 || height <= 0 || stride < width * 4 ||
        static_cast<uint64_t>(d.chunk->offset) + static_cast<uint64_t>(stride) * (height - 1) + width * 4 > d.maxsize) {
      return nullptr;
    }
    auto pixels = std::make_shared<CVPixelBuffer>();
    pixels->format = format;
    pixels->width = width;
    pixels->height = height;
    pixels->planes[0] = static_cast<uint8_t*>(d.data) + d.chunk->offset;
    pixels->strides[0] = stride;
    lent.insert(buffer);
    pixels->owner = std::make_shared<Lease>(this, buffer);
    return pixels;
  }

  // The part of the buffer the compositor marks as the picture, when it
  // marks one that is not the whole.
  static std::optional<PictureArea> cropOf(spa_buffer* spa, int width, int height) {
    auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(spa, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (!crop || !spa_meta_region_is_valid(crop)) return std::nullopt;
    const spa_region& r = crop->region;
    const auto side = [](uint32_t size) { return static_cast<int>(std::min<uint32_t>(size, INT32_MAX)); };
    return cropWithin({r.position.x, r.position.y, side(r.size.width), side(r.size.height)}, width, height);
  }

  // The rows that changed since the buffer before, when the compositor
  // tells; nothing when it does not, or names no area.
  static std::optional<std::vector<RowSpan>> changedRows(spa_buffer* spa, int height) {
    auto* damage = static_cast<spa_meta*>(spa_buffer_find_meta(spa, SPA_META_VideoDamage));
    if (!damage) return std::nullopt;
    std::vector<RowSpan> rows;
    spa_meta_region* area;
    spa_meta_for_each(area, damage) {
      if (!spa_meta_region_is_valid(area)) break;
      const int64_t top = std::max<int64_t>(0, area->region.position.y);
      const int64_t bottom = std::min<int64_t>(height, int64_t{area->region.position.y} + area->region.size.height);
      if (top < bottom) rows.push_back({static_cast<int>(top), static_cast<int>(bottom)});
    }
    if (rows.empty()) return std::nullopt;
    return mergedRowSpans(std::move(rows));
  }

  // The buffer's memory goes once this returns (the compositor renegotiated
  // or left): whoever keeps a frame of it keeps a copy instead.
  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Stream*>(data);
    if (self->lent.erase(buffer) == 0) return;
    LetGo letGo;
    {
      std::lock_guard<std::mutex> guard(self->mutex);
      if (self->beforeStart && self->beforeStart->borrowed()) self->beforeStart = CVPixelBuffer::copyOf(*self->beforeStart);
      if (self->lastPicture && self->lastPicture->borrowed()) self->lastPicture = CVPixelBuffer::copyOf(*self->lastPicture);
      letGo = self->letGo;
    }
    if (letGo) letGo();
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Stream*>(data);
    if (id == self->node) self->end("The screen sharing ended: it was stopped on the desktop");
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Stream*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->end(std::string("The connection to PipeWire broke") + (message ? std::string(": ") + message : ""));
    }
  }
};

namespace {

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = PipeWireVideo::Stream::onStateChanged;
  events.param_changed = PipeWireVideo::Stream::onParamChanged;
  events.process = PipeWireVideo::Stream::onProcess;
  events.remove_buffer = PipeWireVideo::Stream::onRemoveBuffer;
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = PipeWireVideo::Stream::onGlobalRemove;
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = PipeWireVideo::Stream::onCoreError;
  return events;
}();

// Every accepted format, at any size and rate.
const spa_pod* formats(spa_pod_builder* builder) {
  spa_pod_frame frame[2];
  spa_pod_builder_push_object(builder, &frame[0], SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(builder, &frame[1], SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(builder, kAccepted[0].spa);
  for (const Accepted& a : kAccepted) spa_pod_builder_id(builder, a.spa);
  spa_pod_builder_pop(builder, &frame[1]);
  spa_rectangle size = SPA_RECTANGLE(1920, 1080), least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384);
  spa_fraction rate = SPA_FRACTION(30, 1), none = SPA_FRACTION(0, 1), fastest = SPA_FRACTION(1000, 1);
  spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &most),
                      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &none, &fastest), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame[0]));
}

}  // namespace

std::unique_ptr<PipeWireVideo> PipeWireVideo::open(int fd, uint32_t node, bool drawPointer, NSErrorRef& error) {
  initPipeWire();
  std::unique_ptr<PipeWireVideo> video(new PipeWireVideo());
  video->_stream = std::make_unique<Stream>();
  Stream& s = *video->_stream;
  s.node = node;
  s.drawsPointer = drawPointer;
  s.loop = pw_thread_loop_new("scr-screen", nullptr);
  if (!s.loop) {
    ::close(fd);
    error = sourceError("Cannot start PipeWire's thread");
    return nullptr;
  }
  pw_thread_loop_lock(s.loop);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  s.core = s.context ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
  if (!s.core) {
    int code = errno;
    pw_thread_loop_unlock(s.loop);
    error = sourceError(std::string("PipeWire cannot be reached on the portal's connection (") + std::strerror(code) +
                        "): " + kStartPipeWire);
    return nullptr;
  }
  pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);
  s.stream = pw_stream_new(s.core, "scr-broadcast",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {formats(&builder)};
  int rc = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                          PW_STREAM_FLAG_DONT_RECONNECT),
                             params, 1);
  pw_thread_loop_unlock(s.loop);
  if (rc < 0 || pw_thread_loop_start(s.loop) < 0) {
    error = sourceError(std::string("Cannot open the screen's PipeWire stream: ") + std::strerror(-rc));
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait_for(lock, kNegotiation, [&] { return s.negotiated || !s.failure.empty(); });
  if (!s.negotiated) {
    std::string why = s.failure.empty() ? "no video format in common with the desktop (or no picture came within 5 s)"
                                        : s.failure;
    lock.unlock();
    error = sourceError("The screen's PipeWire stream did not start: " + why + "; " + kStartPipeWire);
    return nullptr;
  }
  return video;
}

PipeWireVideo::~PipeWireVideo() {
  if (!_stream) return;
  Stream& s = *_stream;
  // The buffers go with the stream: what is kept of the frames becomes
  // copies now, while the buffers are there (and PipeWire's thread waits),
  // and the borrowed ones go back.
  if (s.loop) {
    pw_thread_loop_lock(s.loop);
    LetGo letGo;
    std::shared_ptr<CVPixelBuffer> kept;
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      letGo = std::exchange(s.letGo, nullptr);
      kept = std::move(s.beforeStart);
    }
    if (letGo) letGo();
    kept.reset();
    s.lastPicture.reset();
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
  }
  if (s.stream) pw_stream_destroy(s.stream);
  if (s.registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

bool PipeWireVideo::waitForFirstFrame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_stream->mutex);
  return _stream->changed.wait_for(lock, timeout, [&] { return _stream->firstSize || !_stream->failure.empty(); }) &&
         _stream->firstSize;
}

CGSize PipeWireVideo::frameSize() const {
  std::lock_guard<std::mutex> guard(_stream->mutex);
  if (_stream->firstSize) return *_stream->firstSize;
  return {static_cast<double>(_stream->width), static_cast<double>(_stream->height)};
}

void PipeWireVideo::start(Frame frame, Ended ended, LetGo letGo) {
  // PipeWire's thread waits meanwhile, so the kept frame goes first.
  pw_thread_loop_lock(_stream->loop);
  std::shared_ptr<CVPixelBuffer> kept;
  {
    std::lock_guard<std::mutex> guard(_stream->mutex);
    _stream->frame = frame;
    _stream->ended = std::move(ended);
    _stream->letGo = std::move(letGo);
    _stream->endTold = false;
    kept = std::move(_stream->beforeStart);
  }
  if (kept) frame(std::move(kept), HostClock::nowNanoseconds());
  pw_thread_loop_unlock(_stream->loop);
}

void PipeWireVideo::stop() {
  // Once this returns, neither callback runs again: PipeWire's thread takes
  // the mutex for each frame and each end.
  pw_thread_loop_lock(_stream->loop);
  {
    std::lock_guard<std::mutex> guard(_stream->mutex);
    _stream->frame = nullptr;
    _stream->ended = nullptr;
  }
  // Frames kept from before still borrow buffers: `letGo` stays until the
  // stream goes.
  pw_thread_loop_unlock(_stream->loop);
}
