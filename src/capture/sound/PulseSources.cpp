/*
 * Asks the sound server about its sources and default devices. Each query passes a callback and a
 * pointer to a local result; answered() turns the connection until the callback sets its flag. The
 * callbacks therefore run on the calling thread, inside answered(), and need no lock.
 * listPulseSources() opens a connection for the one listing, while defaultMonitorName() borrows
 * its caller's.
 */
#include "capture/sound/PulseSources.h"

#include <pulse/introspect.h>
#include <pulse/operation.h>

#include "capture/sound/PulseConnection.h"

namespace {

// Filled in by the callbacks of listPulseSources(). The flags mark finished replies, so an empty
// list can be told from one that has not come yet.
struct Listing {
  std::vector<PulseSource> sources;
  std::string defaultSource;
  bool listed = false, described = false;
};

// Runs `operation` to its end on `connection`, within the answer limit;
// false when it could not be asked or no answer came.
bool answered(PulseConnection& connection, pa_operation* operation, const std::function<bool()>& done) {
  if (!operation) return false;
  bool ok = connection.runUntil(done, kPulseAnswerLimit);
  // After a timeout the request is still pending. Cancelling keeps a late reply from calling back
  // into the caller's locals, which are gone by then.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return ok;
}

}  // namespace

// Takes two questions, since the server info names only the default sink: first that name, then
// the sink's own record, which names its monitor.
std::optional<std::string> defaultMonitorName(PulseConnection& connection) {
  struct Asked {
    std::optional<std::string> sink, monitor;
    bool described = false, found = false;
  } asked;
  auto described = [](pa_context*, const pa_server_info* info, void* into) {
    auto* asked = static_cast<Asked*>(into);
    // The info is valid only during the callback, so the name is copied. An empty name counts as
    // no default sink.
    if (info && info->default_sink_name && *info->default_sink_name) asked->sink = info->default_sink_name;
    asked->described = true;
  };
  if (!answered(connection, pa_context_get_server_info(connection.context(), described, &asked),
                [&asked] { return asked.described; }) ||
      !asked.sink) {
    return std::nullopt;
  }
  auto found = [](pa_context*, const pa_sink_info* info, int last, void* into) {
    auto* asked = static_cast<Asked*>(into);
    // Nonzero ends the reply, either at the end of the list or on an error such as a sink that has
    // since vanished; then `monitor` stays absent.
    if (last) {
      asked->found = true;
      return;
    }
    if (info && info->monitor_source_name) asked->monitor = info->monitor_source_name;
  };
  if (!answered(connection, pa_context_get_sink_info_by_name(connection.context(), asked.sink->c_str(), found, &asked),
                [&asked] { return asked.found; })) {
    return std::nullopt;
  }
  return asked.monitor;
}

std::optional<std::vector<PulseSource>> listPulseSources() {
  std::string why;
  auto connection = PulseConnection::open("scr-broadcast", kPulseAnswerLimit, why);
  if (!connection) return std::nullopt;
  Listing listing;
  auto described = [](pa_context*, const pa_server_info* info, void* into) {
    auto* listing = static_cast<Listing*>(into);
    if (info && info->default_source_name) listing->defaultSource = info->default_source_name;
    listing->described = true;
  };
  auto listed = [](pa_context*, const pa_source_info* info, int last, void* into) {
    auto* listing = static_cast<Listing*>(into);
    // The closing call carries no source, so this must come before `info` is read.
    if (last) {
      listing->listed = true;
      return;
    }
    PulseSource source;
    source.name = info->name ? info->name : "";
    source.description = info->description ? info->description : "";
    // A source that is no sink's monitor, such as a microphone, has PA_INVALID_INDEX here.
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    listing->sources.push_back(std::move(source));
  };
  // The source list is requested only once the server info has been answered.
  if (!answered(*connection, pa_context_get_server_info(connection->context(), described, &listing),
                [&listing] { return listing.described; }) ||
      !answered(*connection, pa_context_get_source_info_list(connection->context(), listed, &listing),
                [&listing] { return listing.listed; })) {
    return std::nullopt;
  }
  // Having no default monitor does not fail the listing; no source is marked as it then.
  std::optional<std::string> monitor = defaultMonitorName(*connection);
  for (PulseSource& source : listing.sources) {
    source.isDefault = source.name == listing.defaultSource;
    source.isDefaultMonitor = monitor && source.name == *monitor;
  }
  return listing.sources;
}
