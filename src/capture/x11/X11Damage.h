#pragma once
// What changed on an X11 drawable between two grabs, from the server's
// DAMAGE extension: the rows that were drawn on since the grab before, so
// that only what they reach of the picture is converted again. Asked in the
// same round trip as the picture, before it: what is drawn after the answer
// is in the picture and in the next answer too, never in neither.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/CMSampleBuffer.h"

class X11Damage {
 public:
  // Null where the server has no DAMAGE extension.
  static std::unique_ptr<X11Damage> watch(xcb_connection_t* connection, uint32_t drawable);
  ~X11Damage();
  X11Damage(const X11Damage&) = delete;
  X11Damage& operator=(const X11Damage&) = delete;

  // Asks for what was drawn since the call before, and clears it.
  void ask();
  // The answer to ask(): the rows of each part of the drawable drawn on, as
  // the server lists them (mergedRowSpans, in RowSpans.h, puts them in order); absent when
  // the server did not answer.
  std::optional<std::vector<RowSpan>> drawnRows();

 private:
  X11Damage(xcb_connection_t* connection, uint32_t damage, uint32_t region)
      : _connection(connection), _damage(damage), _region(region) {}

  xcb_connection_t* _connection;
  uint32_t _damage, _region;
  bool _asked = false;
  xcb_xfixes_fetch_region_cookie_t _fetch{};
};
