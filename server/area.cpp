#include "server/area.hpp"

namespace circle::server {
namespace {

constexpr double kPi = 3.141592653589793;

std::int64_t wrapping_difference(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

double circle_area(Point centre, Point on_circle) noexcept {
  const auto dx = static_cast<double>(wrapping_difference(centre.x, on_circle.x));
  const auto dy = static_cast<double>(wrapping_difference(centre.y, on_circle.y));
  // Each operation must round on its own. Writing them apart does not ensure that: only the
  // build's -ffp-contract=off keeps the compiler from fusing a product and the sum that
  // takes it into one multiply-add with a single rounding.
  const double square_x = dx * dx;
  const double square_y = dy * dy;
  const double sum = square_x + square_y;
  return sum * kPi;
}

}  // namespace circle::server
