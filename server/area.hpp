// The arithmetic of an answer: the area of the circle that a request gives by its centre and
// a point on it. Every worker computes it the same way, so a request has the same area
// whichever worker, run or build answers it.
#pragma once

#include <cstdint>

namespace circle::server {

// A point of the plane as a request gives it.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The area of the circle around `centre` through `on_circle`: the differences of the
// coordinates wrap around in 64 bits, then the squares, their sum and the product with pi
// are each one correctly rounded double operation. Finite, never negative, 0 only for equal
// points.
[[nodiscard]] double circle_area(Point centre, Point on_circle) noexcept;

}  // namespace circle::server
