/*
 * Records the process's start instant for elapsed-millisecond reports, and reads environment
 * settings. env_text passes a variable through only when it is valid UTF-8. parse_idle_limit turns
 * VAULT_AUTOLOCK_SECONDS into an IdleLimit: it trims Unicode white space and accepts only an
 * optional '+' followed by decimal digits. Anything unset, malformed or too large leaves the
 * default minutes mode; 0 means never, and any other count is a limit in seconds.
 */
#include "desktop/startup.h"

#include <glib.h>

#include <cstdlib>
#include <limits>
#include <string>

std::optional<std::chrono::steady_clock::time_point> PROCESS_START;

void record_process_start() { PROCESS_START = std::chrono::steady_clock::now(); }

std::uint64_t millis_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) {
  // Answering 0 here keeps a start after `now` from giving a negative count that would wrap to a
  // huge unsigned value.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::uint64_t millis_since_start() {
  if (!PROCESS_START) return 0;
  return millis_between(*PROCESS_START, std::chrono::steady_clock::now());
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
  return s;
}

namespace {

// The Unicode White_Space property (what "blank" means for the variable).
bool is_unicode_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: step forward over whole code points.
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end) {
    gunichar c = g_utf8_get_char(begin);
    if (!is_unicode_space(c)) break;
    begin = g_utf8_next_char(begin);
  }
  while (end > begin) {
    // Steps back to the start of the previous whole code point; null once nothing lies between
    // begin and end.
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev) break;
    if (!is_unicode_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

// An optional single '+' then one or more ASCII digits, nothing else, at
// most the largest unsigned 64-bit value.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Overflow test before multiplying: with n = 1844674407370955161, digit 5 gives exactly the
    // maximum and is taken, while digit 6 makes (max − 6) / 10 smaller than n, and the text is
    // refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

IdleLimit parse_idle_limit(std::optional<std::string_view> raw) {
  if (!raw) return {};
  // Checked before trimming, because the glib walking calls in trim_unicode assume valid UTF-8.
  if (!g_utf8_validate(raw->data(), static_cast<gssize>(raw->size()), nullptr)) return {};
  auto n = parse_u64(trim_unicode(*raw));
  if (!n) return {};
  // " +0 " gives Never; an empty or all-blank value fails parse_u64 and keeps the default.
  if (*n == 0) return {IdleLimit::Mode::Never, 0};
  return {IdleLimit::Mode::Seconds, *n};
}

IdleLimit idle_limit_from_env() {
  const char* v = std::getenv("VAULT_AUTOLOCK_SECONDS");
  if (!v) return {};
  return parse_idle_limit(std::string_view(v));
}
