#include "capture/sound/PulseSources.h"

#include <pulse/introspect.h>
#include <pulse/operation.h>

#include "capture/sound/PulseConnection.h"

namespace {


struct Listing {
  std::vector<PulseSource> sources;
  std::string defaultSource;
  bool listed = false, described = false;
};

}  // namespace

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
    if (last) {
      listing->listed = true;
      return;
    }
    PulseSource source;
    source.name = info->name ? info->name : "";
    source.description = info->description ? info->description : "";
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    listing->sources.push_back(std::move(source));
  };
  pa_operation* server = pa_context_get_server_info(connection->context(), described, &listing);
  pa_operation* sources = pa_context_get_source_info_list(connection->context(), listed, &listing);
  bool answered = server && sources &&
                  connection->runUntil([&listing] { return listing.listed && listing.described; }, kPulseAnswerLimit);
  for (pa_operation* operation : {server, sources}) {
    if (!operation) continue;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (!answered) return std::nullopt;
  for (PulseSource& source : listing.sources) source.isDefault = source.name == listing.defaultSource;
  return listing.sources;
}
