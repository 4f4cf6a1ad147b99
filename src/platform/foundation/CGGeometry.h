/*
 * Plain geometry values in doubles, zero until they are set.
 */
#pragma once

struct CGSize {
  double width = 0;
  double height = 0;
};

struct CGPoint {
  double x = 0;
  double y = 0;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};
