/*
 * Keeps a DAMAGE record on the server for one drawable and turns it into row spans. After watch
 * has set up the record and a region to empty it into, each ask is followed by one drawnRows, with
 * the picture requested in between. The connection is borrowed and must stay open until the
 * destructor has run.
 */
#include "capture/x11/X11Damage.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

std::unique_ptr<X11Damage> X11Damage::watch(xcb_connection_t* c, uint32_t drawable) {
  const xcb_query_extension_reply_t* present = xcb_get_extension_data(c, &xcb_damage_id);
  if (!present || !present->present) return nullptr;
  // The version has to be agreed before other DAMAGE requests; that of XFIXES is agreed by the
  // caller beforehand, as in X11Grab::open.
  auto* version = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
  if (!version) return nullptr;
  std::free(version);
  const uint32_t damage = xcb_generate_id(c), region = xcb_generate_id(c);
  // Told once while nothing was taken (the events are let go unread); what
  // was drawn is taken with each grab instead.
  xcb_generic_error_t* failure =
      xcb_request_check(c, xcb_damage_create_checked(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  if (!failure) failure = xcb_request_check(c, xcb_xfixes_create_region_checked(c, region, 0, nullptr));
  if (failure) {
    std::free(failure);
    return nullptr;
  }
  return std::unique_ptr<X11Damage>(new X11Damage(c, damage, region));
}

X11Damage::~X11Damage() {
  if (xcb_connection_has_error(_connection)) return;
  xcb_damage_destroy(_connection, _damage);
  xcb_xfixes_destroy_region(_connection, _region);
  xcb_flush(_connection);
}

void X11Damage::ask() {
  // Naming no repair region moves the whole record into `_region` and clears it in one step.
  xcb_damage_subtract(_connection, _damage, XCB_NONE, _region);
  _fetch = xcb_xfixes_fetch_region(_connection, _region);
  _asked = true;
}

std::optional<std::vector<RowSpan>> X11Damage::drawnRows() {
  if (!_asked) return std::nullopt;
  _asked = false;
  // The server's notices that something was drawn are not needed.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(_connection)) std::free(event);
  auto* reply = xcb_xfixes_fetch_region_reply(_connection, _fetch, nullptr);
  if (!reply) return std::nullopt;
  std::vector<RowSpan> rows;
  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(reply);
  for (int i = 0, n = xcb_xfixes_fetch_region_rectangles_length(reply); i < n; ++i) {
    // The bottom is exclusive: y 10 with height 5 gives {10, 15}. An empty list means nothing was
    // drawn, while an absent one makes X11Grab mark every row changed.
    rows.push_back({rectangles[i].y, rectangles[i].y + rectangles[i].height});
  }
  std::free(reply);
  return rows;
}
