#pragma once
// The clock the auto-lock and clipboard watchers read, behind a seam so their
// rules run in unit tests with a clock the test moves by hand.
#include <chrono>
#include <cstdint>

namespace desktop {

// The monotonic uptime clock: CLOCK_MONOTONIC, which does not advance while
// the machine is suspended, so a sleep counts neither as idle time nor as a
// gap between two watcher rounds.
using Instant = std::chrono::steady_clock::time_point;

struct Clock {
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

struct SteadyClock final : Clock {
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// later - earlier, where a clock that went backwards counts as no time at all.
inline std::chrono::nanoseconds elapsed(Instant earlier, Instant later) {
  return later > earlier ? std::chrono::nanoseconds(later - earlier) : std::chrono::nanoseconds(0);
}

// Whole milliseconds of a duration, truncated.
inline std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace desktop
