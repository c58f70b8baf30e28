#pragma once
// The process-start instant and the idle-limit mode that start-up fixes once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Set once, as the very first thing main does, before any other thread
// exists; only read afterwards. steady_clock is CLOCK_MONOTONIC with
// libstdc++, which does not advance while the machine is suspended.
extern std::optional<std::chrono::steady_clock::time_point> PROCESS_START;

void record_process_start();

// Whole milliseconds, truncated, from `start` to `now` (0 if now < start).
std::uint64_t millis_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now);

// Milliseconds since PROCESS_START; 0 while it is unset.
std::uint64_t millis_since_start();

// How the auto-lock treats idleness, fixed at start-up from
// VAULT_AUTOLOCK_SECONDS.
struct IdleLimit {
  enum class Mode {
    Minutes,  // follow the minutes setting of AutoLock (normal)
    Never,    // never lock for idleness
    Seconds,  // lock after `seconds` of idleness
  };
  Mode mode = Mode::Minutes;
  std::uint64_t seconds = 0;  // meaningful only for Mode::Seconds

  friend bool operator==(const IdleLimit&, const IdleLimit&) = default;
};

// `raw` is the variable's bytes, or nullopt when it is not set. Bytes that
// are not valid UTF-8 count as not set.
IdleLimit parse_idle_limit(std::optional<std::string_view> raw);

// Reads VAULT_AUTOLOCK_SECONDS from the environment.
IdleLimit idle_limit_from_env();

// A value of the environment when it is present and valid UTF-8, untrimmed.
std::optional<std::string> env_text(const char* name);
