/*
 * Opens FFmpeg capture devices through a libavdevice loaded with dlopen, whose own functions are
 * looked up by name while the rest of FFmpeg is called directly. loadCaptureDevices has to succeed
 * before openCaptureDevice, because av_find_input_format finds a device only once it is
 * registered. listPulseSources makes that call itself and turns a failure into an absent list.
 */
#include "platform/broadcast/sources/CaptureDevices.h"

#include <dlfcn.h>

#include "platform/media/ffmpeg/FFmpegSupport.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

namespace {

// libavdevice, and the X11 and sound libraries behind it, are loaded only
// when the screen is recorded: linked in, they cost every other recording
// some 15 MiB of memory.
void* captureLibrary() {
  static void* library = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  return library;
}

// Null when the library did not load or lacks the name, so callers test the pointer before calling
// through it.
template <typename Function>
Function* symbol(const char* name) {
  return captureLibrary() ? reinterpret_cast<Function*>(dlsym(captureLibrary(), name)) : nullptr;
}

// FFmpeg polls this during blocking calls, and 1 makes the call give up. It keeps the raw pointer,
// so the flag must outlive the opened input.
int interruptWhenStopping(void* stopping) { return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0; }

}  // namespace

std::unique_ptr<DeviceCapture> openCaptureDevice(const char* format, const std::string& url, AVDictionary* settings,
                                                 const std::string& what, const std::atomic<bool>* stopping,
                                                 NSErrorRef& error) {
  AVFormatContext* raw = avformat_alloc_context();
  raw->interrupt_callback = {interruptWhenStopping, const_cast<std::atomic<bool>*>(stopping)};
  // On failure this frees the context and nulls raw, so the error path has none to release.
  // Options the device did not take stay in settings, which is freed either way.
  int rc = avformat_open_input(&raw, url.c_str(), av_find_input_format(format), &settings);
  av_dict_free(&settings);
  if (rc < 0) {
    error = avError("Cannot capture " + what, rc);
    return nullptr;
  }
  auto capture = std::make_unique<DeviceCapture>();
  capture->input.reset(raw);
  capture->what = what;
  return capture;
}

bool loadCaptureDevices(NSErrorRef& error) {
  if (!captureLibrary()) {
    error = NSError::make(SCRMediaErrorDomain, 0,
                          std::string("Screen capture needs FFmpeg's libavdevice: ") + dlerror() +
                              " (Debian: apt-get install libavdevice59)");
    return false;
  }
  static auto* registerAll = symbol<void()>("avdevice_register_all");
  // The comma expression turns the void call into true, and the static keeps it to one run.
  static bool registered = registerAll && (registerAll(), true);
  if (!registered) error = NSError::make(SCRMediaErrorDomain, 0, "FFmpeg's libavdevice has no avdevice_register_all");
  return registered;
}

std::optional<std::vector<PulseSource>> listPulseSources() {
  NSErrorRef ignored;
  if (!loadCaptureDevices(ignored)) return std::nullopt;
  quietFFmpegLog();
  auto* list = symbol<int(const AVInputFormat*, const char*, AVDictionary*, AVDeviceInfoList**)>(
      "avdevice_list_input_sources");
  auto* release = symbol<void(AVDeviceInfoList**)>("avdevice_free_list_devices");
  const AVInputFormat* pulse = av_find_input_format("pulse");
  AVDeviceInfoList* devices = nullptr;
  // The tests run left to right, so list is called only with its pointers known to be set. A
  // server without sources still gives a list, an empty one.
  if (!list || !release || !pulse || list(pulse, nullptr, nullptr, &devices) < 0 || !devices) {
    if (devices && release) release(&devices);
    return std::nullopt;
  }
  std::vector<PulseSource> sources;
  for (int i = 0; i < devices->nb_devices; ++i) {
    const AVDeviceInfo* device = devices->devices[i];
    PulseSource source;
    source.name = device->device_name ? device->device_name : "";
    source.description = device->device_description ? device->device_description : "";
    const std::string suffix = ".monitor";
    // The size test keeps the subtraction from wrapping below zero: "a.monitor" has 9 characters
    // against 8 and is compared from index 1.
    source.monitor = source.name.size() > suffix.size() &&
                     source.name.compare(source.name.size() - suffix.size(), suffix.size(), suffix) == 0;
    // FFmpeg gives -1 when there is no default, and then no source is marked.
    source.isDefault = i == devices->default_device;
    sources.push_back(std::move(source));
  }
  release(&devices);
  return sources;
}
