// The argument of sleep_for: whole seconds and nanoseconds, with the two forms in which the
// platform's timers take it.
#pragma once

#include <cstdint>

namespace stub_vop {

struct Duration {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;  // below 1,000,000,000

  static constexpr Duration from_milliseconds(std::uint64_t milliseconds) {
    return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000 * 1'000'000)};
  }
  static constexpr Duration from_seconds(std::uint64_t seconds) { return {seconds, 0}; }

  // The count of 100-nanosecond units that a high-resolution timer is set to, or -1 when it
  // does not fit a signed 64-bit number.
  constexpr std::int64_t timer_units() const {
    constexpr std::uint64_t kUnitsPerSecond = 10'000'000;
    constexpr std::uint64_t kMax = 0x7fff'ffff'ffff'ffff;
    if (seconds > (kMax - nanoseconds / 100) / kUnitsPerSecond) return -1;
    return static_cast<std::int64_t>(seconds * kUnitsPerSecond + nanoseconds / 100);
  }
  // Whole milliseconds, rounded up, saturating at the largest 64-bit count.
  constexpr std::uint64_t milliseconds_rounded_up() const {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    const std::uint64_t extra = (nanoseconds + 999'999) / 1'000'000;
    if (seconds > (kMax - extra) / 1000) return kMax;
    return seconds * 1000 + extra;
  }
};

}  // namespace stub_vop
