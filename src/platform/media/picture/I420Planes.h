#pragma once
// Where a conversion to 4:2:0 writes its picture.

#include <cstdint>

struct I420Planes {
  uint8_t* data[3];  // Y, then Cb and Cr at half size, rounded up
  int strides[3];
};
