#pragma once
// The pointer in a PipeWire buffer's metadata (SPA_META_Cursor), as a
// compositor tells it when asked for the pointer beside the picture: where
// it is, and its image when that changed. A buffer may carry the pointer
// alone, with no picture, when only the pointer moved.

#include <spa/buffer/buffer.h>

#include <cstddef>

#include "capture/wayland/Pointer.h"

// The metadata's size to ask for: room for an image of up to `side` x `side`.
constexpr size_t cursorMetaSize(int side) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(side) * side * 4;
}

// Updates `pointer` from `buffer`'s metadata: its place, and its image when
// the buffer carries one (an image of no size hides it; an image in a
// format not known here, or that does not fit the metadata, too). A buffer
// that says nothing of the pointer (id 0: not over the shared picture)
// hides it; one without the metadata leaves `pointer` as it was. Whether
// anything changed.
bool readCursorMeta(spa_buffer* buffer, Pointer& pointer);
