/*
 * Tests startup helpers: parse_idle_limit, idle_limit_from_env reading VAULT_AUTOLOCK_SECONDS, the
 * millisecond clock behind PROCESS_START, and env_text. The table shows three outcomes. An absent
 * or unparsable value gives Minutes with 0, a parsed zero gives Never, and any other whole number
 * gives Seconds with that value.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using Mode = IdleLimit::Mode;

struct Case {
  const char* name;
  std::optional<std::string> raw;  // nullopt: variable not set
  IdleLimit want;
};

TEST(IdleLimitFromEnv, Table) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Surrounding blanks, including U+3000 ideographic space, and a single leading plus are
  // accepted. A minus, a fraction, trailing letters, inner blanks, invalid UTF-8 or a value one
  // past u64 max all fall back to Minutes 0 rather than being clamped.
  const Case cases[] = {
      {"unset", std::nullopt, {Mode::Minutes, 0}},
      {"empty", "", {Mode::Minutes, 0}},
      {"blanks", " \t ", {Mode::Minutes, 0}},
      {"ideographic blanks only", "\u3000\u3000", {Mode::Minutes, 0}},
      {"lone plus", "+", {Mode::Minutes, 0}},
      {"negative", "-5", {Mode::Minutes, 0}},
      {"fraction", "1.5", {Mode::Minutes, 0}},
      {"letters", "abc", {Mode::Minutes, 0}},
      {"digits then letters", "90s", {Mode::Minutes, 0}},
      {"two pluses", "++90", {Mode::Minutes, 0}},
      {"inner blank", "9 0", {Mode::Minutes, 0}},
      {"one above u64 max", "18446744073709551616", {Mode::Minutes, 0}},
      {"not UTF-8", std::string("9\xff"), {Mode::Minutes, 0}},
      {"zero", "0", {Mode::Never, 0}},
      {"zero with blanks", "  0\n", {Mode::Never, 0}},
      {"plus zero", "+0", {Mode::Never, 0}},
      {"ninety", "90", {Mode::Seconds, 90}},
      {"plus ninety", "+90", {Mode::Seconds, 90}},
      {"ninety in blanks", " 90 ", {Mode::Seconds, 90}},
      {"ninety in ideographic space", "\u300090\u3000", {Mode::Seconds, 90}},
      {"leading zeros", "0090", {Mode::Seconds, 90}},
      {"u64 max", "18446744073709551615", {Mode::Seconds, max}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(parse_idle_limit(raw), c.want);
  }
}

TEST(IdleLimitFromEnv, ReadsTheVariable) {
  // The variable goes through the same parsing, so " +7 " gives 7 seconds; unset gives the Minutes
  // 0 default.
  setenv("VAULT_AUTOLOCK_SECONDS", " +7 ", 1);
  EXPECT_EQ(idle_limit_from_env(), (IdleLimit{Mode::Seconds, 7}));
  unsetenv("VAULT_AUTOLOCK_SECONDS");
  EXPECT_EQ(idle_limit_from_env(), (IdleLimit{Mode::Minutes, 0}));
}

TEST(ProcessStart, MillisecondsAreTruncatedAndNeverNegative) {
  using namespace std::chrono;
  const steady_clock::time_point t0{seconds(100)};
  // 1,999,999 ns is 1.999 ms and truncates to 1, and 2 s plus 999,999 ns gives 2000. An end
  // earlier than the start gives 0, not a wrapped-around value.
  EXPECT_EQ(millis_between(t0, t0 + nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(millis_between(t0, t0 + seconds(2) + nanoseconds(999'999)), 2000u);
  EXPECT_EQ(millis_between(t0 + seconds(1), t0), 0u);
}

TEST(ProcessStart, UnsetReadsAsZeroThenCounts) {
  // With PROCESS_START reset the elapsed time reads 0; once recorded, it counts from that moment.
  PROCESS_START.reset();
  EXPECT_EQ(millis_since_start(), 0u);
  record_process_start();
  EXPECT_LT(millis_since_start(), 60'000u);
}

TEST(EnvText, PresentAndValidUtf8Only) {
  setenv("KESTRELANE_TEST_VAR", "  a b ", 1);
  // Blanks are kept as they are, while text that is not valid UTF-8 reads the same as an unset
  // variable.
  EXPECT_EQ(env_text("KESTRELANE_TEST_VAR"), "  a b ");  // never trimmed
  setenv("KESTRELANE_TEST_VAR", "\xc3(", 1);
  EXPECT_EQ(env_text("KESTRELANE_TEST_VAR"), std::nullopt);
  unsetenv("KESTRELANE_TEST_VAR");
  EXPECT_EQ(env_text("KESTRELANE_TEST_VAR"), std::nullopt);
}

}  // namespace
