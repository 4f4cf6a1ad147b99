#pragma once
#include <mutex>

#include "platform/foundation/CGGeometry.h"

// The main screen: its size in points and its pixels per point. The broadcast
// host sets it from the source before the broadcast starts.
class UIScreen {
 public:
  static UIScreen& mainScreen();

  CGRect bounds() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return {{0, 0}, _size};
  }
  double scale() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _scale;
  }
  void setBounds(CGSize size, double scale) {
    std::lock_guard<std::mutex> guard(_mutex);
    _size = size;
    _scale = scale;
  }

 private:
  mutable std::mutex _mutex;
  CGSize _size{390, 844};  // guarded by _mutex
  double _scale = 3;       // guarded by _mutex
};
